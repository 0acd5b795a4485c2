// Micro benchmarks of the per-chunk work of the writers: the timestamp refresh
// of the line prefix, the clock read under it, the stdio writes of one prefixed
// chunk, and the stdin chunk reader with and without its stop-signal poll.

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "logstore/ChunkReader.h"
#include "logstore/Clock.h"
#include "logstore/LinePrefix.h"

namespace {

// A prefix stream over a fixed buffer, built the way LinePrefix builds its own.
struct PrefixStream {
    char buffer[128];
    std::stringbuf buf{std::ios_base::in | std::ios_base::out};
    std::ostream stream{&buf};
    TimeMs last;

    PrefixStream() {
        buf.pubsetbuf(buffer, sizeof buffer);
        nowMs(last);
        writeLinePrefix(stream, last);
    }
};

void BM_NowMs(benchmark::State& state) {
    TimeMs now;
    for (auto _ : state) {
        nowMs(now);
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(BM_NowMs);

void BM_LinePrefixRefresh(benchmark::State& state) {
    LinePrefix prefix;
    for (auto _ : state) {
        prefix.refresh();
        benchmark::DoNotOptimize(prefix.data());
    }
}
BENCHMARK(BM_LinePrefixRefresh);

void BM_RefreshTimestamp(benchmark::State& state) {
    PrefixStream p;
    for (auto _ : state) {
        refreshTimestamp(p.last, p.stream);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RefreshTimestamp);

void BM_UpdateTimestamp_SameMs(benchmark::State& state) {
    PrefixStream p;
    const TimeMs now = p.last;
    for (auto _ : state) {
        updateTimestamp(p.last, now, p.stream);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_UpdateTimestamp_SameMs);

void BM_UpdateTimestamp_NewMs(benchmark::State& state) {
    PrefixStream p;
    TimeMs now = p.last;
    for (auto _ : state) {
        now.milliseconds = (now.milliseconds + 1) % 1000;
        updateTimestamp(p.last, now, p.stream);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_UpdateTimestamp_NewMs);

void BM_UpdateTimestamp_NewSecond(benchmark::State& state) {
    PrefixStream p;
    TimeMs now = p.last;
    for (auto _ : state) {
        ++now.seconds;
        updateTimestamp(p.last, now, p.stream);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_UpdateTimestamp_NewSecond);

// One stdio stream on /dev/null with a 64 KiB buffer of its own. (glibc's
// setvbuf ignores the size when given no buffer, as in setvbuf(f, nullptr,
// _IOFBF, n), and keeps st_blksize, 4 KiB here: see the LibraryBuffer form.)
struct NullStream {
    static constexpr std::size_t kBufferSize = 64 * 1024;
    FILE* file = std::fopen("/dev/null", "w");
    std::unique_ptr<char[]> buffer;
    explicit NullStream(bool ownBuffer = true) {
        if (ownBuffer) buffer.reset(new char[kBufferSize]);
        std::setvbuf(file, buffer.get(), _IOFBF, kBufferSize);
    }
    ~NullStream() { std::fclose(file); }
};

constexpr std::size_t kChunkLength = 200;

void BM_PrefixAndChunkWrite(benchmark::State& state) {
    NullStream out(state.range(0) != 0);
    LinePrefix prefix;
    const std::string chunk(kChunkLength - 1, 'x');
    const std::string line = chunk + '\n';
    for (auto _ : state) {
        ::fwrite_unlocked(prefix.data(), 1, prefix.size(), out.file);
        ::fwrite_unlocked(line.data(), 1, line.size(), out.file);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (prefix.size() + line.size())));
}
// own_buffer:1 is a 64 KiB buffer passed to setvbuf; own_buffer:0 is the call
// the log file makes, setvbuf(file, nullptr, _IOFBF, 64 KiB).
BENCHMARK(BM_PrefixAndChunkWrite)->ArgName("own_buffer")->Arg(1)->Arg(0);

// The same write with the refresh that precedes it in the writer's loop.
void BM_RefreshPrefixAndChunkWrite(benchmark::State& state) {
    NullStream out;
    LinePrefix prefix;
    const std::string line = std::string(kChunkLength - 1, 'x') + '\n';
    for (auto _ : state) {
        prefix.refresh();
        ::fwrite_unlocked(prefix.data(), 1, prefix.size(), out.file);
        ::fwrite_unlocked(line.data(), 1, line.size(), out.file);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (prefix.size() + line.size())));
}
BENCHMARK(BM_RefreshPrefixAndChunkWrite);

void BM_ChunkWrite(benchmark::State& state) {
    NullStream out;
    const std::string line = std::string(kChunkLength - 1, 'x') + '\n';
    for (auto _ : state) ::fwrite_unlocked(line.data(), 1, line.size(), out.file);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ChunkWrite);

// Reads an 8 MiB file of 200-byte lines to its end through ChunkReader; the
// argument selects whether a (never signalled) stop descriptor is polled.
void BM_ChunkReaderDrain(benchmark::State& state) {
    char path[] = "/tmp/quill_micro_bench_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("mkstemp failed");
        return;
    }
    ::unlink(path);
    const std::string line = std::string(kChunkLength - 1, 'x') + '\n';
    std::string block;
    for (int i = 0; i < 1024; ++i) block += line;
    const std::size_t totalBytes = 8 * 1024 * 1024;
    std::size_t written = 0;
    while (written + block.size() <= totalBytes) {
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            state.SkipWithError("write failed");
            ::close(fd);
            return;
        }
        written += block.size();
    }
    const int stopFd = state.range(0) ? ::eventfd(0, EFD_CLOEXEC) : -1;
    std::size_t chunks = 0;
    for (auto _ : state) {
        ::lseek(fd, 0, SEEK_SET);
        ChunkReader reader(fd, stopFd);
        const char* data = nullptr;
        std::size_t length = 0;
        while (reader.next(data, length)) {
            benchmark::DoNotOptimize(data);
            ++chunks;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
    state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
    if (stopFd >= 0) ::close(stopFd);
    ::close(fd);
}
BENCHMARK(BM_ChunkReaderDrain)->ArgName("poll")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
