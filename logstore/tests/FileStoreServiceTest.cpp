/*
 * Tests FileStoreService's constructor and nextFile, each test running with its own temporary
 * directory as the working directory. The constructor must end the process with status 1 and one
 * exact stderr line in several cases: a directory that is missing, is not a directory, or cannot
 * be examined, and a scanned file number at or past 2147483647. nextFile must continue numbering
 * after the highest scanned envoy-N.log or .log.gz, create each file empty, and point the
 * base-name symlink at it. It must also handle whatever already stands at those names: links,
 * FIFOs and sockets are replaced without being followed or opened, while regular files and
 * directories are left in place. Fatal output is matched with wholeLine, a regular expression for
 * one complete line.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <exception>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "logstore/FileStoreService.h"
#include "logstore/Messages.h"
#include "logstore/WriterMain.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace {

// Matches `line` as one whole line of the output.
std::string wholeLine(const std::string& line) {
    // The pattern matches at the start of the output or just after a newline, and it requires a
    // newline at the end. This way the expected text cannot match only part of a longer line.
    std::string pattern = "(^|\n)";
    for (const char c : line) {
        // Every regex metacharacter is escaped so the text matches literally. For example,
        // envoy-1.log becomes envoy-1\.log, and the brackets and quotes in paths need no special
        // care.
        if (std::strchr(".[]()*+?{}|^$\\", c)) pattern += '\\';
        pattern += c;
    }
    return pattern + "\n";
}

std::string captureStderr(const std::function<void()>& action) {
    ::testing::internal::CaptureStderr();
    action();
    return ::testing::internal::GetCapturedStderr();
}

// Each test works inside its own temporary directory as the working directory.
// Death tests run the test again in a fresh process with a new temporary
// directory, so they name directories relative to it to see the same lines.
class FileStoreServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The old directory is saved so TearDown can restore it before the TempDir member is
        // destroyed, since members are destroyed only after TearDown runs.
        oldDirectory = fs::current_path();
        fs::current_path(dir.path());
    }
    void TearDown() override { fs::current_path(oldDirectory); }

    TempDir dir;
    fs::path oldDirectory;
};

using FileStoreServiceDeathTest = FileStoreServiceTest;

// Constructing the service on `directory` ends the process with status 1 and `line`.
void expectFatalConstruction(const char* directory, const std::string& line) {
    EXPECT_EXIT(
        {
            std::set_terminate(exitOnTerminate);
            FileStoreService service("envoy", directory, 10);
        },
        ::testing::ExitedWithCode(1), wholeLine(line));
}

TEST_F(FileStoreServiceDeathTest, AMissingDirectoryIsFatal) {
    writeFile("plain", "");
    fs::create_symlink("nowhere", "dangling");
    const struct {
        const char* directory;
        const char* line;
    } cases[] = {
        {"missing", "Directory `\"missing\"` does not exist."},
        {"missing/sub", "Directory `\"missing/sub\"` does not exist."},
        {"dangling", "Directory `\"dangling\"` does not exist."},
        {"plain/sub", "Directory `\"plain/sub\"` does not exist."},
        {"", "Directory `\"\"` does not exist."},
        {"we\"ird&dir", "Directory `\"we&\"ird&&dir\"` does not exist."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        expectFatalConstruction(c.directory, c.line);
    }
}

TEST_F(FileStoreServiceDeathTest, ADirectoryThatIsARegularFileIsFatal) {
    writeFile("plain", "");
    writeFile("a&b", "");
    // A symlink to a regular file is judged by its target, so it is reported as not a directory.
    fs::create_symlink("plain", "link-to-plain");
    const struct {
        const char* directory;
        const char* line;
    } cases[] = {
        {"plain", "`\"plain\"` is not a directory."},
        {"a&b", "`\"a&&b\"` is not a directory."},
        {"link-to-plain", "`\"link-to-plain\"` is not a directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        expectFatalConstruction(c.directory, c.line);
    }
}

// Asking a link loop for its type fails with ELOOP; the process must still say
// which directory it could not use.
TEST_F(FileStoreServiceDeathTest, ADirectoryWhoseTypeCannotBeFoundOutIsFatalWithALine) {
    // A link named after itself never resolves, so asking for the type fails with ELOOP.
    fs::create_symlink("loop", "loop");
    expectFatalConstruction("loop", "Cannot examine directory `\"loop\"`: Too many levels of symbolic links");
}

TEST_F(FileStoreServiceDeathTest, AScannedNumberPastTheLargestIsFatal) {
    const struct {
        const char* name;
        const char* number;
    } cases[] = {
        {"envoy-2147483648.log", "2147483648"},
        {"envoy-2147483648.log.gz", "2147483648"},
        {"envoy-9223372036854775808.log", "9223372036854775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, such as logs-2147483648 or logs-2147483648-gz, so
        // files from one case never reach another case's scan.
        const std::string directory = std::string("logs-") + c.number + (std::strstr(c.name, ".gz") ? "-gz" : "");
        fs::create_directory(directory);
        writeFile(fs::path(directory) / "envoy-3.log", "");
        writeFile(fs::path(directory) / c.name, "");
        EXPECT_EXIT(
            {
                std::set_terminate(exitOnTerminate);
                FileStoreService service("envoy", directory, 10);
            },
            ::testing::ExitedWithCode(1),
            wholeLine("Cannot continue numbering in directory `\"" + directory + "\"`: file number " + c.number +
                      " exceeds 2147483647."));
    }
}

TEST_F(FileStoreServiceDeathTest, AScannedLargestNumberIsFatalAtOnce) {
    fs::create_directory("logs");
    writeFile("logs/envoy-3.log", "three");
    writeFile("logs/envoy-2147483647.log", "");
    // The largest number itself is fatal at construction, even though envoy-3.log is lower,
    // because no number after it would fit.
    expectFatalConstruction("logs", "Cannot continue numbering in directory `\"logs\"`: file number 2147483647 is the largest.");
}

TEST_F(FileStoreServiceDeathTest, NumberingGoesOnUpToTheLargestNumber) {
    fs::create_directory("logs");
    writeFile("logs/envoy-2147483646.log", "");
    FileStoreService service("envoy", "logs", 10);
    // After scanning 2147483646, the first call returns the last allowed number. The second call
    // has no number left and exits.
    EXPECT_EQ(service.nextFile(), fs::path("logs/envoy-2147483647.log"));
    EXPECT_EXIT(
        {
            std::set_terminate(exitOnTerminate);
            service.nextFile();
        },
        ::testing::ExitedWithCode(1),
        wholeLine("Cannot create next log file in directory `\"logs\"`: file number 2147483647 is the largest."));
}

TEST_F(FileStoreServiceTest, NumberingContinuesAfterTheHighestScannedNumber) {
    const fs::path logs = dir / "logs";
    fs::create_directory(logs);
    // Only names of the form envoy-<digits>.log or .log.gz count. envoy-access-90.log has another
    // prefix, envoy-8x.log has a non-digit, and the directory envoy-20.log is ignored, so the
    // highest number is 7 and numbering starts at 8.
    for (const char* name : {"envoy-3.log", "envoy-7.log.gz", "envoy-5.log", "envoy-access-90.log", "envoy-8x.log"})
        writeFile(logs / name, "");
    fs::create_directory(logs / "envoy-20.log");

    FileStoreService service("envoy", logs, 10);
    EXPECT_EQ(service.nextFile(), logs / "envoy-8.log");
    EXPECT_EQ(service.nextFile(), logs / "envoy-9.log");
    // Numbers are not zero-padded, so 9 is followed by 10.
    EXPECT_EQ(service.nextFile(), logs / "envoy-10.log");
}

TEST_F(FileStoreServiceTest, NumberingStartsAtOneInADirectoryWithoutLogFiles) {
    const fs::path logs = dir / "logs";
    fs::create_directory(logs);
    FileStoreService service("envoy", logs, 10);
    EXPECT_EQ(service.nextFile(), logs / "envoy-1.log");
    EXPECT_EQ(service.nextFile(), logs / "envoy-2.log");
}

TEST_F(FileStoreServiceTest, NextFileCreatesTheFileEmptyAndLinksTheBaseNameToIt) {
    const fs::path logs = dir / "logs";
    fs::create_directory(logs);
    FileStoreService service("envoy", logs, 10);

    const fs::path first = service.nextFile();
    EXPECT_EQ(first, logs / "envoy-1.log");
    EXPECT_EQ(fs::status(first).type(), fs::regular_file);
    EXPECT_EQ(fs::file_size(first), 0u);
    EXPECT_EQ(fs::symlink_status(logs / "envoy.log").type(), fs::symlink_file);
    // With the directory given as dir/logs, the link's target equals the full returned path. The
    // relative case below stores only the file name.
    EXPECT_EQ(fs::read_symlink(logs / "envoy.log").native(), first.native());

    writeFile(first, "written");
    const fs::path second = service.nextFile();
    EXPECT_EQ(fs::read_symlink(logs / "envoy.log").native(), (logs / "envoy-2.log").native());
    // Moving the link leaves the earlier file and its content untouched.
    EXPECT_EQ(readFile(first), "written");
    // No temporary entry remains: the directory holds only the lock, the two logs and the link.
    EXPECT_EQ(listDir(logs), (std::vector<std::string>{".envoy.lock", "envoy-1.log", "envoy-2.log", "envoy.log"}));
}

TEST_F(FileStoreServiceTest, ATrailingSlashInTheDirectoryGivesOneSlash) {
    fs::create_directory(dir / "logs");
    const std::string logs = (dir / "logs").native();
    FileStoreService service("envoy", logs + "/", 10);
    // Joining logs/ with envoy-1.log must not produce a double slash, either in the returned path
    // or in the link's target.
    EXPECT_EQ(service.nextFile().native(), logs + "/envoy-1.log");
    EXPECT_EQ(fs::read_symlink(logs + "/envoy.log").native(), logs + "/envoy-1.log");
}

TEST_F(FileStoreServiceTest, WithARelativeDirectoryTheLinkHoldsTheBareFileName) {
    fs::create_directory("logs");
    FileStoreService service("envoy-access", "logs", 10);
    const fs::path first = service.nextFile();
    EXPECT_EQ(first, fs::path("logs/envoy-access-1.log"));
    // With a relative directory the link holds only the file name, which resolves beside the link
    // inside logs.
    EXPECT_EQ(fs::read_symlink("logs/envoy-access.log").native(), "envoy-access-1.log");
    EXPECT_TRUE(fs::equivalent("logs/envoy-access.log", first));
}

TEST_F(FileStoreServiceTest, ASymlinkToADirectoryIsAccepted) {
    fs::create_directory("real");
    fs::create_directory_symlink("real", "logs");
    FileStoreService service("envoy", "logs", 10);
    EXPECT_EQ(service.nextFile(), fs::path("logs/envoy-1.log"));
    // Everything lands inside the link's target, real: the lock, the new file and the base-name
    // link.
    EXPECT_EQ(listDir("real"), (std::vector<std::string>{".envoy.lock", "envoy-1.log", "envoy.log"}));
    EXPECT_TRUE(fs::equivalent("real/envoy.log", "real/envoy-1.log"));
}

TEST_F(FileStoreServiceTest, AnOldLinkAtTheLinkNameIsReplaced) {
    for (const char* existing : {"stale link", "dangling link", "link at the temporary name too"}) {
        SCOPED_TRACE(existing);
        TempDir run;
        const fs::path link = run / "envoy.log";
        writeFile(run / "other", "other");
        fs::create_symlink(std::string(existing) == "dangling link" ? run / "nowhere" : run / "other", link);
        if (std::string(existing) == "link at the temporary name too")
            fs::create_symlink(run / "planted", run / ".envoy.log.tmp");
        FileStoreService service("envoy", run.path(), 10);
        // Replacing an old link, even a dangling one, writes nothing to stderr.
        EXPECT_EQ(captureStderr([&] { service.nextFile(); }), "");
        EXPECT_EQ(fs::read_symlink(link), run / "envoy-1.log");
        EXPECT_EQ(readFile(run / "other"), "other");
        EXPECT_FALSE(fs::exists(fs::symlink_status(run / ".envoy.log.tmp")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(run / "planted")));
    }
}

// Whatever else stands at the link's name belongs to someone else: it stays,
// each new file says so in a line, and the run goes on without the link.
TEST_F(FileStoreServiceTest, ARegularFileOrADirectoryAtTheLinkNameIsLeftAndReported) {
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "directory" : "regular file");
        TempDir run;
        const fs::path link = run / "envoy.log";
        if (directory)
            fs::create_directory(link);
        else
            writeFile(link, "an older log written here by something else");
        FileStoreService service("envoy", run.path(), 10);
        for (const char* name : {"envoy-1.log", "envoy-2.log"}) {
            fs::path created;
            const std::string messages = captureStderr([&] { created = service.nextFile(); });
            // Each call reports EEXIST for the link and still returns its new regular file. The
            // entry at the link name is left alone on both calls.
            EXPECT_EQ(messages, "Cannot create symbolic link `" + link.native() + "` -> `" + (run / name).native() +
                                    "`: File exists\n");
            EXPECT_EQ(created, run / name);
            EXPECT_EQ(fs::symlink_status(created).type(), fs::regular_file);
        }
        if (directory)
            EXPECT_EQ(fs::symlink_status(link).type(), fs::directory_file);
        else
            EXPECT_EQ(readFile(link), "an older log written here by something else");
    }
}

// Entries that the scan does not take for log files may stand at the next
// file's name. A link is removed, never followed; a FIFO, socket or device is
// removed, never opened or waited on (opening a FIFO for writing waits for a
// reader, and with a reader writes into it); the file is created empty in
// their place. A directory stays, and the open that follows is fatal.
TEST_F(FileStoreServiceTest, WhatStandsAtTheNextFilesNameIsReplacedNotFollowedOrOpened) {
    fs::create_directory("outside");
    fs::create_directory("outside/directory");
    ::mkfifo("outside/fifo", 0600);
    // Absolute targets make each link resolve into outside, wherever run happens to lie.
    const auto link = [](const char* target) {
        return [target](const fs::path& at) {
            fs::create_symlink(fs::absolute(target), at);
            return -1;
        };
    };
    const auto fifo = [](bool reader) {
        return [reader](const fs::path& at) {
            ::mkfifo(at.c_str(), 0600);
            // O_NONBLOCK lets the test open the read end without waiting for a writer. The
            // descriptor is kept open so the case has a reader.
            return reader ? ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        };
    };
    const struct {
        const char* name;
        // Makes the entry; returns the descriptor of a reader the test holds, or -1.
        std::function<int(const fs::path&)> plant;
        // False only for the directory, which stays where it is and gets no base-name link.
        bool replaced;
    } cases[] = {
        {"link to a missing file", link("outside/victim"), true},
        {"link to a directory", link("outside/directory"), true},
        {"link to a FIFO", link("outside/fifo"), true},
        {"link to a device", link("/dev/null"), true},
        {"FIFO without a reader", fifo(false), true},
        {"FIFO with a reader", fifo(true), true},
        {"socket",
         [](const fs::path& at) {
             makeSocket(at);
             return -1;
         },
         true},
        {"directory",
         [](const fs::path& at) {
             fs::create_directory(at);
             return -1;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        const fs::path first = run / "envoy-1.log";
        // The entry is planted before the service is built, so the scan sees it too. Being a link,
        // FIFO, socket or directory, it does not raise the next number above 1.
        const int reader = c.plant(first);
        FileStoreService service("envoy", run.path(), 10);
        std::string messages;
        {
            BlockingDeadline deadline;
            messages = captureStderr([&] { EXPECT_EQ(service.nextFile(), first); });
        }
        // Replacing the entry, or leaving the directory, writes nothing to stderr.
        EXPECT_EQ(messages, "");
        if (c.replaced) {
            EXPECT_EQ(fs::symlink_status(first).type(), fs::regular_file);
            EXPECT_EQ(fs::file_size(first), 0u);
            EXPECT_EQ(fs::read_symlink(run / "envoy.log"), first);
        } else {
            EXPECT_EQ(fs::symlink_status(first).type(), fs::directory_file);
            EXPECT_FALSE(fs::exists(fs::symlink_status(run / "envoy.log")));
        }
        if (reader >= 0) {
            // The writer's end, if it was opened at all, is closed: end of file, no byte.
            char byte;
            // A nonblocking read on an empty FIFO returns 0 only when no writer has it open; an
            // open writer would make it fail with EAGAIN instead. So 0 means no writer remains and
            // nothing was written.
            EXPECT_EQ(::read(reader, &byte, 1), 0);
            ::close(reader);
        }
        // Nothing outside run was created or changed: no victim file, the directory is still
        // empty, and the FIFO is still a FIFO.
        EXPECT_EQ(listDir("outside"), (std::vector<std::string>{"directory", "fifo"}));
        EXPECT_TRUE(listDir("outside/directory").empty());
        EXPECT_EQ(fs::symlink_status("outside/fifo").type(), fs::fifo_file);
    }
}

TEST_F(FileStoreServiceTest, TheLinkIsNotPointedAtAFileThatCouldNotBeMade) {
    fs::create_directory("logs");
    FileStoreService service("envoy", "logs", 10);
    const fs::path first = service.nextFile();
    // A directory now stands at the second file's name, so the second nextFile cannot create its
    // file.
    fs::create_directory("logs/envoy-2.log");
    EXPECT_EQ(captureStderr([&] { service.nextFile(); }), "");
    EXPECT_EQ(fs::read_symlink("logs/envoy.log").native(), "envoy-1.log");
    EXPECT_EQ(first, fs::path("logs/envoy-1.log"));
}

}  // namespace
