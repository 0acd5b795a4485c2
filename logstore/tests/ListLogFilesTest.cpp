/*
 * Checks listLogFiles, which scans one directory for names made of a prefix, a signed decimal
 * integer and a suffix optionally followed by .gz, and returns (number, path) pairs. The fixture
 * creates empty files in a TempDir. Its list() helper reduces the result to (number, file name),
 * checking that the error code stays clear and that each path sits directly in the directory. The
 * tests cover name matching and ordering, the 64-bit range, entry types, directories that cannot
 * be opened, and entries whose type cannot be read.
 */
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "logstore/ArchiveQueue.h"
#include "logstore/WriterMain.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace {

using NumberedNames = std::vector<std::pair<std::uint64_t, std::string>>;

class ListLogFilesTest : public ::testing::Test {
protected:
    // Files are empty because only their names matter to the listing.
    void create(const std::string& name) { writeFile(dir / name, ""); }

    // The listing of `dir` as (number, file name); the error code must stay clear.
    NumberedNames list(const std::string& prefix, const std::string& suffix = ".log") {
        boost::system::error_code ec;
        const LogFileList found = listLogFiles(dir.path().native(), prefix, ec, suffix);
        EXPECT_FALSE(ec) << ec.message();
        NumberedNames names;
        for (const auto& entry : found) {
            // Each path must be the directory joined with the file name, so comparing only
            // filename() below loses nothing.
            EXPECT_EQ(entry.second.parent_path(), dir.path());
            names.emplace_back(entry.first, entry.second.filename().native());
        }
        return names;
    }

    TempDir dir;
};

TEST_F(ListLogFilesTest, NamesAreMatchedOnPrefixIntegerAndSuffixAndSortedByNumberThenPath) {
    // Listed names show that a sign (+ or -) and leading zeros are accepted and the value is read
    // as a magnitude: envoy-7, envoy+7, envoy7 and envoy-07 all give 7. Rejected ones include a
    // doubled sign, spaces, hex or exponent forms, wrong case, extra extensions, and names whose
    // text after the prefix is not an integer, such as envoy-access-3.log.
    for (const char* name : {
             // listed
             "envoy-7.log", "envoy+7.log", "envoy7.log", "envoy-07.log", "envoy-0.log", "envoy-5.log",
             "envoy-5.log.gz", "envoy-9.log", "envoy-10.log.gz",
             // not listed
             "envoy.log", "envoy.log.gz", "envoy-.log", "envoy--7.log", "envoy-+7.log", "envoy- 7.log",
             "envoy-7 .log", "envoy-7a.log", "envoy-0x7.log", "envoy-1e3.log", "envoy-7.LOG", "envoy-7.log.GZ",
             "envoy-7.gz", "envoy-7.log.gz.gz", "envoy-7.log.1", "Envoy-7.log", "xenvoy-7.log", "envoy-access-3.log",
             "envoy-access-3.log.gz", "envoy-access.log", "envoy-3.log.tmp", ".gz"}) {
        create(name);
    }

    // Sorted by number, then by path bytes. Among the 7s, '+' (0x2B) sorts before '-' (0x2D), and
    // envoy-07 sorts before envoy-7 because '0' precedes '7'. A .log and its .log.gz with the same
    // number sit side by side.
    const NumberedNames expected = {
        {0, "envoy-0.log"},     {5, "envoy-5.log"},  {5, "envoy-5.log.gz"}, {7, "envoy+7.log"},
        {7, "envoy-07.log"},    {7, "envoy-7.log"},  {7, "envoy7.log"},     {9, "envoy-9.log"},
        {10, "envoy-10.log.gz"},
    };
    EXPECT_EQ(list("envoy"), expected);
}

// With prefix envoy-access, envoy-access.log lacks a number and envoy-accessx-4.log has "x-4"
// after the prefix, so only the three numbered files remain; the plain envoy files never match.
TEST_F(ListLogFilesTest, ALongerPrefixListsOnlyItsOwnFiles) {
    for (const char* name : {"envoy-3.log", "envoy-3.log.gz", "envoy-access.log", "envoy-access-3.log",
                             "envoy-access-3.log.gz", "envoy-access-12.log", "envoy-accessx-4.log"}) {
        create(name);
    }

    const NumberedNames expected = {
        {3, "envoy-access-3.log"}, {3, "envoy-access-3.log.gz"}, {12, "envoy-access-12.log"}};
    EXPECT_EQ(list("envoy-access"), expected);
}

// The suffix is compared whole and case-sensitively: .txt matches envoy-2.txt and, through the
// gzip form, envoy-3.txt.gz, but not envoy-4.txtx or envoy-1.log.
TEST_F(ListLogFilesTest, TheSuffixIsMatchedExactly) {
    for (const char* name : {"envoy-1.log", "envoy-2.txt", "envoy-3.txt.gz", "envoy-4.txtx"}) create(name);

    const NumberedNames expected = {{2, "envoy-2.txt"}, {3, "envoy-3.txt.gz"}};
    EXPECT_EQ(list("envoy", ".txt"), expected);
}

// Accepted values run from -9223372036854775808 to +9223372036854775807, and the listed number is
// the magnitude. So envoy-9223372036854775808 gives 9223372036854775808, which fits the unsigned
// number in the pair. One past either end, or anything wider, is not listed at all.
TEST_F(ListLogFilesTest, NumbersCoverTheSigned64BitRangeAndSortAsTheirMagnitude) {
    for (const char* name : {
             "envoy-12.log", "envoy9223372036854775807.log", "envoy+9223372036854775807.log",
             "envoy-9223372036854775807.log", "envoy-9223372036854775808.log", "envoy-009223372036854775808.log",
             // out of range
             "envoy+9223372036854775808.log", "envoy9223372036854775808.log", "envoy-9223372036854775809.log",
             "envoy18446744073709551615.log", "envoy18446744073709551616.log", "envoy-18446744073709551616.log",
             "envoy99999999999999999999999.log"}) {
        create(name);
    }

    const NumberedNames expected = {
        {12, "envoy-12.log"},
        {9223372036854775807u, "envoy+9223372036854775807.log"},
        {9223372036854775807u, "envoy-9223372036854775807.log"},
        {9223372036854775807u, "envoy9223372036854775807.log"},
        {9223372036854775808u, "envoy-009223372036854775808.log"},
        {9223372036854775808u, "envoy-9223372036854775808.log"},
    };
    EXPECT_EQ(list("envoy"), expected);
}

// A directory, a FIFO, a dangling link and a link to a directory are all left out. The link to a
// regular file is listed under the link's own path in dir, not its target's.
TEST_F(ListLogFilesTest, OnlyRegularFilesAreListedAndALinkUnderItsOwnPath) {
    TempDir elsewhere;
    writeFile(elsewhere / "data", "x");
    fs::create_directory(dir / "envoy-1.log");
    ASSERT_EQ(::mkfifo((dir / "envoy-2.log").c_str(), 0600), 0);
    fs::create_symlink(dir / "nowhere", dir / "envoy-3.log");
    fs::create_symlink(elsewhere / "data", dir / "envoy-4.log");
    fs::create_symlink(elsewhere.path(), dir / "envoy-5.log");
    create("envoy-6.log");

    boost::system::error_code ec;
    const LogFileList found = listLogFiles(dir.path().native(), "envoy", ec, ".log");
    EXPECT_FALSE(ec) << ec.message();
    const LogFileList expected = {{4, dir / "envoy-4.log"}, {6, dir / "envoy-6.log"}};
    EXPECT_EQ(found, expected);
}

// Each case must give an empty list and the exact errno: ENOENT for a missing directory, and
// ENOTDIR both for a regular file and for a path that passes through one.
TEST_F(ListLogFilesTest, ADirectoryThatCannotBeOpenedGivesAnEmptyListAndTheError) {
    create("plain");
    const struct {
        fs::path directory;
        int error;
    } cases[] = {
        {dir / "missing", ENOENT},
        {dir / "plain", ENOTDIR},
        {dir / "plain" / "sub", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory.native());
        boost::system::error_code ec;
        const LogFileList found = listLogFiles(c.directory.native(), "envoy", ec, ".log");
        EXPECT_TRUE(found.empty());
        EXPECT_EQ(ec.value(), c.error) << ec.message();
    }
}

TEST_F(ListLogFilesTest, AnEmptyDirectoryGivesAnEmptyListAndClearsTheError) {
    // ec starts out holding EIO so the test can see that a successful scan resets it rather than
    // leaving it as it was.
    boost::system::error_code ec(EIO, boost::system::system_category());
    const LogFileList found = listLogFiles(dir.path().native(), "envoy", ec, ".log");
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(ec) << ec.message();
}

// Only the program's own names have their type asked: nothing else in the
// directory can stop the scan, and an own name that cannot be examined is
// reported and skipped.
TEST_F(ListLogFilesTest, EntriesWhoseTypeCannotBeFoundOutAreSkipped) {
    writeFile(dir / "plain", "");
    writeFile(dir / "envoy-1.log", "");
    // loop and through-a-file do not start with the prefix; the expected stderr has no message for
    // them, which shows their type is never asked.
    fs::create_symlink("loop", dir / "loop");
    fs::create_symlink((dir / "plain" / "below").native(), dir / "through-a-file");
    // A link to itself fails with ELOOP and is the one name reported on stderr, while
    // envoy-3.log.gz is absent from both the list and the messages.
    fs::create_symlink("envoy-2.log", dir / "envoy-2.log");
    fs::create_symlink((dir / "plain" / "below").native(), dir / "envoy-3.log.gz");
    ::testing::internal::CaptureStderr();
    boost::system::error_code ec;
    const LogFileList found = listLogFiles(dir.path().native(), "envoy", ec, ".log");
    const std::string messages = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(found, (LogFileList{{1, dir / "envoy-1.log"}}));
    // A path through a regular file is no such file (ENOTDIR), not a failure.
    EXPECT_EQ(messages,
              "Cannot examine file: `" + (dir / "envoy-2.log").native() + "`: Too many levels of symbolic links\n");
}

}  // namespace
