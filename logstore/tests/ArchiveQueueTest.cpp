/*
 * Checks ArchiveQueue on real files in temporary directories. Each add compresses a finished file
 * into a .gz beside it, queues the result and prunes the oldest entries beyond the keep count, and
 * writes every failure as one line on standard error. Each test captures standard error around its
 * calls and compares the exact text, the queue's files deque and the directory listing. The second
 * argument of add is the number of newer files waiting behind. Tests vary it to show that a file
 * those waiting files would push out is removed uncompressed.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "logstore/ArchiveQueue.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace {

// Returns all text written to standard error while action runs. The queue's messages are then
// compared as exact text, newlines included.
std::string captureStderr(const std::function<void()>& action) {
    ::testing::internal::CaptureStderr();
    action();
    return ::testing::internal::GetCapturedStderr();
}

// Sets or clears the immutable attribute; false where the file system or the
// process's capabilities do not allow it.
bool setImmutable(const fs::path& path, bool on) {
    // The flags ioctls work through a read-only descriptor, so the file's own write permission
    // does not matter.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // Reads the current flags first, so that only the immutable bit changes and every other
    // attribute is written back as it was.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        // Setting or clearing the bit needs the privilege for it. Without that privilege this
        // fails, and callers skip the test.
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// Each test gets its own fresh TempDir. paths turns bare names into full paths inside it, for
// comparing with queue.files.
class ArchiveQueueTest : public ::testing::Test {
protected:
    std::deque<fs::path> paths(const std::vector<std::string>& names) const {
        std::deque<fs::path> result;
        for (const auto& name : names) result.push_back(dir / name);
        return result;
    }

    // A directory that cannot be removed because it has an entry.
    void makeNonEmptyDirectory(const std::string& name) const {
        // The entry inside makes every removal of this directory fail with "Directory not empty",
        // a failure that needs no privileges to produce.
        fs::create_directory(dir / name);
        writeFile(dir / name / "inside", "x");
    }

    TempDir dir;
};

// Example: with keep 3 and five files a to e, every add compresses its file and prunes to three
// entries. Only c, d and e remain, as .gz files.
TEST_F(ArchiveQueueTest, FinishedFilesAreCompressedAndOnlyTheNewestKeepRemain) {
    const struct {
        std::uint32_t keep;
        std::vector<std::string> added;
        std::vector<std::string> left;
    } cases[] = {
        {1, {"a.log"}, {"a.log.gz"}},
        {1, {"a.log", "b.log"}, {"b.log.gz"}},
        {1, {"a.log", "b.log", "c.log"}, {"c.log.gz"}},
        {3, {"a.log", "b.log"}, {"a.log.gz", "b.log.gz"}},
        {3, {"a.log", "b.log", "c.log"}, {"a.log.gz", "b.log.gz", "c.log.gz"}},
        {3, {"a.log", "b.log", "c.log", "d.log", "e.log"}, {"c.log.gz", "d.log.gz", "e.log.gz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("keep " + std::to_string(c.keep) + ", " + std::to_string(c.added.size()) + " files");
        TempDir run;
        ArchiveQueue queue(c.keep);
        const std::string messages = captureStderr([&] {
            for (const auto& name : c.added) {
                // The content names its file, so each .gz can be matched to its source after
                // gunzip.
                writeFile(run / name, "content of " + name + "\n" + std::string(10000, 'x'));
                // Zero files wait behind, so every file is compressed as it is added.
                queue.add(run / name, 0);
            }
        });
        EXPECT_EQ(messages, "");

        std::deque<fs::path> expected;
        for (const auto& name : c.left) expected.push_back(run / name);
        EXPECT_EQ(queue.files, expected);
        // Only the kept .gz files may remain. Each source is removed after compression, and each
        // pruned .gz is deleted.
        EXPECT_EQ(listDir(run.path()), c.left);
        for (const auto& name : c.left) {
            // Drops the three-byte ".gz" suffix to get the source name, e.g. "c.log.gz" gives
            // "c.log".
            const std::string source = name.substr(0, name.size() - 3);
            EXPECT_EQ(gunzip(readFile(run / name)), "content of " + source + "\n" + std::string(10000, 'x'));
        }
    }
}

// A .gz path is queued without any check of its content: the bytes are not gzip data and stay
// unchanged.
TEST_F(ArchiveQueueTest, GzPathIsQueuedAsItIsWithoutTouchingTheFile) {
    writeFile(dir / "old.log.gz", "not really compressed");
    ArchiveQueue queue(3);
    EXPECT_EQ(captureStderr([&] { queue.add(dir / "old.log.gz", 0); }), "");
    EXPECT_EQ(queue.files, paths({"old.log.gz"}));
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"old.log.gz"});
    EXPECT_EQ(readFile(dir / "old.log.gz"), "not really compressed");
}

TEST_F(ArchiveQueueTest, GzPathEqualToTheNewestEntryIsIgnored) {
    ArchiveQueue queue(3);
    queue.add(dir / "a.gz", 0);
    queue.add(dir / "a.gz", 0);
    EXPECT_EQ(queue.files, paths({"a.gz"}));
    queue.add(dir / "b.gz", 0);
    queue.add(dir / "b.gz", 0);
    EXPECT_EQ(queue.files, paths({"a.gz", "b.gz"}));
}

// Only the newest entry counts as a repeat. a.gz after b.gz becomes a second entry, and with keep
// 3 all three stay.
TEST_F(ArchiveQueueTest, GzPathEqualToAnOlderEntryIsQueuedAgain) {
    ArchiveQueue queue(3);
    queue.add(dir / "a.gz", 0);
    queue.add(dir / "b.gz", 0);
    queue.add(dir / "a.gz", 0);
    EXPECT_EQ(queue.files, paths({"a.gz", "b.gz", "a.gz"}));
}

TEST_F(ArchiveQueueTest, FailedCompressionIsReportedAndTheUncompressedFileQueued) {
    std::string content(std::size_t{1} << 20, '\0');
    std::uint32_t state = 7;
    // A fixed pseudo-random byte sequence, one byte per generator step, so the 1 MiB file
    // compresses to far more than the 64 KiB limit.
    for (char& c : content) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    writeFile(dir / "a.log", content);

    ArchiveQueue queue(3);
    std::string messages;
    {
        // Far below the compressed size, far above the captured message.
        FileSizeLimit limit(64 * 1024);
        // Writing the .gz runs past the size limit and fails with "File too large". The limit ends
        // with this block, before the checks.
        messages = captureStderr([&] { queue.add(dir / "a.log", 0); });
    }

    // The path is shown raw between backquotes. No partial .gz is left behind, and the source
    // stays complete and queued.
    EXPECT_EQ(messages, "Cannot compress file: `" + (dir / "a.log").native() + "`: File too large\n");
    EXPECT_EQ(queue.files, paths({"a.log"}));
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"a.log"});
    EXPECT_EQ(readFile(dir / "a.log"), content);
}

TEST_F(ArchiveQueueTest, AFailedCompressionKeepsAnEarlierCompressedFile) {
    // A directory opens read-only, but reading it fails with "Is a directory", so the failure
    // comes before any output is written.
    fs::create_directory(dir / "a.log");  // opens, but the first read fails
    writeFile(dir / "a.log.gz", "an earlier run's member");
    ArchiveQueue queue(3);
    const std::string messages = captureStderr([&] { queue.add(dir / "a.log", 0); });
    EXPECT_EQ(messages, "Cannot compress file: `" + (dir / "a.log").native() + "`: Is a directory\n");
    // A .gz already standing at the output name survives a failed compression, neither truncated
    // nor removed.
    EXPECT_EQ(readFile(dir / "a.log.gz"), "an earlier run's member");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a.log", "a.log.gz"}));
}

// A finished file replaced from outside by something that is no regular file:
// the compression fails at once, the entry is queued as it is and pruned in its
// turn, and the next file is compressed as usual.
TEST_F(ArchiveQueueTest, ASourceThatIsNoRegularFileFailsAtOnceAndTheQueueGoesOn) {
    // Each case plants a.log as an entry that is no regular file. The expected reason is the error
    // text of the failed compression.
    const struct {
        const char* name;
        // Makes the entry; returns a descriptor the test holds open, or -1.
        int (*plant)(const fs::path& at);
        const char* reason;
    } cases[] = {
        {"FIFO",
         [](const fs::path& at) {
             ::mkfifo(at.c_str(), 0600);
             return -1;
         },
         "Operation not supported"},
        {"FIFO with a writer",
         [](const fs::path& at) {
             ::mkfifo(at.c_str(), 0600);
             // Opening the FIFO read-write gives it a writer of its own. The reason expected is
             // still the same as for the FIFO without one.
             return ::open(at.c_str(), O_RDWR | O_CLOEXEC);
         },
         "Operation not supported"},
        {"link to a device",
         [](const fs::path& at) {
             fs::create_symlink("/dev/null", at);
             return -1;
         },
         "Operation not supported"},
        {"socket",
         [](const fs::path& at) {
             makeSocket(at);
             return -1;
         },
         "No such device or address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        // held keeps the FIFO's writer open during the adds. It is closed at the end of the
        // iteration.
        const int held = c.plant(run / "a.log");
        writeFile(run / "b.log", "bravo");
        ArchiveQueue queue(1);
        std::string messages;
        {
            BlockingDeadline deadline;
            // A FIFO without a writer would keep an ordinary open for reading waiting. This add
            // must return at once with its message.
            messages = captureStderr([&] { queue.add(run / "a.log", 0); });
        }
        EXPECT_EQ(messages, "Cannot compress file: `" + (run / "a.log").native() + "`: " + c.reason + "\n");
        // With keep 1, the failed entry is the only one queued, and b.log stays uncompressed until
        // its own add.
        EXPECT_EQ(queue.files, std::deque<fs::path>{run / "a.log"});
        EXPECT_EQ(listDir(run.path()), (std::vector<std::string>{"a.log", "b.log"}));

        // Adding b.log prunes the planted a.log entry from both the queue and the directory, and
        // compresses b.log as usual.
        EXPECT_EQ(captureStderr([&] { queue.add(run / "b.log", 0); }), "");
        EXPECT_EQ(queue.files, std::deque<fs::path>{run / "b.log.gz"});
        EXPECT_EQ(listDir(run.path()), std::vector<std::string>{"b.log.gz"});
        EXPECT_EQ(gunzip(readFile(run / "b.log.gz")), "bravo");
        if (held >= 0) ::close(held);
    }
}

// With keep 2 and two newer files waiting behind a.log, a.log's .gz would be pruned as soon as
// they arrive. So a.log is removed uncompressed and never queued.
TEST_F(ArchiveQueueTest, AFileThatEnoughNewerFilesWaitBehindIsRemovedUncompressed) {
    writeFile(dir / "old.gz", "x");
    writeFile(dir / "a.log", "alpha");
    writeFile(dir / "b.log", "bravo");
    ArchiveQueue queue(2);
    queue.add(dir / "old.gz", 0);
    EXPECT_EQ(captureStderr([&] { queue.add(dir / "a.log", 2); }), "");
    EXPECT_EQ(queue.files, paths({"old.gz"}));
    // old.gz stays and b.log waits uncompressed. a.log is gone without leaving a .gz.
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"b.log", "old.gz"}));
    // One fewer behind it, and its compressed file is among those that stay.
    queue.add(dir / "b.log", 1);
    EXPECT_EQ(queue.files, paths({"old.gz", "b.log.gz"}));
}

TEST_F(ArchiveQueueTest, AFileRemovedUncompressedThatCannotBeRemovedIsReported) {
    makeNonEmptyDirectory("a.log");
    ArchiveQueue queue(1);
    // With keep 1 and one file behind, a.log is removed uncompressed. As a non-empty directory its
    // removal fails and is reported, and nothing is queued.
    const std::string messages = captureStderr([&] { queue.add(dir / "a.log", 1); });
    EXPECT_EQ(messages, "Cannot remove file: `" + (dir / "a.log").native() + "`: Directory not empty\n");
    EXPECT_TRUE(queue.files.empty());
}

// However many files wait when the jobs run, the files that remain are the
// ones that remain when each file is compressed before the next one arrives.
TEST_F(ArchiveQueueTest, RemovingWaitingFilesUncompressedLeavesTheSameFiles) {
    // Compares two runs for each keep and count. In one, every add sees zero files waiting. In the
    // other, the i-th of count files sees count-1-i waiting. Example with keep 2 and count 3:
    // 0.log has two behind and is removed outright. 1.log and 2.log are compressed and earlier.gz
    // is pruned, the same result as compressing all three and pruning to two.
    for (const std::uint32_t keep : {1u, 2u, 3u}) {
        for (const std::size_t count : {std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
            SCOPED_TRACE("keep " + std::to_string(keep) + ", " + std::to_string(count) + " files");
            // Index 0 holds the run without waiting files and index 1 the run with all waiting,
            // since a bool indexes as 0 or 1.
            std::vector<std::string> left[2];
            std::deque<fs::path> queued[2];
            for (const bool allWaiting : {false, true}) {
                TempDir run;
                writeFile(run / "earlier.gz", "earlier");
                ArchiveQueue queue(keep);
                queue.add(run / "earlier.gz", 0);
                for (std::size_t i = 0; i < count; ++i) writeFile(run / (std::to_string(i) + ".log"), "line\n");
                for (std::size_t i = 0; i < count; ++i)
                    queue.add(run / (std::to_string(i) + ".log"), allWaiting ? count - 1 - i : 0);
                left[allWaiting] = listDir(run.path());
                // Only the file names are compared, because each run has its own TempDir.
                for (const auto& path : queue.files) queued[allWaiting].push_back(path.filename());
            }
            EXPECT_EQ(left[true], left[false]);
            EXPECT_EQ(queued[true], queued[false]);
        }
    }
}

TEST_F(ArchiveQueueTest, VanishedSourceIsReportedOnceWithItsRawPathAndQueued) {
    // A missing source gives one compress message with the name as it stands: quotes, '&' and
    // spaces appear unescaped. The entry is still queued, and no file is created.
    for (const char* name : {"gone.log", "we\"ird&name.log", "with space.log"}) {
        SCOPED_TRACE(name);
        ArchiveQueue queue(3);
        const std::string messages = captureStderr([&] { queue.add(dir / name, 0); });
        EXPECT_EQ(messages, "Cannot compress file: `" + (dir / name).native() + "`: No such file or directory\n");
        EXPECT_EQ(queue.files, paths({name}));
        EXPECT_TRUE(listDir(dir.path()).empty());
    }
}

// The prune of old.gz fails because the directory is not empty. The failure is reported, but the
// entry still leaves the queue while the directory stays on disk.
TEST_F(ArchiveQueueTest, PrunedEntryThatCannotBeRemovedIsReportedAndDroppedAnyway) {
    makeNonEmptyDirectory("old.gz");
    writeFile(dir / "b.log", "bravo");
    ArchiveQueue queue(1);
    const std::string messages = captureStderr([&] {
        queue.add(dir / "old.gz", 0);
        queue.add(dir / "b.log", 0);
    });
    EXPECT_EQ(messages, "Cannot remove file: `" + (dir / "old.gz").native() + "`: Directory not empty\n");
    EXPECT_EQ(queue.files, paths({"b.log.gz"}));
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"b.log.gz", "old.gz"}));
    EXPECT_EQ(gunzip(readFile(dir / "b.log.gz")), "bravo");
}

TEST_F(ArchiveQueueTest, PruningOfAnEntryThatIsAlreadyGoneReportsNothing) {
    ArchiveQueue queue(1);
    writeFile(dir / "b.log", "bravo");
    const std::string messages = captureStderr([&] {
        // A .gz path that does not exist is still queued. Its prune then finds nothing, and a
        // missing file is not reported.
        queue.add(dir / "never-there.gz", 0);
        queue.add(dir / "b.log", 0);
    });
    EXPECT_EQ(messages, "");
    EXPECT_EQ(queue.files, paths({"b.log.gz"}));
}

// After a failed compression the oldest entry is pruned as the uncompressed
// file is queued; what stands at the output name is left alone.
TEST_F(ArchiveQueueTest, AfterAFailedCompressionThePruneIsReportedAndTheOutputNameLeftAlone) {
    makeNonEmptyDirectory("old.gz");
    writeFile(dir / "a.log", "alpha");
    // A non-empty directory at the output name makes creating a.log.gz fail with "Is a directory".
    // That directory must keep its entry.
    makeNonEmptyDirectory("a.log.gz");
    ArchiveQueue queue(1);
    queue.add(dir / "old.gz", 0);

    const std::string messages = captureStderr([&] { queue.add(dir / "a.log", 0); });

    // The compress failure is reported first. The failed prune of old.gz follows, coming when the
    // uncompressed a.log takes its place in the queue.
    EXPECT_EQ(messages, "Cannot compress file: `" + (dir / "a.log").native() + "`: Is a directory\n" +
                            "Cannot remove file: `" + (dir / "old.gz").native() + "`: Directory not empty\n");
    EXPECT_EQ(queue.files, paths({"a.log"}));
    EXPECT_EQ(readFile(dir / "a.log"), "alpha");
    EXPECT_EQ(listDir(dir / "a.log.gz"), std::vector<std::string>{"inside"});
}

TEST_F(ArchiveQueueTest, AfterACompressionThePruneIsReportedBeforeTheUncompressedFile) {
    makeNonEmptyDirectory("old.gz");
    writeFile(dir / "a.log", "alpha");
    // The immutable a.log can still be read and compressed, but removing it after compression
    // fails with "Operation not permitted".
    if (!setImmutable(dir / "a.log", true)) GTEST_SKIP() << "the immutable attribute is not available here";
    // Release is destroyed before the fixture's TempDir, and clears the bit so that a.log can be
    // deleted.
    struct Release {
        fs::path path;
        ~Release() { setImmutable(path, false); }
    } release{dir / "a.log"};
    ArchiveQueue queue(1);
    queue.add(dir / "old.gz", 0);

    const std::string messages = captureStderr([&] { queue.add(dir / "a.log", 0); });

    // Expected order: the prune of old.gz is reported before the failed removal of the source.
    EXPECT_EQ(messages, "Cannot remove file: `" + (dir / "old.gz").native() + "`: Directory not empty\n" +
                            "Cannot remove file: `" + (dir / "a.log").native() + "`: Operation not permitted\n");
    EXPECT_EQ(queue.files, paths({"a.log.gz"}));
    EXPECT_EQ(gunzip(readFile(dir / "a.log.gz")), "alpha");
}

TEST_F(ArchiveQueueTest, RemoveFileReportsAFailureButNotAMissingFile) {
    makeNonEmptyDirectory("full");
    writeFile(dir / "plain", "");
    ArchiveQueue queue(1);
    // removeFile stays silent for a missing path and for a successful removal. Only the failure on
    // the non-empty directory is reported.
    const std::string messages = captureStderr([&] {
        queue.removeFile(dir / "missing");
        queue.removeFile(dir / "full");
        queue.removeFile(dir / "plain");
    });
    EXPECT_EQ(messages, "Cannot remove file: `" + (dir / "full").native() + "`: Directory not empty\n");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"full"});
}

}  // namespace
