#include "logstore/DirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "logstore/Clock.h"
#include "logstore/Messages.h"

namespace {

// Long enough for a writer that was told to stop to drain its pipe and close.
constexpr std::int64_t kWaitNanoseconds = 10'000'000'000;
constexpr long kRetryNanoseconds = 20'000'000;

// Only the writer's own user may open it: anyone who can open the file can
// take the lock and keep the writer out. No link is followed, and nothing at
// the name can make the open wait (a FIFO); what was opened must be a regular
// file. Returns the descriptor, or -1 and the reason in `reason`.
int openLockFile(const boost::filesystem::path& path, std::string& reason) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        reason = reasonText(errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        reason = reasonText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        reason = "Not a regular file";
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace

DirectoryLock::~DirectoryLock() {
    if (fd >= 0) ::close(fd);
}

void DirectoryLock::acquire(const boost::filesystem::path& directory, const std::string& baseName) noexcept {
    this->directory = directory;
    this->baseName = baseName;
    path = directory / ("." + baseName + ".lock");
    std::string reason;
    fd = openLockFile(path, reason);
    if (fd < 0) fatalLine("Cannot lock file: `" + quotedPath(path) + "`: " + reason);
    const std::int64_t deadline = monotonicNanoseconds() + kWaitNanoseconds;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK)
            fatalLine("Cannot lock file: `" + quotedPath(path) + "`: " + reasonText(err));
        if (monotonicNanoseconds() >= deadline)
            fatalLine("Cannot lock directory `" + quotedPath(directory) + "`: another writer of " + baseName +
                      " logs is using it.");
        timespec pause{0, kRetryNanoseconds};
        ::nanosleep(&pause, nullptr);
    }
}

bool DirectoryLock::named() const noexcept {
    struct stat open;
    struct stat atName;
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &atName) == 0 && open.st_dev == atName.st_dev &&
           open.st_ino == atName.st_ino;
}

bool DirectoryLock::keep() noexcept {
    // The file is never written, so without this its age would be its creation's.
    ::futimens(fd, nullptr);
    if (named()) return true;
    // A writer that starts now would find the directory free: lock the name again.
    std::string reason;
    const int fresh = openLockFile(path, reason);
    if (fresh < 0) {
        reportLine("Cannot lock file: `" + path.native() + "`: " + reason);
        return true;
    }
    if (::flock(fresh, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fresh);
        if (err == EWOULDBLOCK) {
            reportLine("Cannot lock directory `" + quotedPath(directory) + "`: another writer of " + baseName +
                       " logs took it.");
            return false;
        }
        reportLine("Cannot lock file: `" + path.native() + "`: " + reasonText(err));
        return true;
    }
    // Should the name be replaced again between the open and the lock, the
    // next call finds out and locks the new file.
    ::close(fd);
    fd = fresh;
    reportLine("Lock file `" + path.native() + "` was removed or replaced; locked it again.");
    return true;
}
