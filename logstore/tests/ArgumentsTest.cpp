/*
 * Checks convertArgument for both widths with one table. Each text maps to a value, or to a
 * refusal, for std::uint32_t and std::uint64_t. Accepted are only one optional sign followed by
 * ASCII decimal digits, with nothing before or after. A minus sign wraps modulo the width, and any
 * magnitude beyond the width is refused.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "logstore/Arguments.h"

namespace {

// Turns the out-parameter call into an optional, so that a refused text compares equal to
// std::nullopt.
template <typename Unsigned>
std::optional<Unsigned> convert(const char* text) {
    Unsigned value = 0;
    if (!convertArgument(text, value)) return std::nullopt;
    return value;
}

TEST(ConvertArgumentTest, DecimalNumbersWithAnOptionalSignConvertToEitherWidth) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> as32;
        std::optional<std::uint64_t> as64;
    } cases[] = {
        {"0", 0u, 0u},
        {"7", 7u, 7u},
        {"+7", 7u, 7u},
        {"007", 7u, 7u},
        {"-0", 0u, 0u},
        {"-1", 4294967295u, 18446744073709551615u},
        {"-4294967295", 1u, 18446744069414584321u},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", std::nullopt, 4294967296u},
        {"-4294967296", std::nullopt, 18446744069414584320u},
        {"18446744073709551615", std::nullopt, 18446744073709551615u},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"-18446744073709551616", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {" 7", std::nullopt, std::nullopt},
        {"7 ", std::nullopt, std::nullopt},
        {"7\n", std::nullopt, std::nullopt},
        {"7x", std::nullopt, std::nullopt},
        {"0x7", std::nullopt, std::nullopt},
        {"7.0", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"+-7", std::nullopt, std::nullopt},
        {"-+7", std::nullopt, std::nullopt},
        {"--7", std::nullopt, std::nullopt},
        {"++7", std::nullopt, std::nullopt},
        {"1,000", std::nullopt, std::nullopt},
        {"\xd9\xa1", std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT ONE
        {"\xef\xbc\x97", std::nullopt, std::nullopt},  // FULLWIDTH DIGIT SEVEN
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(convert<std::uint32_t>(c.text), c.as32);
        EXPECT_EQ(convert<std::uint64_t>(c.text), c.as64);
    }
}

}  // namespace
