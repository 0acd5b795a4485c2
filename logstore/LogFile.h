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
    boost::filesystem::path currentPath; // main thread only
    int flushError = 0;                  // errno of the first failed periodic flush; under fileMutex
};

// Main thread, with fileMutex held and logFile empty: opens the next numbered
// file, writes its header and sets currentPath and bytesWritten. A failed open or
// header write is fatal.
void openNextLogFile(LogFileState& state, FileStoreService& service, HeaderBuilder makeFileHeader) noexcept;

// The body of the flush thread: every 5 seconds flushes logFile under fileMutex
// and records the first failure in flushError for the main thread to report.
void flushThread(LogFileState& state) noexcept;
