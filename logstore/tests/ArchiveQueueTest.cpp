#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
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

std::string captureStderr(const std::function<void()>& action) {
    ::testing::internal::CaptureStderr();
    action();
    return ::testing::internal::GetCapturedStderr();
}

// Sets or clears the immutable attribute; false where the file system or the
// process's capabilities do not allow it.
bool setImmutable(const fs::path& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

class ArchiveQueueTest : public ::testing::Test {
protected:
    std::deque<fs::path> paths(const std::vector<std::string>& names) const {
        std::deque<fs::path> result;
        for (const auto& name : names) result.push_back(dir / name);
        return result;
    }

    // A directory that cannot be removed because it has an entry.
    void makeNonEmptyDirectory(const std::string& name) const {
        fs::create_directory(dir / name);
        writeFile(dir / name / "inside", "x");
    }

    TempDir dir;
};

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
                writeFile(run / name, "content of " + name + "\n" + std::string(10000, 'x'));
                queue.add(run / name);
            }
        });
        EXPECT_EQ(messages, "");

        std::deque<fs::path> expected;
        for (const auto& name : c.left) expected.push_back(run / name);
        EXPECT_EQ(queue.files, expected);
        EXPECT_EQ(listDir(run.path()), c.left);
        for (const auto& name : c.left) {
            const std::string source = name.substr(0, name.size() - 3);
            EXPECT_EQ(gunzip(readFile(run / name)), "content of " + source + "\n" + std::string(10000, 'x'));
        }
    }
}

TEST_F(ArchiveQueueTest, GzPathIsQueuedAsItIsWithoutTouchingTheFile) {
    writeFile(dir / "old.log.gz", "not really compressed");
    ArchiveQueue queue(3);
    EXPECT_EQ(captureStderr([&] { queue.add(dir / "old.log.gz"); }), "");
    EXPECT_EQ(queue.files, paths({"old.log.gz"}));
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"old.log.gz"});
    EXPECT_EQ(readFile(dir / "old.log.gz"), "not really compressed");
}

TEST_F(ArchiveQueueTest, GzPathEqualToTheNewestEntryIsIgnored) {
    ArchiveQueue queue(3);
    queue.add(dir / "a.gz");
    queue.add(dir / "a.gz");
    EXPECT_EQ(queue.files, paths({"a.gz"}));
    queue.add(dir / "b.gz");
    queue.add(dir / "b.gz");
    EXPECT_EQ(queue.files, paths({"a.gz", "b.gz"}));
}

TEST_F(ArchiveQueueTest, GzPathEqualToAnOlderEntryIsQueuedAgain) {
    ArchiveQueue queue(3);
    queue.add(dir / "a.gz");
    queue.add(dir / "b.gz");
    queue.add(dir / "a.gz");
    EXPECT_EQ(queue.files, paths({"a.gz", "b.gz", "a.gz"}));
}

TEST_F(ArchiveQueueTest, FailedCompressionIsReportedAndTheUncompressedFileQueued) {
    // A small file fails when the compressed member is written out at the end,
    // a large one in the middle of the copy.
    for (const std::size_t size : {std::size_t{10}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        TempDir run;
        std::string content;
        for (std::size_t i = 0; i < size; ++i) content += static_cast<char>('a' + (i * 7919 + i / 13) % 26);
        writeFile(run / "a.log", content);
        fs::create_symlink("/dev/full", run / "a.log.gz");

        ArchiveQueue queue(3);
        const std::string messages = captureStderr([&] { queue.add(run / "a.log"); });

        EXPECT_EQ(messages, "Cannot compress file: `" + (run / "a.log").native() + "`: No space left on device\n");
        EXPECT_EQ(queue.files, std::deque<fs::path>{run / "a.log"});
        EXPECT_EQ(listDir(run.path()), std::vector<std::string>{"a.log"});
        EXPECT_EQ(readFile(run / "a.log"), content);
        EXPECT_EQ(fs::status("/dev/full").type(), fs::character_file);
    }
}

TEST_F(ArchiveQueueTest, VanishedSourceIsReportedOnceWithItsRawPathAndQueued) {
    for (const char* name : {"gone.log", "we\"ird&name.log", "with space.log"}) {
        SCOPED_TRACE(name);
        ArchiveQueue queue(3);
        const std::string messages = captureStderr([&] { queue.add(dir / name); });
        EXPECT_EQ(messages, "Cannot compress file: `" + (dir / name).native() + "`: No such file or directory\n");
        EXPECT_EQ(queue.files, paths({name}));
        EXPECT_TRUE(listDir(dir.path()).empty());
    }
}

TEST_F(ArchiveQueueTest, PrunedEntryThatCannotBeRemovedIsReportedAndDroppedAnyway) {
    makeNonEmptyDirectory("old.gz");
    writeFile(dir / "b.log", "bravo");
    ArchiveQueue queue(1);
    const std::string messages = captureStderr([&] {
        queue.add(dir / "old.gz");
        queue.add(dir / "b.log");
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
        queue.add(dir / "never-there.gz");
        queue.add(dir / "b.log");
    });
    EXPECT_EQ(messages, "");
    EXPECT_EQ(queue.files, paths({"b.log.gz"}));
}

// The oldest entry is pruned as the new one is queued, before the file that
// the compression left behind is removed.
TEST_F(ArchiveQueueTest, AfterAFailedCompressionThePruneIsReportedBeforeThePartialOutput) {
    makeNonEmptyDirectory("old.gz");
    writeFile(dir / "a.log", "alpha");
    makeNonEmptyDirectory("a.log.gz");
    ArchiveQueue queue(1);
    queue.add(dir / "old.gz");

    const std::string messages = captureStderr([&] { queue.add(dir / "a.log"); });

    EXPECT_EQ(messages, "Cannot compress file: `" + (dir / "a.log").native() + "`: Is a directory\n" +
                            "Cannot remove file: `" + (dir / "old.gz").native() + "`: Directory not empty\n" +
                            "Cannot remove file: `" + (dir / "a.log.gz").native() + "`: Directory not empty\n");
    EXPECT_EQ(queue.files, paths({"a.log"}));
    EXPECT_EQ(readFile(dir / "a.log"), "alpha");
}

TEST_F(ArchiveQueueTest, AfterACompressionThePruneIsReportedBeforeTheUncompressedFile) {
    makeNonEmptyDirectory("old.gz");
    writeFile(dir / "a.log", "alpha");
    if (!setImmutable(dir / "a.log", true)) GTEST_SKIP() << "the immutable attribute is not available here";
    struct Release {
        fs::path path;
        ~Release() { setImmutable(path, false); }
    } release{dir / "a.log"};
    ArchiveQueue queue(1);
    queue.add(dir / "old.gz");

    const std::string messages = captureStderr([&] { queue.add(dir / "a.log"); });

    EXPECT_EQ(messages, "Cannot remove file: `" + (dir / "old.gz").native() + "`: Directory not empty\n" +
                            "Cannot remove file: `" + (dir / "a.log").native() + "`: Operation not permitted\n");
    EXPECT_EQ(queue.files, paths({"a.log.gz"}));
    EXPECT_EQ(gunzip(readFile(dir / "a.log.gz")), "alpha");
}

TEST_F(ArchiveQueueTest, RemoveFileReportsAFailureButNotAMissingFile) {
    makeNonEmptyDirectory("full");
    writeFile(dir / "plain", "");
    ArchiveQueue queue(1);
    const std::string messages = captureStderr([&] {
        queue.removeFile(dir / "missing");
        queue.removeFile(dir / "full");
        queue.removeFile(dir / "plain");
    });
    EXPECT_EQ(messages, "Cannot remove file: `" + (dir / "full").native() + "`: Directory not empty\n");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"full"});
}

}  // namespace
