/*
 * Pins down the lumo error category. The six enumerators keep the values 1 to 6 and their
 * messages, and every other int, including 0, negatives and both int limits, reads "Unrecognized
 * error". The category is named "lumo", and a code made by makeErrorCode stays distinct from
 * standard codes with the same number.
 */
#include "lumo/ErrorCategory.h"

#include <climits>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace {

struct MessageCase {
    int value;
    const char* message;
};

class LumoErrorCategoryTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(LumoErrorCategoryTest, MessageNamesTheValue) {
    EXPECT_EQ(Lumo::errorCategory.message(GetParam().value), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    EveryValue, LumoErrorCategoryTest,
    ::testing::Values(MessageCase{1, "Unsupported file extension"}, MessageCase{2, "Unsupported file format"},
                      MessageCase{3, "Unsupported file version"}, MessageCase{4, "Corrupted file"},
                      MessageCase{5, "Unsupported data format"}, MessageCase{6, "Incomplete data"},
                      MessageCase{0, "Unrecognized error"}, MessageCase{-1, "Unrecognized error"},
                      MessageCase{7, "Unrecognized error"}, MessageCase{INT_MIN, "Unrecognized error"},
                      MessageCase{INT_MAX, "Unrecognized error"}));

TEST(LumoErrorCategory, IsNamedLumo) { EXPECT_STREQ(Lumo::errorCategory.name(), "lumo"); }

TEST(LumoErrorCategory, EnumeratorsKeepTheirValues) {
    EXPECT_EQ(static_cast<int>(Lumo::Error::UnsupportedFileExtension), 1);
    EXPECT_EQ(static_cast<int>(Lumo::Error::UnsupportedFileFormat), 2);
    EXPECT_EQ(static_cast<int>(Lumo::Error::UnsupportedFileVersion), 3);
    EXPECT_EQ(static_cast<int>(Lumo::Error::CorruptedFile), 4);
    EXPECT_EQ(static_cast<int>(Lumo::Error::UnsupportedDataFormat), 5);
    EXPECT_EQ(static_cast<int>(Lumo::Error::IncompleteData), 6);
}

TEST(LumoErrorCategory, CodeOfValueFourIsACorruptedFileAndNotTheGenericValueFour) {
    const std::error_code code = Lumo::makeErrorCode(Lumo::Error::CorruptedFile);
    EXPECT_EQ(code.value(), 4);
    EXPECT_EQ(&code.category(), &Lumo::errorCategory);
    EXPECT_EQ(code.message(), "Corrupted file");
    EXPECT_TRUE(code);

    // error_code equality compares category as well as value, so equal numbers alone must not
    // match.
    const std::error_code generic(4, std::generic_category());
    EXPECT_NE(code, generic);
    EXPECT_NE(code, std::error_code(4, std::system_category()));
    // Comparing with an errc goes through the categories' equivalence to an error_condition; value
    // 4 here must not match EINTR that way.
    EXPECT_NE(code, std::errc::interrupted);  // EINTR is 4
}

}  // namespace
