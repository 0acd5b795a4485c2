#pragma once
// The lock that keeps a second writer of the same program out of a log
// directory: an exclusive flock on a hidden file in it, held until the process
// ends. The kernel drops it at any death, kill -9 included, so it never goes stale.

#include <string>

#include <boost/filesystem/path.hpp>

class DirectoryLock {
public:
    DirectoryLock() = default;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock();

    // Main thread, at start-up: opens (or creates) directory/.<baseName>.lock
    // without following a link or blocking and takes the lock, waiting up to
    // 10 seconds for a writer that holds it. Fatal, with one line, when the file
    // cannot be opened or locked, is no regular file, or the lock stays held.
    void acquire(const boost::filesystem::path& directory, const std::string& baseName) noexcept;

    // After acquire, under the writer's fileMutex: touches the lock file, so
    // that no cleanup by age ever picks it, and when its name no longer leads to
    // the locked file (removed, replaced), creates and locks it anew, reporting
    // it in a line.
    // Returns false, after a fatal-style line, when another writer holds the
    // new lock: it has taken the directory. A lock file that cannot be made is
    // reported and tried again at the next call.
    bool keep() noexcept;

private:
    // Whether `path` names the file open on fd.
    bool named() const noexcept;

    boost::filesystem::path directory;  // set by acquire
    std::string baseName;               // set by acquire
    boost::filesystem::path path;       // directory/.<baseName>.lock
    int fd = -1;                        // main thread in acquire, then under the writer's fileMutex
};
