#include "logstore/LogFile.h"

#include <time.h>

#include <cerrno>

#include "logstore/FileStoreService.h"
#include "logstore/Messages.h"

namespace {

constexpr time_t kFlushIntervalSeconds = 5;

}  // namespace

void openNextLogFile(LogFileState& state, FileStoreService& service, HeaderBuilder makeFileHeader) noexcept {
    state.bytesWritten = 0;
    state.currentPath = service.nextFile();
    FILE* opened = std::fopen(state.currentPath.c_str(), "w");
    const int openError = errno;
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

void flushThread(LogFileState& state) noexcept {
    for (;;) {
        timespec left{kFlushIntervalSeconds, 0};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(state.fileMutex);
        // The C library drops the bytes a failed flush could not write, so the
        // failure must reach the main thread to be reported.
        if (state.logFile && ::fflush_unlocked(state.logFile.get()) != 0 && state.flushError == 0)
            state.flushError = errno;
    }
}
