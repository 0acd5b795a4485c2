#include "lumo/CompressFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_streambuf.hpp>
#include <boost/iostreams/stream.hpp>

#include "lumo/FileDevices.h"

namespace Lumo {

const char* const kGzipExtension = ".gz";
const char* const kTemporaryPrefix = ".";
const char* const kTemporarySuffix = ".tmp";

namespace {

constexpr std::streamsize kBufferSize = 4096;
constexpr std::streamsize kPutbackSize = 4;
constexpr std::streamsize kFilterBufferSize = 128;

std::error_code generic(int err) noexcept { return {err, std::generic_category()}; }

// Streams the whole source through the gzip compressor into the sink; the
// pipeline is gone when this returns, so nothing of it writes afterwards.
std::error_code writeMember(FileSource& input, FileSink& sink) {
    namespace io = boost::iostreams;

    io::stream<Source<FileSource>> inputStream(Source<FileSource>(&input), kBufferSize, kPutbackSize);
    io::stream<Sink<FileSink>> outputStream(Sink<FileSink>(&sink), kBufferSize);

    io::filtering_streambuf<io::output> chain;
    chain.push(io::basic_gzip_compressor<>(io::gzip_params(io::gzip::best_compression), kBufferSize),
               kFilterBufferSize);
    chain.push(outputStream, kBufferSize);

    try {
        // copy() closes both ends, also when a read or write throws.
        io::copy(inputStream, chain, kBufferSize);
    } catch (const std::system_error& e) {
        return e.code();
    }
    return {0, std::system_category()};
}

}  // namespace

boost::filesystem::path temporaryPath(const boost::filesystem::path& path) {
    return path.parent_path() / (kTemporaryPrefix + path.filename().native() + kTemporarySuffix);
}

std::error_code compressFile(const boost::filesystem::path& source, boost::filesystem::path& output) noexcept {
    output = source.native() + kGzipExtension;
    const boost::filesystem::path temporary = temporaryPath(output);

    FileSource input;
    if (const std::error_code ec = input.open(source.c_str())) return ec;
    // No wider than the source: a compressed copy must not disclose what the
    // source keeps from other users.
    mode_t permissions = 0;  // none for anyone when the source cannot tell
    gid_t group = 0;
    input.access(permissions, group);
    if (input.throughLink()) permissions &= 0700;
    FileSink sink;
    if (const std::error_code ec = sink.create(temporary.c_str(), permissions, group)) return ec;

    std::error_code result = writeMember(input, sink);
    if (!result) result = sink.sync();
    if (!result) result = sink.close();
    if (!result && ::rename(temporary.c_str(), output.c_str()) != 0) result = generic(errno);
    if (result) ::unlink(temporary.c_str());
    return result;
}

std::error_code syncDirectory(const boost::filesystem::path& file) noexcept {
    const boost::filesystem::path parent = file.parent_path();
    const int directory = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return generic(errno);
    const int synced = ::fsync(directory);
    const int err = errno;
    ::close(directory);
    return synced == 0 ? std::error_code(0, std::system_category()) : generic(err);
}

}  // namespace Lumo
