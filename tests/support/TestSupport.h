#pragma once
// Helpers for the unit tests: a fresh temporary directory per test, whole-file
// reads and writes, and an independent gzip reader built on zlib's inflate.

#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

// A directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& path() const { return root; }
    boost::filesystem::path operator/(const std::string& name) const { return root / name; }

private:
    boost::filesystem::path root;
};

std::string readFile(const boost::filesystem::path& path);
void writeFile(const boost::filesystem::path& path, const std::string& content);

// Decompresses a gzip file with zlib's own reader; fails the test on a bad member.
std::string gunzip(const std::string& compressed);

// The names in a directory, sorted.
std::vector<std::string> listDir(const boost::filesystem::path& directory);

// While it lives, a file cannot grow past `bytes`: the write that would grow it
// fails with EFBIG (SIGXFSZ is ignored meanwhile). A way to make any write fail,
// root or not.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved{};
    void (*previous)(int) = nullptr;
};

// Binds a UNIX socket at `path` and closes it: the name stays, a socket that no
// one listens on (an open of it fails with ENXIO).
void makeSocket(const boost::filesystem::path& path);

// While it lives, a system call that blocks for longer than `seconds` is
// interrupted and fails with EINTR (SIGALRM is caught without SA_RESTART), so a
// test of something that must not block fails instead of hanging.
class BlockingDeadline {
public:
    explicit BlockingDeadline(unsigned seconds = 10);
    ~BlockingDeadline();
    BlockingDeadline(const BlockingDeadline&) = delete;
    BlockingDeadline& operator=(const BlockingDeadline&) = delete;

private:
    struct sigaction previous {};
};
