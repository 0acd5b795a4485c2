#include "logstore/ChunkReader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logstore/Clock.h"

namespace {

// The stop descriptor is a signalfd, whose reads return one record of this
// size per signal, or a pipe in tests; either way the pending stop is consumed.
void consumeStop(int stopFd) noexcept {
    char record[128];
    while (::read(stopFd, record, sizeof record) < 0 && errno == EINTR) {
    }
}

}  // namespace

ChunkReader::ChunkReader(int inputFd, int stopFd, std::chrono::milliseconds stopGrace, int endFd)
    : inputFd(inputFd),
      stopFd(stopFd),
      endFd(endFd),
      stopGraceNanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(stopGrace).count()),
      buffer(new char[kBufferSize]) {
    // A larger pipe lets the writer on the other end run ahead instead of
    // waiting for every 64 KiB; where the input is no pipe, or the system's
    // limit is lower, this fails and nothing changes.
    ::fcntl(inputFd, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
}

bool ChunkReader::next(const char*& data, std::size_t& length) noexcept {
    while (!take(data, length))
        if (atEnd || !fill()) return false;
    return true;
}

bool ChunkReader::take(const char*& data, std::size_t& length) noexcept {
    const std::size_t available = end - begin;
    const char* start = buffer.get() + begin;
    const std::size_t window = available < kMaxChunk ? available : kMaxChunk;
    const void* newline = std::memchr(start, '\n', window);
    if (!newline && available < kMaxChunk && !(atEnd && available > 0)) return false;
    length = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1 : window;
    data = start;
    begin += length;
    return true;
}

bool ChunkReader::fill() noexcept {
    if (begin > 0) {
        std::memmove(buffer.get(), buffer.get() + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    for (;;) {
        if (!awaitInput()) {
            // What is still buffered goes out as at the end of the input.
            if (error != 0) return false;
            atEnd = true;
            return true;
        }
        const ssize_t n = ::read(inputFd, buffer.get() + end, kBufferSize - end);
        if (n > 0) {
            end += static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            atEnd = true;
            return true;
        }
        if (errno == EINTR) continue;
        error = errno;
        return false;
    }
}

bool ChunkReader::awaitInput() noexcept {
    if (stopFd < 0 && endFd < 0) return true;
    for (;;) {
        int timeoutMs = -1;
        if (stopRequested) {
            const std::int64_t left = stopDeadline - monotonicNanoseconds();
            if (left <= 0) return false;
            timeoutMs = static_cast<int>((left + 999'999) / 1'000'000);
        }
        // poll passes over a negative descriptor.
        pollfd watched[3] = {{stopFd, POLLIN, 0}, {endFd, POLLIN, 0}, {inputFd, POLLIN, 0}};
        const int ready = ::poll(watched, 3, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        if (watched[1].revents & POLLIN) return false;
        if (watched[0].revents & POLLIN) {
            consumeStop(stopFd);
            if (stopRequested) return false;
            stopRequested = true;
            stopDeadline = monotonicNanoseconds() + stopGraceNanoseconds;
            continue;
        }
        if (ready > 0) return true;
    }
}
