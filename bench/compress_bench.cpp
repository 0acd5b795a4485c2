// Times one compression of a file and prints the result as one JSON line:
//   quill_compress_bench compressfile SOURCE         Lumo::compressFile -> SOURCE.gz, then syncDirectory
//   quill_compress_bench zlib SOURCE OUTPUT          direct zlib deflate -> OUTPUT
// The direct form uses the parameters of the production path (level 9, raw
// window 15, memLevel 8, default strategy) with 256 KiB buffers and writes one
// complete gzip member, so the two differ only in the plumbing around deflate.
// run_bench.py runs the forms interleaved and takes the median.

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <zlib.h>

#include "lumo/CompressFile.h"

namespace {

constexpr std::size_t kDirectBufferSize = 256 * 1024;

double clockSeconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long long fileSize(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return -1;
    std::fseek(f, 0, SEEK_END);
    const long long size = std::ftell(f);
    std::fclose(f);
    return size;
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

void putLittleEndian32(unsigned char* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Returns an error text, empty on success.
std::string deflateDirect(const char* sourcePath, const char* outputPath) {
    File source(std::fopen(sourcePath, "rb"), &std::fclose);
    if (!source) return std::string("cannot open source: ") + std::strerror(errno);
    File output(std::fopen(outputPath, "wb"), &std::fclose);
    if (!output) return std::string("cannot open output: ") + std::strerror(errno);

    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "deflateInit2 failed";
    std::vector<unsigned char> in(kDirectBufferSize);
    std::vector<unsigned char> out(kDirectBufferSize);

    static const unsigned char kHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xff};
    if (std::fwrite(kHeader, 1, sizeof kHeader, output.get()) != sizeof kHeader) return "write failed";

    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint32_t inputSize = 0;  // ISIZE: the input length modulo 2^32
    int flush = Z_NO_FLUSH;
    do {
        const std::size_t got = std::fread(in.data(), 1, in.size(), source.get());
        if (std::ferror(source.get())) {
            deflateEnd(&stream);
            return "read failed";
        }
        crc = crc32(crc, in.data(), static_cast<uInt>(got));
        inputSize += static_cast<std::uint32_t>(got);
        flush = std::feof(source.get()) ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = in.data();
        stream.avail_in = static_cast<uInt>(got);
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            deflate(&stream, flush);
            const std::size_t produced = out.size() - stream.avail_out;
            if (std::fwrite(out.data(), 1, produced, output.get()) != produced) {
                deflateEnd(&stream);
                return "write failed";
            }
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&stream);

    unsigned char trailer[8];
    putLittleEndian32(trailer, static_cast<std::uint32_t>(crc));
    putLittleEndian32(trailer + 4, inputSize);
    if (std::fwrite(trailer, 1, sizeof trailer, output.get()) != sizeof trailer) return "write failed";
    if (std::fflush(output.get()) != 0) return "flush failed";
    return {};
}

int usage() {
    std::fputs("usage: quill_compress_bench compressfile SOURCE\n"
               "       quill_compress_bench zlib SOURCE OUTPUT\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string method = argv[1];
    const char* source = argv[2];
    std::string outputPath;
    std::string error;

    const double wallStart = clockSeconds(CLOCK_MONOTONIC);
    const double cpuStart = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
    if (method == "compressfile" && argc == 3) {
        boost::filesystem::path output;
        // As the archive queue does it: the rename is made durable too.
        std::error_code ec = Lumo::compressFile(boost::filesystem::path(source), output);
        if (!ec) ec = Lumo::syncDirectory(output);
        if (ec) error = "compressFile failed: " + ec.message();
        outputPath = output.native();
    } else if (method == "zlib" && argc == 4) {
        outputPath = argv[3];
        error = deflateDirect(source, argv[3]);
    } else {
        return usage();
    }
    const double cpu = clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
    const double wall = clockSeconds(CLOCK_MONOTONIC) - wallStart;

    if (!error.empty()) {
        std::fprintf(stderr, "quill_compress_bench: %s\n", error.c_str());
        return 1;
    }
    std::printf("{\"method\": \"%s\", \"seconds\": %.6f, \"cpu_seconds\": %.6f, \"input_bytes\": %lld, "
                "\"output_bytes\": %lld}\n",
                method.c_str(), wall, cpu, fileSize(source), fileSize(outputPath.c_str()));
    return 0;
}
