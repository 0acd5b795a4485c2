#include "logstore/WriterMain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// How long a stop goes on reading: a server's old processes still write their
// last lines into the pipe for a moment after the signal.
constexpr std::chrono::milliseconds kStopGrace{1000};

// Every standard descriptor that is closed is held open on /dev/null, so that no
// file opened later takes its number: a log file on descriptor 2 would receive
// the diagnostics, a leftover on descriptor 0 would be read as input. Standard
// input is opened for writing only, so that reading it still fails with EBADF.
void holdStandardDescriptorsOpen() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower descriptors are open, so the lowest free number is fd.
        if (::open("/dev/null", O_WRONLY) != fd) {
            const int err = errno;
            fatalLine("Cannot open /dev/null: " + reasonText(err));
        }
    }
}

// The stop signals: a web server stops its piped logger with SIGTERM or, in
// some of its modes, with SIGHUP to its whole process group; a terminal sends
// SIGINT or, when its session ends, SIGHUP.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Each stop signal is blocked in every thread (the threads inherit the mask)
// and read from a signalfd that the chunk reader watches beside standard input.
// No handler runs at all, so nothing has to be async-signal-safe, and a stop can
// never be mistaken for a read failure or lose a partly read line. A stop signal
// ignored at entry stays ignored (nohup, a shell's background job): a blocked
// signal would be queued for the signalfd even though it is ignored.
int watchStopSignals() noexcept {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int sig : kStopSignals) {
        struct sigaction current;
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&stopSignals, sig);
    }
    const int blockError = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    if (blockError != 0) fatalLine("Cannot block stop signals: " + reasonText(blockError));
    const int fd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        fatalLine("Cannot watch stop signals: " + reasonText(err));
    }
    return fd;
}

void writeOrFail(LogFileState& state, const char* data, std::size_t length) noexcept {
    if (::fwrite_unlocked(data, 1, length, state.logFile.get()) != length) failWrite(state, errno);
}

// fclose writes out the stdio buffer: its failure loses the file's last bytes.
void closeOrFail(LogFileState& state) noexcept {
    if (std::fclose(state.logFile.release()) != 0) failWrite(state, errno);
}

// The end of the input or a stop: the mutex is kept until the process ends,
// pending archive jobs are abandoned and found again by the next start. Status
// 1 when another writer took the directory.
[[noreturn]] void finish(LogFileState& state) noexcept {
    state.fileMutex.lock();
    closeOrFail(state);
    ::_exit(state.directoryLost ? 1 : 0);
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
            if (state.bytesWritten > maxFileSize && keepDirectory(state, service)) {
                closeOrFail(state);
                service.archive(state.currentPath);
                openNextLogFile(state, service, profile.makeFileHeader);
            }
        } while (reader.take(chunk, chunkLength));
    }
}

}  // namespace

void exitOnTerminate() noexcept {
    // A fatal line ends in a terminate with no exception pending: it was the
    // one line. An exception that reached a noexcept boundary is pending here.
    if (const std::exception_ptr pending = std::current_exception()) reportUncaught(pending);
    ::_exit(1);
}

void runWriter(const WriterProfile& profile, int argc, char** argv) noexcept {
    std::set_terminate(exitOnTerminate);
    holdStandardDescriptorsOpen();
    // As early as can be: a server that starts its logger and stops it at once
    // (some read their configuration twice) must not kill it by the signal.
    const int stopFd = watchStopSignals();
    // A diagnostic that cannot be written is dropped; the writer goes on.
    ::signal(SIGPIPE, SIG_IGN);
    // A write past the file size limit then fails with EFBIG and is reported
    // like any failed write, instead of killing the process without a word.
    ::signal(SIGXFSZ, SIG_IGN);
    std::uint32_t maxFileNum = 0;
    std::uint64_t maxFileSize = 0;
    if (argc != 4 || !convertArgument(argv[2], maxFileNum) || !convertArgument(argv[3], maxFileSize))
        fatalLine(profile.usageText);

    LogFileState state;
    // Written when another writer took the directory: the reading ends at once.
    state.directoryLostFd = ::eventfd(0, EFD_CLOEXEC);
    if (state.directoryLostFd < 0) {
        const int err = errno;
        fatalLine("Cannot create event descriptor: " + reasonText(err));
    }
    // Made first: it widens the input pipe, so that the client can run ahead
    // while the service waits for another writer's lock.
    ChunkReader reader(STDIN_FILENO, stopFd, kStopGrace, state.directoryLostFd);
    const auto service =
        std::make_shared<FileStoreService>(profile.logBaseName, boost::filesystem::path(argv[1]), maxFileNum);
    std::thread(archiveThread, service).detach();
    std::thread(flushThread, std::ref(state), std::ref(*service), profile.makeFileHeader).detach();
    {
        std::lock_guard<std::mutex> lock(state.fileMutex);
        openNextLogFile(state, *service, profile.makeFileHeader);
    }
    copyInput(profile, *service, state, reader, maxFileSize);
}
