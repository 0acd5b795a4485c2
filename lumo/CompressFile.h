#pragma once
// Compression of one finished file into one gzip member beside it.

#include <system_error>

#include <boost/filesystem/path.hpp>

namespace Lumo {

// Appended to the source name to form the output name.
extern const char* const kGzipExtension;

// The name under which a file is written before it is renamed onto `path`:
// beside it, between kTemporaryPrefix and kTemporarySuffix ("d/x.gz" -> "d/.x.gz.tmp").
extern const char* const kTemporaryPrefix;
extern const char* const kTemporarySuffix;
boost::filesystem::path temporaryPath(const boost::filesystem::path& path);

// Compresses `source` at best compression into source + kGzipExtension, which is
// stored into `output` before any file is touched. The source must be a regular
// file, opened without blocking. The member is written to temporaryPath(output),
// created exclusively with at most the source's permission bits (only the
// owner's when the source is reached through a symbolic link: the link's target
// may be protected by its directories alone), synced, and renamed onto
// `output`. Returns the errno of the failed step (generic category; EIO when a
// write failure was absorbed by a stream synchronisation); a failure removes the
// temporary and leaves `output` as it was. Never touches the source. The new
// name is durable only after syncDirectory(output).
std::error_code compressFile(const boost::filesystem::path& source, boost::filesystem::path& output) noexcept;

// Syncs the directory that holds `file`, so that a rename onto it survives a
// crash. Returns the errno of the failed open or fsync.
std::error_code syncDirectory(const boost::filesystem::path& file) noexcept;

}  // namespace Lumo
