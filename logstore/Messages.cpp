#include "logstore/Messages.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <sstream>
#include <system_error>

std::string quotedPath(const boost::filesystem::path& path) {
    std::ostringstream out;
    out << path;
    return out.str();
}

std::string reasonText(int err) { return std::generic_category().message(err); }

void reportLine(const std::string& line) noexcept {
    std::string whole = line;
    whole += '\n';
    const char* data = whole.data();
    std::size_t left = whole.size();
    // Standard error is unbuffered; a line up to PIPE_BUF bytes goes out in one
    // write, and a longer one still stays in order.
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

void fatalLine(const std::string& line) noexcept {
    reportLine(line);
    std::terminate();
}
