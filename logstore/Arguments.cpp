/*
 * Parses a whole C string as an unsigned number via Boost's non-throwing lexical conversion, for
 * both widths.
 */
#include "logstore/Arguments.h"

#include <cstring>

#include <boost/lexical_cast/try_lexical_convert.hpp>

namespace {

template <typename Unsigned>
bool convert(const char* text, Unsigned& value) noexcept {
    Unsigned converted = 0;
    if (!boost::conversion::try_lexical_convert(text, std::strlen(text), converted)) return false;
    // Written only on success: a failed parse keeps the caller's value.
    value = converted;
    return true;
}

}  // namespace

bool convertArgument(const char* text, std::uint32_t& value) noexcept { return convert(text, value); }
bool convertArgument(const char* text, std::uint64_t& value) noexcept { return convert(text, value); }
