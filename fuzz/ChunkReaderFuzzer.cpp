// Any input read through ChunkReader comes back whole and cut as the writers
// store it: chunks of 1..2047 bytes, each ending at its first newline, at the
// limit or at the end. The first input byte picks the pieces in which the input
// reaches the pipe, so the reader also meets short reads.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "logstore/ChunkReader.h"

namespace {

[[noreturn]] void fail(const char* what, std::size_t offset) {
    std::fprintf(stderr, "ChunkReader: %s at input offset %zu\n", what, offset);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + static_cast<std::size_t>(data[0]) * 37;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    std::thread writer([&] {
        for (std::size_t pos = 0; pos < input.size();) {
            const std::size_t n = std::min(piece, input.size() - pos);
            const ssize_t w = ::write(fds[1], input.data() + pos, n);
            if (w <= 0) std::abort();
            pos += static_cast<std::size_t>(w);
        }
        ::close(fds[1]);
    });

    ChunkReader reader(fds[0], -1);
    const char* chunk = nullptr;
    std::size_t length = 0;
    std::size_t pos = 0;
    while (reader.next(chunk, length)) {
        if (length == 0 || length > ChunkReader::kMaxChunk) fail("chunk length out of range", pos);
        if (pos + length > input.size() || std::memcmp(chunk, input.data() + pos, length) != 0)
            fail("chunk differs from the input", pos);
        const void* newline = std::memchr(chunk, '\n', length);
        if (newline && static_cast<const char*>(newline) != chunk + length - 1) fail("chunk goes past a newline", pos);
        pos += length;
        if (!newline && length < ChunkReader::kMaxChunk && pos != input.size()) fail("short chunk before the end", pos);
    }
    writer.join();
    ::close(fds[0]);
    if (reader.readError() != 0) fail("read error", pos);
    if (pos != input.size()) fail("input not fully handed out", pos);
    return 0;
}
