// How the process ends when something goes wrong that no code handles: one
// line, then status 1, and never a second line after a fatal one.

#include <exception>
#include <functional>
#include <system_error>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "logstore/Messages.h"
#include "logstore/WriterMain.h"

namespace {

class TerminateTest : public ::testing::Test {
protected:
    // The threadsafe style re-executes the test binary in the child rather than only forking, so
    // each death test starts from a fresh process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Because this is noexcept, any exception leaving raise calls std::terminate, which runs whatever
// handler set_terminate installed.
void throwThrough(const std::function<void()>& raise) noexcept { raise(); }

TEST_F(TerminateTest, AnExceptionAtANoexceptBoundaryIsNamedInOneLine) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* line;
    };
    const Case kCases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, "Fatal error: std::bad_alloc\n"},
        {"system_error", [] { throw std::system_error(EAGAIN, std::generic_category()); },
         "Fatal error: Resource temporarily unavailable\n"},
        {"runtime_error", [] { throw std::runtime_error("boom"); }, "Fatal error: boom\n"},
        {"not a std::exception", [] { throw 7; }, "Fatal error: unknown exception\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // exitOnTerminate is installed inside the death-test statement, so only the child process
        // gets it. The child must print exactly c.line and exit with status 1.
        EXPECT_EXIT(
            {
                std::set_terminate(exitOnTerminate);
                throwThrough(c.raise);
            },
            ::testing::ExitedWithCode(1), ::testing::Eq(c.line));
    }
}

TEST_F(TerminateTest, AFatalLineIsTheOnlyLine) {
    // Eq demands the whole stderr output, so fatalLine must write its text once, with a newline,
    // and nothing after it.
    EXPECT_EXIT(
        {
            std::set_terminate(exitOnTerminate);
            fatalLine("Cannot do it: `x`: reason");
        },
        ::testing::ExitedWithCode(1), ::testing::Eq("Cannot do it: `x`: reason\n"));
}

TEST_F(TerminateTest, AVeryLongTextIsCutButStillEndsTheLine) {
    // With 5000 characters, the regex only requires the label, one or more x's and a final
    // newline, which allows the text to be shortened.
    EXPECT_EXIT(
        {
            std::set_terminate(exitOnTerminate);
            throwThrough([] { throw std::runtime_error(std::string(5000, 'x')); });
        },
        ::testing::ExitedWithCode(1), ::testing::MatchesRegex("Fatal error: x+\n"));
}

}  // namespace
