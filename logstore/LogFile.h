#pragma once
// The one log file a writer is filling, how the next one is started, and the
// thread that flushes it every 5 seconds.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <boost/filesystem/path.hpp>

class FileStoreService;

// Builds the header text written at the top of every new log file.
using HeaderBuilder = std::string (*)() noexcept;

// The current file's stdio buffer: large enough that the kernel sees few, big
// writes; small enough that a kill -9 loses little beyond what the 5-second
// flush leaves unwritten.
constexpr std::size_t kLogFileBufferSize = 128 * 1024;

struct LogFileState {
    std::unique_ptr<char[]> streamBuffer{new char[kLogFileBufferSize]};    // logFile's buffer, reused for every file; outlives logFile
    std::unique_ptr<FILE, int (*)(FILE*)> logFile{nullptr, &std::fclose};  // main writes, flushThread flushes; both under fileMutex
    std::mutex fileMutex;
    std::uint64_t bytesWritten = 0;      // main thread only
    boost::filesystem::path currentPath; // written by main under fileMutex; read by flushThread under it
};

// Main thread, with fileMutex held and logFile empty: opens the next numbered
// file (never through a symbolic link), writes its header and sets currentPath
// and bytesWritten. A failed open or header write is fatal.
void openNextLogFile(LogFileState& state, FileStoreService& service, HeaderBuilder makeFileHeader) noexcept;

// With fileMutex held: the current file has lost or may lose bytes. Writes the
// write-failure line for `err` and ends the process with status 1.
[[noreturn]] void failWrite(LogFileState& state, int err) noexcept;

// The body of the flush thread: every 5 seconds flushes logFile under fileMutex.
// A failed flush has dropped bytes, so it is fatal at once, input or not.
void flushThread(LogFileState& state) noexcept;
