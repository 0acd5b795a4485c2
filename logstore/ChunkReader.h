#pragma once
// Splits standard input into the chunks that the writers store: at most 2047
// bytes each, ending after the first newline, at the 2047-byte limit or at the
// end of the input, as fgets with a 2048-byte buffer cuts them.
//
// It reads with read(2) itself rather than through stdio because a stop request
// must hand out every byte already read, and fgets throws away a partly read
// line when its read is interrupted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

class ChunkReader {
public:
    static constexpr std::size_t kMaxChunk = 2047;

    // Reads `inputFd`. Once `stopFd` (-1 for none) becomes readable, goes on
    // reading for `stopGrace` at most, then ends after what was read; a second
    // stop ends it at once, and so does `endFd` (-1 for none) becoming readable.
    // What is not read stays in the input.
    ChunkReader(int inputFd, int stopFd, std::chrono::milliseconds stopGrace = {}, int endFd = -1);

    // Main thread: sets the next chunk and returns true, or returns false at the
    // end of the input, after a stop, or on a read failure (see readError).
    // The chunk stays valid until the next call of next or take.
    bool next(const char*& data, std::size_t& length) noexcept;

    // As next, but only from bytes already read: false where next would read.
    bool take(const char*& data, std::size_t& length) noexcept;

    // The errno of a failed read, 0 if none.
    int readError() const noexcept { return error; }
    bool stopped() const noexcept { return stopRequested; }

private:
    // Moves the unread bytes to the front and reads more behind them; false at
    // the end, on a stop or a failure.
    bool fill() noexcept;
    // Waits until the input is readable (true) or the reading is over: a stop
    // ended it, or a failure (false, see error).
    bool awaitInput() noexcept;

    static constexpr std::size_t kBufferSize = 1024 * 1024;
    static constexpr std::size_t kPipeSize = 1024 * 1024;

    int inputFd;
    int stopFd;
    int endFd;
    std::int64_t stopGraceNanoseconds;
    std::int64_t stopDeadline = 0;  // monotonic nanoseconds, once stopRequested
    std::unique_ptr<char[]> buffer;
    std::size_t begin = 0;  // first byte not yet handed out
    std::size_t end = 0;    // one past the last byte read
    bool atEnd = false;     // nothing more will be read
    bool stopRequested = false;
    int error = 0;
};
