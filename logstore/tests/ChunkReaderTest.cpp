/*
 * Checks ChunkReader through pipes and a regular file. It hands out input in chunks cut after each
 * newline or after 2047 bytes, as fgets with a 2048-byte buffer does, and ends on end of input, a
 * read error, a stop or an end request. Pipe input is written by another thread in pieces of
 * varied sizes, so lines straddle read boundaries, and the chunks are compared with fgets on the
 * same text. Stop and end requests are single bytes written into pipes passed as the stop and end
 * descriptors. The grace given to the constructor decides how long reading goes on after a stop.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logstore/ChunkReader.h"
#include "tests/support/TestSupport.h"

namespace {

// Writes in pieces of at most piece bytes, so the reader sees short reads. ASSERT_GT returns only
// from this helper.
void writeAll(int fd, const std::string& data, std::size_t piece) {
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t length = std::min(piece, data.size() - done);
        const ssize_t n = ::write(fd, data.data() + done, length);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    // closeWriteEnd marks the end as closed, so the destructor never closes the same descriptor
    // twice.
    ~Pipe() {
        closeWriteEnd();
        ::close(readEnd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // Closing the write end early is how tests send end of input while the reader still runs.
    void closeWriteEnd() {
        if (writeEnd >= 0) ::close(writeEnd);
        writeEnd = -1;
    }

    int readEnd = -1;
    int writeEnd = -1;
};

std::vector<std::string> readChunks(ChunkReader& reader) {
    std::vector<std::string> chunks;
    const char* data = nullptr;
    std::size_t length = 0;
    while (reader.next(data, length)) chunks.emplace_back(data, length);
    return chunks;
}

// The chunks of `input` written into a pipe `piece` bytes at a time by another
// thread and closed.
std::vector<std::string> chunksThroughPipe(const std::string& input, std::size_t piece, int stopFd = -1) {
    Pipe pipe;
    std::thread writer([&] {
        writeAll(pipe.writeEnd, input, piece);
        pipe.closeWriteEnd();
    });
    // The reader starts while the writer thread may still be writing, so its reads return whatever
    // has arrived so far.
    ChunkReader reader(pipe.readEnd, stopFd);
    std::vector<std::string> chunks = readChunks(reader);
    writer.join();
    EXPECT_EQ(reader.readError(), 0);
    EXPECT_FALSE(reader.stopped());
    return chunks;
}

// What fgets with a 2048-byte buffer gives for text without NUL bytes.
std::vector<std::string> fgetsChunks(std::string input) {
    std::vector<std::string> chunks;
    // Empty input gives no chunks without opening a stream.
    if (input.empty()) return chunks;
    FILE* file = ::fmemopen(input.data(), input.size(), "r");
    char line[2048];
    while (std::fgets(line, sizeof line, file)) chunks.emplace_back(line);
    std::fclose(file);
    return chunks;
}

std::string lines(std::uint32_t seed, std::size_t total) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> length(0, 6000);
    // Every third line takes one of these edge lengths. Example: 2046 bytes plus newline fit one
    // chunk, while 2047 plus newline split into 2047 bytes and "\n".
    const int edges[] = {0, 1, 2045, 2046, 2047, 2048, 4093, 4094, 4095};
    std::string text;
    for (std::size_t i = 0; text.size() < total; ++i) {
        const int n = i % 3 == 0 ? edges[(i / 3) % (sizeof edges / sizeof edges[0])] : length(random);
        // Letters shift with line and position, so a cut in the wrong place changes the content.
        for (int k = 0; k < n; ++k) text += static_cast<char>('a' + (i + static_cast<std::size_t>(k)) % 26);
        text += '\n';
    }
    return text;
}

class ChunkReaderTest : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(ChunkReaderTest, InputIsCutAfterEachNewlineAndAt2047Bytes) {
    const std::string a2047(2047, 'a');
    const std::string b5000(5000, 'b');
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> chunks;
    } cases[] = {
        {"empty input", "", {}},
        {"one line", "a\n", {"a\n"}},
        {"empty lines", "\n\n", {"\n", "\n"}},
        {"two lines", "ab\ncd\n", {"ab\n", "cd\n"}},
        {"last line without newline", "ab\ncd", {"ab\n", "cd"}},
        {"no newline at all", "abc", {"abc"}},
        {"2046 bytes and a newline", std::string(2046, 'a') + "\n", {std::string(2046, 'a') + "\n"}},
        {"2047 bytes and a newline", a2047 + "\n", {a2047, "\n"}},
        {"2047 bytes without newline", a2047, {a2047}},
        {"2048 bytes without newline", a2047 + "a", {a2047, "a"}},
        {"5000-byte line", b5000 + "\n", {b5000.substr(0, 2047), b5000.substr(0, 2047), std::string(906, 'b') + "\n"}},
        {"NUL bytes", std::string("a\0b\n\0\n", 6), {std::string("a\0b\n", 4), std::string("\0\n", 2)}},
        {"carriage return", "a\r\nb\r", {"a\r\n", "b\r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Pieces of 1, 3 and 65536 bytes give the reader reads of very different sizes.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(chunksThroughPipe(c.input, piece), c.chunks);
            if (c.input.find('\0') == std::string::npos) {
                EXPECT_EQ(fgetsChunks(c.input), c.chunks);
            }
        }
    }
}

TEST_F(ChunkReaderTest, LinesAcrossTheReadBufferComeOutAsFgetsCutsThem) {
    const std::string input = lines(1, 1u << 20);
    const std::vector<std::string> expected = fgetsChunks(input);

    EXPECT_EQ(chunksThroughPipe(input, 65536), expected);
    EXPECT_EQ(chunksThroughPipe(input, 4999), expected);

    // A regular file fills the whole buffer with each read.
    writeFile(dir / "input", input);
    const int fd = ::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ChunkReader reader(fd, -1);
    const std::vector<std::string> chunks = readChunks(reader);
    ::close(fd);
    EXPECT_EQ(reader.readError(), 0);
    EXPECT_EQ(chunks, expected);
    // Joining the chunks restores the input byte for byte, so no byte is lost or added at any cut.
    std::string joined;
    for (const auto& chunk : chunks) joined += chunk;
    EXPECT_EQ(joined, input);
}

TEST_F(ChunkReaderTest, AStopFdThatStaysQuietChangesNothing) {
    Pipe stop;
    const std::string input = lines(2, 300000);
    // A stop descriptor that never receives data does not end or change the reading.
    EXPECT_EQ(chunksThroughPipe(input, 7000, stop.readEnd), fgetsChunks(input));
}

TEST_F(ChunkReaderTest, AFailedReadEndsTheInputWithItsErrno) {
    Pipe pipe;
    const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    const struct {
        const char* name;
        int fd;
        int error;
    } cases[] = {
        {"directory", directory, EISDIR},
        {"write-only descriptor", pipe.writeEnd, EBADF},
        {"closed descriptor", 1000000, EBADF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkReader reader(c.fd, -1);
        const char* data = nullptr;
        std::size_t length = 0;
        // The first call already fails and hands out nothing. readError holds the errno, and
        // stopped stays false.
        EXPECT_FALSE(reader.next(data, length));
        EXPECT_EQ(reader.readError(), c.error);
        EXPECT_FALSE(reader.stopped());
    }
    ::close(directory);
}

TEST_F(ChunkReaderTest, AStopHandsOutWhatWasReadIncludingAPartialLine) {
    Pipe input;
    Pipe stop;
    // Constructed without a grace, the reader ends after a stop once it has handed out what it
    // read.
    ChunkReader reader(input.readEnd, stop.readEnd);
    // One three-byte write: the first chunk is cut at "x\n", and "y" stays as a partial line.
    writeAll(input.writeEnd, "x\ny", 3);

    const char* data = nullptr;
    std::size_t length = 0;
    ASSERT_TRUE(reader.next(data, length));
    EXPECT_EQ(std::string(data, length), "x\n");

    writeAll(stop.writeEnd, "s", 1);
    ASSERT_TRUE(reader.next(data, length));
    EXPECT_EQ(std::string(data, length), "y");
    EXPECT_FALSE(reader.next(data, length));
    EXPECT_TRUE(reader.stopped());
    EXPECT_EQ(reader.readError(), 0);
    // After the end, next keeps returning false.
    EXPECT_FALSE(reader.next(data, length));
}

TEST_F(ChunkReaderTest, AStopEndsAReaderThatWaitsForInput) {
    Pipe input;
    Pipe stop;
    ChunkReader reader(input.readEnd, stop.readEnd);
    // The stop arrives while next waits on an empty pipe, and the reader ends without any chunk.
    std::thread stopper([&] { writeAll(stop.writeEnd, "s", 1); });

    EXPECT_EQ(readChunks(reader), std::vector<std::string>{});
    stopper.join();
    EXPECT_TRUE(reader.stopped());
    EXPECT_EQ(reader.readError(), 0);
}

// A stop with a grace goes on reading: a writer still writing its last lines
// into the pipe loses none of them, and its end of input ends the reader.
TEST_F(ChunkReaderTest, DuringTheGraceTheInputIsReadToItsEnd) {
    Pipe input;
    Pipe stop;
    // With an hour of grace, only end of input can end this reader within the test.
    ChunkReader reader(input.readEnd, stop.readEnd, std::chrono::hours(1));
    writeAll(stop.writeEnd, "s", 1);
    std::thread writer([&] {
        writeAll(input.writeEnd, "after\nthe stop", 4);
        input.closeWriteEnd();
    });
    EXPECT_EQ(readChunks(reader), (std::vector<std::string>{"after\n", "the stop"}));
    writer.join();
    EXPECT_TRUE(reader.stopped());
    EXPECT_EQ(reader.readError(), 0);
}

TEST_F(ChunkReaderTest, AnIdlePipeEndsTheReaderWhenTheGraceRunsOut) {
    Pipe input;
    Pipe stop;
    // The write end stays open, so the reader ends only when 50 ms pass without input. The partial
    // line "half" still goes out.
    ChunkReader reader(input.readEnd, stop.readEnd, std::chrono::milliseconds(50));
    writeAll(input.writeEnd, "read\nhalf", 9);
    writeAll(stop.writeEnd, "s", 1);
    EXPECT_EQ(readChunks(reader), (std::vector<std::string>{"read\n", "half"}));
    EXPECT_EQ(reader.readError(), 0);
}

// A second stop ends the grace at once; what it did not read stays in the pipe.
TEST_F(ChunkReaderTest, ASecondStopEndsTheGraceAndLeavesTheRestInThePipe) {
    Pipe input;
    Pipe stop;
    ChunkReader reader(input.readEnd, stop.readEnd, std::chrono::hours(1));
    writeAll(stop.writeEnd, "s", 1);
    writeAll(input.writeEnd, "x\n", 2);
    const char* data = nullptr;
    std::size_t length = 0;
    ASSERT_TRUE(reader.next(data, length));
    EXPECT_EQ(std::string(data, length), "x\n");

    // The second stop and the new input are both pending at the next call. The stop wins, and
    // "left\n" is never read.
    writeAll(stop.writeEnd, "s", 1);
    writeAll(input.writeEnd, "left\n", 5);
    EXPECT_FALSE(reader.next(data, length));
    EXPECT_EQ(reader.readError(), 0);
    input.closeWriteEnd();
    char rest[16];
    // Reading the pipe directly shows that "left\n" is still in it.
    EXPECT_EQ(std::string(rest, static_cast<std::size_t>(::read(input.readEnd, rest, sizeof rest))), "left\n");
}

// The end descriptor stops the reading at once, with or without a stop
// descriptor beside it: what was read goes out, a partial line included, and
// the rest stays in the pipe.
TEST_F(ChunkReaderTest, AnEndRequestHandsOutWhatWasReadAndReadsNoMore) {
    for (const bool withStopFd : {false, true}) {
        SCOPED_TRACE(withStopFd ? "with a stop descriptor" : "without a stop descriptor");
        Pipe input;
        Pipe stop;
        Pipe end;
        // The fourth argument is the end descriptor. The stop descriptor is -1 in one run, to show
        // that the end works alone.
        ChunkReader reader(input.readEnd, withStopFd ? stop.readEnd : -1, std::chrono::hours(1), end.readEnd);
        writeAll(input.writeEnd, "x\ny", 3);
        const char* data = nullptr;
        std::size_t length = 0;
        ASSERT_TRUE(reader.next(data, length));
        EXPECT_EQ(std::string(data, length), "x\n");

        writeAll(end.writeEnd, "e", 1);
        writeAll(input.writeEnd, "left\n", 5);
        ASSERT_TRUE(reader.next(data, length));
        EXPECT_EQ(std::string(data, length), "y");
        EXPECT_FALSE(reader.next(data, length));
        // An end request is no stop, so stopped stays false.
        EXPECT_FALSE(reader.stopped());
        EXPECT_EQ(reader.readError(), 0);
        input.closeWriteEnd();
        char rest[16];
        EXPECT_EQ(std::string(rest, static_cast<std::size_t>(::read(input.readEnd, rest, sizeof rest))), "left\n");
    }
}

}  // namespace
