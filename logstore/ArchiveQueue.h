#pragma once
// The finished log files of one directory: the start-up scan that finds an
// earlier run's files, and the queue that compresses each finished file and
// deletes the oldest beyond a bound.

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <boost/utility/string_view.hpp>

// Marks a compressed file; the same text as Lumo::kGzipExtension.
constexpr boost::string_view kGzipSuffix{".gz", 3};

using LogFileList = std::vector<std::pair<std::uint64_t, boost::filesystem::path>>;

// Whether `path` names a compressed file: its text ends with kGzipSuffix.
bool isCompressedName(const boost::filesystem::path& path) noexcept;

// Lists the regular files (links followed) of `directory` named prefix, an
// integer, suffix, optionally followed by one ".gz", sorted by number, then path:
//   envoy-7.log -> 7    envoy+7.log -> 7     envoy07.log -> 7   envoy-7.log.gz -> 7
//   envoy.log   -> no   envoy--7.log -> no   envoy-7.LOG -> no  envoy-7.log.gz.gz -> no
// The number is the magnitude of the integer. Only such names have their type
// asked: one whose type cannot be found out is reported in a line and skipped,
// and nothing else in the directory is looked at. A failure to open or read the
// directory is left in `ec`. Called once, on the main thread, at start-up.
LogFileList listLogFiles(boost::string_view directory, boost::string_view prefix, boost::system::error_code& ec,
                         boost::string_view suffix) noexcept;

// Removes the temporaries that a compression of one of these files leaves when
// the process ends in the middle of it (".envoy-7.log.gz.tmp"); a failure is
// reported in a line. Main thread, at start-up, with the directory locked.
void removeCompressionLeftovers(const boost::filesystem::path& directory, boost::string_view prefix,
                                boost::string_view suffix) noexcept;

// Runs on archiveThread only, one job at a time, without a lock.
class ArchiveQueue {
public:
    explicit ArchiveQueue(std::uint32_t keep) : keep(keep) {}

    // Queues an already compressed path (unless it equals the newest entry), or
    // compresses the file and queues the result; a failed compression is
    // reported and the uncompressed file queued. `newerWaiting` is the number of
    // newer uncompressed files whose jobs wait behind this one: at keep or more,
    // pruning would delete this file soon anyway, so it is deleted uncompressed.
    void add(const boost::filesystem::path& path, std::uint64_t newerWaiting) noexcept;
    // Appends `path`, then deletes and drops the oldest entry if more than keep remain.
    void push(const boost::filesystem::path& path) noexcept;
    // Deletes one file; a failure is reported, a missing file is none.
    void removeFile(const boost::filesystem::path& path) noexcept;

    std::deque<boost::filesystem::path> files;  // oldest first; archiveThread only
    const std::uint32_t keep;                   // entries left after a push, at least 1
};
