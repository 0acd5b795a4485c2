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
    // without following a link and takes the lock, waiting up to 10 seconds for
    // a writer that holds it. Fatal, with one line, when the file cannot be
    // opened or locked, or the lock stays held.
    void acquire(const boost::filesystem::path& directory, const std::string& baseName) noexcept;

private:
    int fd = -1;  // main thread only; open for the rest of the run
};
