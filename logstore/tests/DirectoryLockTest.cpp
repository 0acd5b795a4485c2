#include "logstore/DirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "logstore/WriterMain.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace {

// Whether another open file description can take the lock right now.
bool lockIsFree(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

class DirectoryLockTest : public ::testing::Test {
protected:
    TempDir dir;
    const fs::path lockPath = dir / ".envoy-access.lock";
};

TEST_F(DirectoryLockTest, TakesAnExclusiveLockOnAFileOnlyItsOwnerMayOpen) {
    {
        DirectoryLock lock;
        lock.acquire(dir.path(), "envoy-access");
        EXPECT_FALSE(lockIsFree(lockPath));
        struct stat st {};
        ASSERT_EQ(::stat(lockPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The other program's lock is another file.
        DirectoryLock other;
        other.acquire(dir.path(), "envoy");
        EXPECT_TRUE(fs::exists(dir / ".envoy.lock"));
    }
    EXPECT_TRUE(lockIsFree(lockPath));
    EXPECT_TRUE(fs::exists(lockPath));
}

TEST_F(DirectoryLockTest, WaitsForAWriterThatLetsGo) {
    const int holder = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(holder);
    });
    DirectoryLock lock;
    lock.acquire(dir.path(), "envoy-access");
    release.join();
    EXPECT_FALSE(lockIsFree(lockPath));
}

TEST_F(DirectoryLockTest, ALinkAtTheLockNameIsNotFollowed) {
    const fs::path target = dir / "elsewhere";
    fs::create_symlink(target, lockPath);
    EXPECT_EXIT(
        {
            std::set_terminate(exitOnTerminate);
            DirectoryLock lock;
            lock.acquire(dir.path(), "envoy-access");
        },
        ::testing::ExitedWithCode(1),
        ::testing::Eq("Cannot lock file: `\"" + lockPath.native() + "\"`: Too many levels of symbolic links\n"));
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
