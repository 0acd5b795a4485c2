/*
 * Implements the test helpers: a temporary directory made with mkdtemp and removed recursively
 * when it goes out of scope, whole-file binary reads and writes, a strict single-member gzip
 * decoder, and a sorted directory listing. FileSizeLimit and BlockingDeadline save process-wide
 * settings in their constructors (the RLIMIT_FSIZE limit with the SIGXFSZ disposition, and the
 * SIGALRM action with an alarm) and restore them in their destructors. makeSocket leaves a bound
 * socket file behind on disk.
 */
#include "tests/support/TestSupport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the six X's in place, so the
    // pattern must be a writable buffer.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quill-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    boost::system::error_code ec;
    fs::remove_all(root, ec);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path.native(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.native());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path.native(), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Checked after the write, so both a failed open and a short write, such as one stopped by
    // FileSizeLimit, throw.
    if (!out) throw std::runtime_error("cannot write " + path.native());
}

std::string gunzip(const std::string& compressed) {
    z_stream stream{};
    // Adding 16 to MAX_WBITS makes inflate expect a gzip header and trailer rather than zlib or
    // raw deflate.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char buffer[65536];
    int rc = Z_OK;
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        // Truncated input ends with Z_BUF_ERROR once no progress is possible, so it throws instead
        // of looping.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&stream);
            throw std::runtime_error("not a valid gzip member");
        }
        out.append(buffer, sizeof buffer - stream.avail_out);
    } while (rc != Z_STREAM_END);
    // Only one member is accepted; a second concatenated member or trailing bytes is an error.
    const bool trailing = stream.avail_in != 0;
    inflateEnd(&stream);
    if (trailing) throw std::runtime_error("bytes after the gzip member");
    return out;
}

std::vector<std::string> listDir(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().native());
    // The directory_iterator order is unspecified, so sorting makes comparisons deterministic.
    std::sort(names.begin(), names.end());
    return names;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Ignoring SIGXFSZ turns an over-limit write into an EFBIG failure instead of killing the
    // process.
    previous = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered; the hard limit is kept so the destructor can raise it again.
    const rlimit limit{bytes, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
}

void makeSocket(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path whose length equals sizeof sun_path is rejected, because the terminating NUL copied
    // below would not fit.
    if (path.native().size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path.native());
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    if (bound != 0) throw std::runtime_error("cannot bind a socket at " + path.native());
}

namespace {

// Empty on purpose: catching SIGALRM makes it interrupt the blocked call instead of terminating
// the process.
void interrupt(int) {}

}  // namespace

BlockingDeadline::BlockingDeadline(unsigned seconds) {
    struct sigaction action {};
    action.sa_handler = interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked call returns EINTR
    ::sigaction(SIGALRM, &action, &previous);
    ::alarm(seconds);
}

// The alarm is cancelled before the old action returns, so a late SIGALRM cannot reach a default,
// terminating disposition.
BlockingDeadline::~BlockingDeadline() {
    ::alarm(0);
    ::sigaction(SIGALRM, &previous, nullptr);
}
