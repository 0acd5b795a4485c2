// Every byte string, cut at its first NUL as a command line would cut it, either
// converts exactly as an independent reference says or is refused, for both widths.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "logstore/Arguments.h"

namespace {

// An optional '+' or '-', then one or more ASCII digits and nothing else; the
// magnitude must fit `bits`; '-' negates modulo 2^bits.
bool reference(const std::string& text, unsigned bits, std::uint64_t& value) {
    const std::uint64_t max = bits == 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    if (pos == text.size()) return false;
    std::uint64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (max - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    value = negative ? (std::uint64_t{0} - magnitude) & max : magnitude;
    return true;
}

[[noreturn]] void mismatch(const std::string& text, unsigned bits, bool gotOk, std::uint64_t got, bool wantOk,
                           std::uint64_t want) {
    std::fprintf(stderr, "convertArgument(\"%s\") width %u: got %s %llu, expected %s %llu\n", text.c_str(), bits,
                 gotOk ? "ok" : "refused", static_cast<unsigned long long>(got), wantOk ? "ok" : "refused",
                 static_cast<unsigned long long>(want));
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string cut = text.c_str();  // what argv would hold

    std::uint32_t narrow = 0xdeadbeef;
    const bool narrowOk = convertArgument(cut.c_str(), narrow);
    std::uint64_t want = 0;
    const bool narrowWant = reference(cut, 32, want);
    if (narrowOk != narrowWant || (narrowOk && narrow != want)) mismatch(cut, 32, narrowOk, narrow, narrowWant, want);
    if (!narrowOk && narrow != 0xdeadbeef) mismatch(cut, 32, narrowOk, narrow, narrowWant, 0xdeadbeef);

    std::uint64_t wide = 0xdeadbeefdeadbeef;
    const bool wideOk = convertArgument(cut.c_str(), wide);
    const bool wideWant = reference(cut, 64, want);
    if (wideOk != wideWant || (wideOk && wide != want)) mismatch(cut, 64, wideOk, wide, wideWant, want);
    if (!wideOk && wide != 0xdeadbeefdeadbeef) mismatch(cut, 64, wideOk, wide, wideWant, 0xdeadbeefdeadbeef);
    return 0;
}
