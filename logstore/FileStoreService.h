#pragma once
// The owner of the log directory: checks it at start-up, hands an earlier run's
// files to the archive queue, numbers and creates each new log file, keeps the
// link <base>.log on it, and runs the archive jobs one at a time on archiveThread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>

#include "logstore/ArchiveQueue.h"
#include "logstore/DirectoryLock.h"

// The largest file number: numbers are signed 32-bit values.
constexpr std::int32_t kMaxFileNumber = 2147483647;

class FileStoreService {
public:
    // Main thread, before any other thread starts. Returns only with an existing
    // directory, locked for this program (waiting up to 10 s for another writer),
    // and its files queued for archiving; otherwise writes one fatal line.
    FileStoreService(const char* baseName, const boost::filesystem::path& directory,
                     std::uint32_t maxFileNum) noexcept;

    // Under fileMutex (main or flush thread): creates the next numbered file
    // empty (a link, FIFO, socket or device at its name is removed, never
    // followed or opened), points the link at it (a failure is reported, not
    // fatal) and returns its path. Fatal when the number would pass kMaxFileNumber.
    boost::filesystem::path nextFile() noexcept;

    // Under fileMutex (flush thread; main thread before a rotation): keeps the
    // directory's lock (DirectoryLock::keep); false once another writer has
    // taken the directory.
    bool keepLock() noexcept { return lock.keep(); }

    // Main thread: posts an archive job for a copy of `file` and returns at once.
    void archive(const boost::filesystem::path& file) noexcept;

    // archiveThread: runs the archive jobs in post order; never returns.
    void run() noexcept;

private:
    // Points linkPath at `target`; every failure is one line and the run goes on.
    void pointLinkAt(const std::string& target) noexcept;

    boost::asio::io_context ioContext;                         // posted by main, run by archiveThread
    std::unique_ptr<boost::asio::io_context::work> work;       // keeps run() waiting for jobs
    std::int32_t index = 0;                                    // newest file number; under fileMutex
    std::string baseName;                                      // set by the constructor, then read only
    boost::filesystem::path directory;                         // DIRECTORY as given; set by the constructor, then read only
    boost::filesystem::path linkPath;                          // directory / "<base>.log"; set by the constructor, then read only
    ArchiveQueue archiveQueue;                                 // archive jobs only
    DirectoryLock lock;                                        // taken by the constructor, then kept under fileMutex
    std::atomic<std::uint64_t> uncompressedPosted{0};          // jobs posted for uncompressed files; main adds, jobs read
};

// The body of the thread that runs the archive jobs; holds the service alive.
void archiveThread(std::shared_ptr<FileStoreService> service) noexcept;
