#include "logstore/Messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <sstream>
#include <system_error>

std::string quotedPath(const boost::filesystem::path& path) {
    std::ostringstream out;
    out << path;
    return out.str();
}

std::string reasonText(int err) { return std::generic_category().message(err); }

namespace {

// A line up to PIPE_BUF bytes goes out in one write, and a longer one still
// stays in order. A line that cannot be written (standard error closed, or a
// pipe without reader) is dropped.
void writeToStandardError(const char* data, std::size_t left) noexcept {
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

}  // namespace

void reportLine(const std::string& line) noexcept {
    std::string whole = line;
    whole += '\n';
    writeToStandardError(whole.data(), whole.size());
}

void reportUncaught(std::exception_ptr pending) noexcept {
    char line[512];
    int length = 0;
    try {
        std::rethrow_exception(pending);
    } catch (const std::exception& e) {
        length = std::snprintf(line, sizeof line, "Fatal error: %s\n", e.what());
    } catch (...) {
        length = std::snprintf(line, sizeof line, "Fatal error: unknown exception\n");
    }
    // A text too long for the buffer is cut, and still ends the line.
    if (length >= static_cast<int>(sizeof line)) {
        length = sizeof line;
        line[sizeof line - 1] = '\n';
    }
    if (length > 0) writeToStandardError(line, static_cast<std::size_t>(length));
}

void fatalLine(const std::string& line) noexcept {
    reportLine(line);
    std::terminate();
}
