#include "lumo/CompressFile.h"

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_streambuf.hpp>
#include <boost/iostreams/stream.hpp>

#include "lumo/FileDevices.h"

namespace Lumo {

const char* const kGzipExtension = ".gz";

namespace {

constexpr std::streamsize kBufferSize = 4096;
constexpr std::streamsize kPutbackSize = 4;
constexpr std::streamsize kFilterBufferSize = 128;

}  // namespace

std::error_code compressFile(const boost::filesystem::path& source, boost::filesystem::path& output) noexcept {
    namespace io = boost::iostreams;

    output = source.native() + kGzipExtension;

    FileSource input;
    if (const std::error_code ec = input.open(source.c_str())) return ec;
    FileSink sink;
    if (const std::error_code ec = sink.open(output.c_str())) return ec;

    io::stream<Source<FileSource>> inputStream(Source<FileSource>(&input), kBufferSize, kPutbackSize);
    io::stream<Sink<FileSink>> outputStream(Sink<FileSink>(&sink), kBufferSize);

    io::filtering_streambuf<io::output> chain;
    chain.push(io::basic_gzip_compressor<>(io::gzip_params(io::gzip::best_compression), kBufferSize),
               kFilterBufferSize);
    chain.push(outputStream, kBufferSize);

    try {
        // copy() closes both ends, also when a read or write throws, so the
        // member is completed as far as the output still takes data.
        io::copy(inputStream, chain, kBufferSize);
    } catch (const std::system_error& e) {
        return e.code();
    }
    return sink.flush();
}

}  // namespace Lumo
