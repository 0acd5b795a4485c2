#pragma once
// Compression of one finished file into one gzip member beside it.

#include <system_error>

#include <boost/filesystem/path.hpp>

namespace Lumo {

// Appended to the source name to form the output name.
extern const char* const kGzipExtension;

// Compresses `source` at best compression into source + kGzipExtension, which is
// stored into `output` before any file is touched. Returns success (value 0) once
// every byte reached the operating system, otherwise the errno of the failed
// open, read, write or flush (generic category; EIO when a write failure was
// absorbed by a stream synchronisation). Never removes either file.
std::error_code compressFile(const boost::filesystem::path& source, boost::filesystem::path& output) noexcept;

}  // namespace Lumo
