#pragma once
// The one log file a writer is filling, how the next one is started, and the
// thread that flushes it every 5 seconds and watches over it and the lock.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/filesystem/path.hpp>

class FileStoreService;

// Builds the header text written at the top of every new log file; `writer` is
// the thread that the records name, whichever thread opens the file.
using HeaderBuilder = std::string (*)(std::thread::id writer) noexcept;

// The current file's stdio buffer: large enough that the kernel sees few, big
// writes; small enough that a kill -9 loses little beyond what the 5-second
// flush leaves unwritten.
constexpr std::size_t kLogFileBufferSize = 128 * 1024;

struct LogFileState {
    std::unique_ptr<char[]> streamBuffer{new char[kLogFileBufferSize]};    // logFile's buffer, reused for every file; outlives logFile
    std::unique_ptr<FILE, int (*)(FILE*)> logFile{nullptr, &std::fclose};  // main writes, flushThread flushes and replaces; both under fileMutex
    std::mutex fileMutex;
    std::uint64_t bytesWritten = 0;       // under fileMutex
    boost::filesystem::path currentPath;  // under fileMutex
    bool directoryLost = false;           // under fileMutex: another writer took the directory, no new file is made
    int directoryLostFd = -1;             // set before the threads start; written once directoryLost is set, to wake main
    const std::thread::id writerThread = std::this_thread::get_id();  // the thread that made the state: main
};

// Opens `path` for appending, created if missing and truncated. Nothing at the
// name is written through or waited on: a symbolic link, FIFO, socket or device
// standing there is removed and the file created in its place; a directory
// stays and fails the open. Returns the descriptor, or -1 with errno set.
int openLogFile(const boost::filesystem::path& path) noexcept;

// With fileMutex held and logFile empty: opens the next numbered file, writes
// its header and sets currentPath and bytesWritten. A failed open or header
// write is fatal.
void openNextLogFile(LogFileState& state, FileStoreService& service, HeaderBuilder makeFileHeader) noexcept;

// With fileMutex held: the current file has lost or may lose bytes. Writes the
// write-failure line for `err` and ends the process with status 1.
[[noreturn]] void failWrite(LogFileState& state, int err) noexcept;

// With fileMutex held, before a new file is made (its number may have been
// taken by another writer since the lock file was removed): keeps the lock
// (FileStoreService::keepLock). When another writer has it, sets directoryLost
// and wakes the main thread through directoryLostFd. Returns whether the
// directory is still this writer's.
bool keepDirectory(LogFileState& state, FileStoreService& service) noexcept;

// The body of the flush thread. Every 5 seconds, under fileMutex: flushes
// logFile (a failed flush has dropped bytes, so it is fatal at once, input or
// not); keeps the directory (keepDirectory); and when the current file was
// removed from outside, reports it and goes on in the next numbered file.
void flushThread(LogFileState& state, FileStoreService& service, HeaderBuilder makeFileHeader) noexcept;
