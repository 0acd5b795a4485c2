#include "logstore/DirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

DirectoryLock::~DirectoryLock() {
    if (fd >= 0) ::close(fd);
}

void DirectoryLock::acquire(const boost::filesystem::path& directory, const std::string& baseName) noexcept {
    const boost::filesystem::path path = directory / ("." + baseName + ".lock");
    // Only the writer's own user may open it: anyone who can open the file can
    // take the lock and keep the writer out.
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        fatalLine("Cannot lock file: `" + quotedPath(path) + "`: " + reasonText(err));
    }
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
