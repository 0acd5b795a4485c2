// The archive jobs of FileStoreService, run on their own thread as the writers
// run them. The thread never returns, so each test leaves it detached, holding
// its service.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "logstore/FileStoreService.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace {

// Polls `done` until it holds or a deadline far beyond any expected run passes.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class FileStoreArchiveTest : public ::testing::Test {
protected:
    std::shared_ptr<FileStoreService> start(std::uint32_t maxFileNum) { return start(dir, maxFileNum); }
    // The service keeps its directory locked until the process ends, so every
    // service of a test needs a directory of its own.
    static std::shared_ptr<FileStoreService> start(const TempDir& directory, std::uint32_t maxFileNum) {
        auto service = std::make_shared<FileStoreService>("envoy", directory.path(), maxFileNum);
        std::thread(archiveThread, service).detach();
        return service;
    }

    static bool archived(const TempDir& directory, const std::string& name) {
        return !fs::exists(fs::symlink_status(directory / name)) && fs::exists(directory / (name + ".gz"));
    }
    bool archived(const std::string& name) const { return archived(dir, name); }

    TempDir dir;
};

TEST_F(FileStoreArchiveTest, ScannedFilesAreArchivedInNumberOrderBeforeLaterFiles) {
    writeFile(dir / "envoy-9.log", "nine");
    writeFile(dir / "envoy-2.log", "two");
    writeFile(dir / "envoy-10.log.gz", "ten");
    auto service = start(3);  // keeps 2

    const fs::path next = service->nextFile();
    ASSERT_EQ(next, dir / "envoy-11.log");
    writeFile(next, "eleven");
    service->archive(next);

    // In number order the queue holds 2, then 2 9, then 9 10, then 10 11.
    const std::vector<std::string> expected = {".envoy.lock", "envoy-10.log.gz", "envoy-11.log.gz", "envoy.log"};
    ASSERT_TRUE(eventually([&] { return listDir(dir.path()) == expected; }))
        << ::testing::PrintToString(listDir(dir.path()));
    EXPECT_EQ(readFile(dir / "envoy-10.log.gz"), "ten");
    EXPECT_EQ(gunzip(readFile(dir / "envoy-11.log.gz")), "eleven");
}

TEST_F(FileStoreArchiveTest, MaxFileNumCountsTheFileBeingWrittenAndKeepsAtLeastOne) {
    const struct {
        std::uint32_t maxFileNum;
        std::vector<std::string> left;
    } cases[] = {
        {0, {".envoy.lock", "envoy-4.log.gz"}},
        {1, {".envoy.lock", "envoy-4.log.gz"}},
        {2, {".envoy.lock", "envoy-4.log.gz"}},
        {3, {".envoy.lock", "envoy-3.log.gz", "envoy-4.log.gz"}},
        {4, {".envoy.lock", "envoy-2.log.gz", "envoy-3.log.gz", "envoy-4.log.gz"}},
        {4294967295u, {".envoy.lock", "envoy-1.log.gz", "envoy-2.log.gz", "envoy-3.log.gz", "envoy-4.log.gz"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxFileNum);
        TempDir run;
        for (int i = 1; i <= 4; ++i) writeFile(run / ("envoy-" + std::to_string(i) + ".log"), std::to_string(i));
        start(run, c.maxFileNum);
        // The last job has pruned before it removes its source.
        ASSERT_TRUE(eventually([&] { return archived(run, "envoy-4.log"); }));
        EXPECT_EQ(listDir(run.path()), c.left);
    }
}

TEST_F(FileStoreArchiveTest, ArchiveReturnsWhileAnEarlierJobIsStillRunning) {
    auto service = start(10);
    // Random text over four letters gives best compression a match to weigh at
    // every byte: 4 MiB of it keep the first job busy for seconds.
    std::string slow(4 << 20, 'a');
    std::uint32_t state = 2463534242u;
    for (char& c : slow) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>('a' + (state & 3));
    }
    writeFile(dir / "slow.log", slow);
    writeFile(dir / "after.log", "after");

    service->archive(dir / "slow.log");
    service->archive(dir / "after.log");
    EXPECT_TRUE(fs::exists(dir / "slow.log"));
    EXPECT_FALSE(fs::exists(dir / "slow.log.gz"));
    EXPECT_FALSE(fs::exists(dir / "after.log.gz"));

    ASSERT_TRUE(eventually([&] { return archived("after.log"); }));
    EXPECT_EQ(gunzip(readFile(dir / "slow.log.gz")), slow);
    EXPECT_EQ(gunzip(readFile(dir / "after.log.gz")), "after");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{".envoy.lock", "after.log.gz", "slow.log.gz"}));
}

}  // namespace
