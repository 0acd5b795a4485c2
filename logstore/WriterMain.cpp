#include "logstore/WriterMain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "logstore/Arguments.h"
#include "logstore/ChunkReader.h"
#include "logstore/FileStoreService.h"
#include "logstore/LinePrefix.h"
#include "logstore/Messages.h"

namespace {

// SIGTERM and SIGINT are blocked in every thread (the threads inherit the mask)
// and read from a signalfd that the chunk reader watches beside standard input.
// No handler runs at all, so nothing has to be async-signal-safe, and a stop can
// never be mistaken for a read failure or lose a partly read line.
int watchStopSignals() noexcept {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    const int blockError = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    if (blockError != 0) fatalLine("Cannot block stop signals: " + reasonText(blockError));
    int fd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    // With standard input closed the new descriptor would take its number and
    // be read as input.
    if (fd >= 0 && fd <= STDERR_FILENO) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        fd = moved;
    }
    if (fd < 0) {
        const int err = errno;
        fatalLine("Cannot watch stop signals: " + reasonText(err));
    }
    return fd;
}

// The file has lost or may lose bytes: report it and end with status 1.
[[noreturn]] void failWrite(LogFileState& state, int err) noexcept {
    reportLine("Cannot write line to file: `" + quotedPath(state.currentPath) + "`: " + reasonText(err));
    state.logFile.reset();
    std::terminate();
}

void writeOrFail(LogFileState& state, const char* data, std::size_t length) noexcept {
    if (::fwrite_unlocked(data, 1, length, state.logFile.get()) != length) failWrite(state, errno);
}

// fclose writes out the stdio buffer: its failure loses the file's last bytes.
void closeOrFail(LogFileState& state) noexcept {
    if (state.flushError != 0) failWrite(state, state.flushError);
    if (std::fclose(state.logFile.release()) != 0) failWrite(state, errno);
}

// The end of the input or a stop: the mutex is kept until the process ends,
// pending archive jobs are abandoned and found again by the next start.
[[noreturn]] void finish(LogFileState& state) noexcept {
    state.fileMutex.lock();
    closeOrFail(state);
    ::_exit(0);
}

[[noreturn]] void failRead(LogFileState& state, int err) noexcept {
    state.fileMutex.lock();
    state.logFile.reset();
    fatalLine("Cannot read line from stdin: " + reasonText(err));
}

[[noreturn]] void copyInput(const WriterProfile& profile, FileStoreService& service, LogFileState& state,
                            ChunkReader& reader, std::uint64_t maxFileSize) noexcept {
    std::optional<LinePrefix> prefix;
    if (profile.prefixLines) prefix.emplace();
    const char* chunk = nullptr;
    std::size_t chunkLength = 0;
    for (;;) {
        if (!reader.next(chunk, chunkLength)) {
            if (reader.readError() != 0) failRead(state, reader.readError());
            finish(state);
        }
        // One hold of the mutex covers every chunk already read; it is never
        // held while waiting for input, so the periodic flush is not delayed.
        std::lock_guard<std::mutex> lock(state.fileMutex);
        // Only the flush thread sets it, and not while the lock is held.
        if (state.flushError != 0) failWrite(state, state.flushError);
        do {
            if (prefix) prefix->refresh();
            // Input is text: a chunk ends at its first NUL byte.
            const std::size_t length = ::strnlen(chunk, chunkLength);
            if (prefix) {
                writeOrFail(state, prefix->data(), prefix->size());
                state.bytesWritten += prefix->size();
            }
            if (length > 0) writeOrFail(state, chunk, length);
            state.bytesWritten += length;
            if (state.bytesWritten > maxFileSize) {
                closeOrFail(state);
                service.archive(state.currentPath);
                openNextLogFile(state, service, profile.makeFileHeader);
            }
        } while (reader.take(chunk, chunkLength));
    }
}

}  // namespace

void exitOnTerminate() noexcept { ::_exit(1); }

void runWriter(const WriterProfile& profile, int argc, char** argv) noexcept {
    std::set_terminate(exitOnTerminate);
    std::uint32_t maxFileNum = 0;
    std::uint64_t maxFileSize = 0;
    if (argc != 4 || !convertArgument(argv[2], maxFileNum) || !convertArgument(argv[3], maxFileSize))
        fatalLine(profile.usageText);

    const int stopFd = watchStopSignals();
    LogFileState state;
    const auto service =
        std::make_shared<FileStoreService>(profile.logBaseName, boost::filesystem::path(argv[1]), maxFileNum);
    std::thread(archiveThread, service).detach();
    std::thread(flushThread, std::ref(state)).detach();
    {
        std::lock_guard<std::mutex> lock(state.fileMutex);
        openNextLogFile(state, *service, profile.makeFileHeader);
    }
    ChunkReader reader(STDIN_FILENO, stopFd);
    copyInput(profile, *service, state, reader, maxFileSize);
}
