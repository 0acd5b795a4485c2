#include "logstore/LogFile.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "logstore/FileStoreService.h"
#include "logstore/Messages.h"

namespace {

constexpr time_t kFlushIntervalSeconds = 5;

}  // namespace

void openNextLogFile(LogFileState& state, FileStoreService& service, HeaderBuilder makeFileHeader) noexcept {
    state.bytesWritten = 0;
    state.currentPath = service.nextFile();
    const int fd = ::open(state.currentPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE* opened = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    const int openError = errno;
    if (fd >= 0 && !opened) ::close(fd);
    state.logFile.reset(opened);
    if (!opened) fatalLine("Cannot open file: `" + quotedPath(state.currentPath) + "`: " + reasonText(openError));
    // glibc ignores the size when it is to allocate the buffer itself.
    std::setvbuf(opened, state.streamBuffer.get(), _IOFBF, kLogFileBufferSize);

    const std::string header = makeFileHeader();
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

void flushThread(LogFileState& state) noexcept {
    for (;;) {
        timespec left{kFlushIntervalSeconds, 0};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(state.fileMutex);
        // The C library drops the bytes that a failed flush could not write.
        // The lock is held, so no record is half written when the process ends.
        if (state.logFile && ::fflush_unlocked(state.logFile.get()) != 0) failWrite(state, errno);
    }
}
