/*
 * Tests DirectoryLock, which holds an exclusive flock on a lock file named after a program inside
 * a directory. The acquire tests cover the lock file's name and its 0600 mode, waiting on another
 * holder, and a fatal exit with status 1 when a symlink, FIFO or socket stands at that name. The
 * keep tests cover refreshing the file's mtime in place, locking again after the file was removed
 * or replaced, giving up when another writer holds the new file, and reporting an entry it cannot
 * lock while still trying again on the next call. Every check on the lock opens the file again,
 * because flock locks belong to an open file description, so a second open in this process
 * contends with the lock under test.
 */
#include "logstore/DirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "logstore/WriterMain.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace {

// Whether another open file description can take the lock right now.
bool lockIsFree(const fs::path& path) {
    // O_RDONLY is enough for flock. A missing or unopenable file counts as not free, so a caller
    // that accepts a missing file has to test for existence separately.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes the probe fail at once, instead of waiting, while the lock under test is held.
    // Closing the descriptor drops any lock the probe itself took.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

class DirectoryLockTest : public ::testing::Test {
protected:
    TempDir dir;
    // The expected name is the program name with a leading dot and a .lock suffix. The second
    // program's lock in the first test, .envoy.lock, follows the same pattern.
    const fs::path lockPath = dir / ".envoy-access.lock";
};

TEST_F(DirectoryLockTest, TakesAnExclusiveLockOnAFileOnlyItsOwnerMayOpen) {
    {
        DirectoryLock lock;
        lock.acquire(dir.path(), "envoy-access");
        EXPECT_FALSE(lockIsFree(lockPath));
        struct stat st {};
        ASSERT_EQ(::stat(lockPath.c_str(), &st), 0);
        // Only the permission bits are compared: owner read and write, nothing for group or
        // others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The other program's lock is another file.
        DirectoryLock other;
        // Both locks are held at once in one process, which only works because envoy and
        // envoy-access lock different files.
        other.acquire(dir.path(), "envoy");
        EXPECT_TRUE(fs::exists(dir / ".envoy.lock"));
    }
    // Once both locks have left scope, the file is unlocked but still present, so releasing the
    // lock does not delete its file.
    EXPECT_TRUE(lockIsFree(lockPath));
    EXPECT_TRUE(fs::exists(lockPath));
}

TEST_F(DirectoryLockTest, WaitsForAWriterThatLetsGo) {
    // The test holds the lock on its own descriptor, so acquire has to block. Closing that
    // descriptor after 200 ms releases the flock and lets acquire return.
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

// What is put at the lock's name where a regular file belongs.
struct Intruder {
    const char* name;
    void (*make)(const fs::path& path);
    const char* reason;  // the line's reason text for it
};

void makeFifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno); }

void makeDirectory(const fs::path& path) { fs::create_directory(path); }

mode_t typeAt(const fs::path& path) {
    struct stat st {};
    // lstat reports a symlink's own type. A result of 0 means there was no entry, and no S_IFMT
    // file type equals 0.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

ino_t inodeAt(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Seconds between the file's mtime and now.
double ageSeconds(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The nanosecond difference can be negative and is added as a signed fraction. For example, 5
    // s and -300000000 ns give 4.7 s.
    return static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) + (now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
}

void setAge(const fs::path& path, time_t seconds) {
    const time_t then = ::time(nullptr) - seconds;
    const timespec times[2] = {{then, 0}, {then, 0}};
    // Both the access time and the modification time are set to now minus seconds.
    // AT_SYMLINK_NOFOLLOW applies the change to the entry itself.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
}

std::string keepAndCapture(DirectoryLock& lock, bool& kept) {
    ::testing::internal::CaptureStderr();
    // Capturing stderr around keep lets tests require either silence or one exact line.
    kept = lock.keep();
    return ::testing::internal::GetCapturedStderr();
}

// 40 days is 3,456,000 seconds.
constexpr time_t kFortyDays = 40 * 24 * 3600;

TEST_F(DirectoryLockTest, AFifoOrASocketAtTheLockNameIsFatalAtOnce) {
    // The socket's reason is strerror(ENXIO), the error open gives for a socket. The FIFO's reason
    // is a separate message for a file that is not regular.
    const Intruder cases[] = {
        {"a FIFO", makeFifo, "Not a regular file"},
        {"a socket", makeSocket, "No such device or address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(lockPath);
        c.make(lockPath);
        const mode_t type = typeAt(lockPath);
        EXPECT_EXIT(
            {
                // An open that waited for a FIFO's writer would end here by the alarm instead.
                ::alarm(10);
                std::set_terminate(exitOnTerminate);
                DirectoryLock lock;
                lock.acquire(dir.path(), "envoy-access");
            },
            ::testing::ExitedWithCode(1),
            ::testing::Eq("Cannot lock file: `\"" + lockPath.native() + "\"`: " + c.reason + "\n"));
        // After the fatal exit, the entry still has its original type and nothing else was created
        // in the directory.
        EXPECT_EQ(typeAt(lockPath), type);
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{".envoy-access.lock"});
    }
}

TEST_F(DirectoryLockTest, KeepRefreshesTheLockFilesAge) {
    DirectoryLock lock;
    lock.acquire(dir.path(), "envoy-access");
    const ino_t locked = inodeAt(lockPath);
    setAge(lockPath, kFortyDays);
    // 60 s of slack allows for the test's own delay, so the age must be above 3,455,940 s before
    // keep runs.
    ASSERT_GT(ageSeconds(lockPath), kFortyDays - 60.0);
    bool kept = false;
    EXPECT_EQ(keepAndCapture(lock, kept), "");
    EXPECT_TRUE(kept);
    EXPECT_LT(ageSeconds(lockPath), 60.0);
    // The inode is unchanged and the file is still locked, so keep refreshed the existing file
    // instead of creating a new one.
    EXPECT_EQ(inodeAt(lockPath), locked);
    EXPECT_FALSE(lockIsFree(lockPath));
}

TEST_F(DirectoryLockTest, KeepLocksARemovedOrReplacedLockFileAgain) {
    const struct {
        const char* name;
        void (*change)(const fs::path& lockPath);
    } cases[] = {
        {"removed", [](const fs::path& path) { fs::remove(path); }},
        {"replaced by an unlocked file", [](const fs::path& path) {
             const fs::path other = path.parent_path() / "other";
             writeFile(other, "");
             fs::rename(other, path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirectoryLock lock;
        lock.acquire(dir.path(), "envoy-access");
        c.change(lockPath);
        // Neither change leaves a locked file at the name. A missing file makes lockIsFree return
        // false, which is why existence is checked as an alternative.
        ASSERT_TRUE(lockIsFree(lockPath) || !fs::exists(lockPath));
        bool kept = false;
        EXPECT_EQ(keepAndCapture(lock, kept),
                  "Lock file `" + lockPath.native() + "` was removed or replaced; locked it again.\n");
        EXPECT_TRUE(kept);
        EXPECT_EQ(typeAt(lockPath), S_IFREG);
        EXPECT_FALSE(lockIsFree(lockPath));
        // The name leads to the locked file again: the next keep has nothing to say.
        EXPECT_EQ(keepAndCapture(lock, kept), "");
        EXPECT_TRUE(kept);
    }
}

TEST_F(DirectoryLockTest, KeepGivesUpWhenAnotherWriterHoldsTheNewLockFile) {
    DirectoryLock lock;
    lock.acquire(dir.path(), "envoy-access");
    fs::remove(lockPath);
    // Another writer creates a fresh file at the name and takes its lock without waiting, so keep
    // finds the name already taken.
    const int other = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    const ino_t taken = inodeAt(lockPath);
    bool kept = true;
    EXPECT_EQ(keepAndCapture(lock, kept), "Cannot lock directory `\"" + dir.path().native() +
                                              "\"`: another writer of envoy-access logs took it.\n");
    EXPECT_FALSE(kept);
    // keep leaves the other writer's file in place.
    EXPECT_EQ(inodeAt(lockPath), taken);
    ::close(other);
}

TEST_F(DirectoryLockTest, KeepReportsAnEntryItCannotLockAndTriesAgainNextTime) {
    const Intruder cases[] = {
        {"a FIFO", makeFifo, "Not a regular file"},
        {"a directory", makeDirectory, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirectoryLock lock;
        lock.acquire(dir.path(), "envoy-access");
        fs::remove(lockPath);
        c.make(lockPath);
        bool kept = false;
        // Opening the FIFO without O_NONBLOCK would wait here for a writer.
        EXPECT_EQ(keepAndCapture(lock, kept), "Cannot lock file: `" + lockPath.native() + "`: " + c.reason + "\n");
        // Even though the entry could not be locked, keep still returns true.
        EXPECT_TRUE(kept);
        // Once the intruder is removed, the next keep can create a regular file and lock it, and
        // it reports that it locked the file again.
        fs::remove(lockPath);
        EXPECT_EQ(keepAndCapture(lock, kept),
                  "Lock file `" + lockPath.native() + "` was removed or replaced; locked it again.\n");
        EXPECT_TRUE(kept);
        EXPECT_FALSE(lockIsFree(lockPath));
    }
}

}  // namespace
