#include "logstore/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>

#include "logstore/FileStoreService.h"
#include "logstore/Messages.h"

namespace {

constexpr time_t kFlushIntervalSeconds = 5;

// Whoever plants entries at the name again and again as fast as they are
// removed gets a failed open, not a writer stuck in a loop.
constexpr int kOpenAttempts = 4;

// Whether the current file has lost its last name: every write to it is lost.
bool currentFileRemoved(const LogFileState& state) noexcept {
    struct stat st;
    return ::fstat(::fileno(state.logFile.get()), &st) == 0 && st.st_nlink == 0;
}

}  // namespace

int openLogFile(const boost::filesystem::path& path) noexcept {
    // O_APPEND: after a truncation from outside the next write lands at the new
    // end, not at the old offset behind a hole. O_NONBLOCK: a FIFO or device
    // cannot make the open wait. O_NOCTTY: a terminal device does not become
    // the writer's controlling terminal.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const int fd = ::open(path.c_str(), kFlags, 0666);
        if (fd >= 0) {
            struct stat st;
            if (::fstat(fd, &st) != 0) {
                const int err = errno;
                ::close(fd);
                errno = err;
                return -1;
            }
            if (S_ISREG(st.st_mode)) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                return fd;
            }
            ::close(fd);  // a FIFO with a reader, a device
        } else {
            // The open fails on a symbolic link (ELOOP), a socket or a FIFO
            // without reader (ENXIO), a device on a nodev mount (EACCES): what
            // stands there decides, not the errno.
            const int err = errno;
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
                errno = err;
                return -1;
            }
        }
        if (::unlink(path.c_str()) != 0) return -1;
    }
    errno = EEXIST;
    return -1;
}

void openNextLogFile(LogFileState& state, FileStoreService& service, HeaderBuilder makeFileHeader) noexcept {
    state.bytesWritten = 0;
    state.currentPath = service.nextFile();
    const int fd = openLogFile(state.currentPath);
    FILE* opened = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    const int openError = errno;
    if (fd >= 0 && !opened) ::close(fd);
    state.logFile.reset(opened);
    if (!opened) fatalLine("Cannot open file: `" + quotedPath(state.currentPath) + "`: " + reasonText(openError));
    // glibc ignores the size when it is to allocate the buffer itself.
    std::setvbuf(opened, state.streamBuffer.get(), _IOFBF, kLogFileBufferSize);

    const std::string header = makeFileHeader(state.writerThread);
    const std::size_t written = ::fwrite_unlocked(header.data(), 1, header.size(), opened);
    if (written != header.size()) {
        const int err = errno;
        fatalLine("Cannot write header to file: `" + quotedPath(state.currentPath) + "`: " + reasonText(err));
    }
    state.bytesWritten += written;
}

void failWrite(LogFileState& state, int err) noexcept {
    reportLine("Cannot write line to file: `" + quotedPath(state.currentPath) + "`: " + reasonText(err));
    state.logFile.reset();
    std::terminate();
}

bool keepDirectory(LogFileState& state, FileStoreService& service) noexcept {
    if (state.directoryLost) return false;
    if (service.keepLock()) return true;
    // The other writer numbers on from the files it found: a new file of this
    // one could be its current file. The main thread writes what it has read
    // into the current file and ends.
    state.directoryLost = true;
    const std::uint64_t one = 1;
    // The line is out; without the wake-up the main thread would read on.
    if (::write(state.directoryLostFd, &one, sizeof one) < 0) std::terminate();
    return false;
}

void flushThread(LogFileState& state, FileStoreService& service, HeaderBuilder makeFileHeader) noexcept {
    for (;;) {
        timespec left{kFlushIntervalSeconds, 0};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(state.fileMutex);
        if (!state.logFile) continue;
        // The C library drops the bytes that a failed flush could not write.
        // The lock is held, so no record is half written when the process ends.
        if (::fflush_unlocked(state.logFile.get()) != 0) failWrite(state, errno);
        if (!keepDirectory(state, service)) continue;
        if (currentFileRemoved(state)) {
            reportLine("Log file `" + state.currentPath.native() + "` was removed; going on in the next file.");
            // Its bytes went with it; it is not archived.
            state.logFile.reset();
            openNextLogFile(state, service, makeFileHeader);
        }
    }
}
