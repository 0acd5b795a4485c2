#include "logstore/ArchiveQueue.h"

#include <algorithm>

#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast/try_lexical_convert.hpp>

#include "logstore/Messages.h"
#include "lumo/CompressFile.h"

namespace fs = boost::filesystem;

namespace {

// The number in `name` if it is prefix, an integer and suffix, after one
// trailing ".gz" is dropped.
bool matchLogFileName(boost::string_view name, boost::string_view prefix, boost::string_view suffix,
                      std::uint64_t& number) {
    if (name.ends_with(kGzipSuffix)) name.remove_suffix(kGzipSuffix.size());
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const boost::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    std::int64_t value = 0;
    if (!boost::conversion::try_lexical_convert(middle.data(), middle.size(), value)) return false;
    // The magnitude without overflow: -(INT64_MIN) does not fit a signed value.
    number = value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return true;
}

// Whether `name` is the compression temporary of one of the listed names.
bool isCompressionLeftover(boost::string_view name, boost::string_view prefix, boost::string_view suffix) {
    const boost::string_view hidden(Lumo::kTemporaryPrefix);
    const boost::string_view temporary(Lumo::kTemporarySuffix);
    if (!name.starts_with(hidden) || !name.ends_with(temporary)) return false;
    name.remove_prefix(hidden.size());
    name.remove_suffix(temporary.size());
    std::uint64_t number = 0;
    return name.ends_with(kGzipSuffix) && matchLogFileName(name, prefix, suffix, number);
}

// Deletes one file; a failure is reported, a missing file is none.
void removeReported(const fs::path& path) noexcept {
    boost::system::error_code ec;
    fs::remove(path, ec);
    if (ec) reportLine("Cannot remove file: `" + path.native() + "`: " + ec.message());
}

}  // namespace

bool isCompressedName(const fs::path& path) noexcept {
    return boost::string_view(path.native()).ends_with(kGzipSuffix);
}

LogFileList listLogFiles(boost::string_view directory, boost::string_view prefix, boost::system::error_code& ec,
                         boost::string_view suffix) noexcept {
    LogFileList list;
    fs::directory_iterator it(fs::path(directory.begin(), directory.end()), ec);
    if (ec) return list;
    for (; it != fs::directory_iterator() && !ec; it.increment(ec)) {
        const fs::path& path = it->path();
        std::uint64_t number = 0;
        if (!matchLogFileName(path.filename().native(), prefix, suffix, number)) continue;
        // Links are followed: a leftover may be a link to the file. A missing
        // target is no error; any other failure (a link loop) skips the entry.
        boost::system::error_code typeError;
        const fs::file_type type = fs::status(path, typeError).type();
        if (type == fs::status_error)
            reportLine("Cannot examine file: `" + path.native() + "`: " + typeError.message());
        if (type == fs::regular_file) list.emplace_back(number, path);
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

void removeCompressionLeftovers(const fs::path& directory, boost::string_view prefix,
                                boost::string_view suffix) noexcept {
    boost::system::error_code ec;
    for (fs::directory_iterator it(directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!isCompressionLeftover(it->path().filename().native(), prefix, suffix)) continue;
        removeReported(it->path());
    }
}

void ArchiveQueue::add(const fs::path& path, std::uint64_t newerWaiting) noexcept {
    if (isCompressedName(path)) {
        if (files.empty() || files.back().compare(path) != 0) push(path);
        return;
    }
    // The newest keep files of the run are always compressed and queued, and
    // they would prune this one after its compression: deleting it now leaves
    // the same files and spares the work and the disk.
    if (newerWaiting >= keep) {
        removeFile(path);
        return;
    }
    fs::path output;
    if (const std::error_code ec = Lumo::compressFile(path, output)) {
        // The compression removed its own temporary; an earlier run's complete
        // .gz at the output name stays.
        reportLine("Cannot compress file: `" + path.native() + "`: " + ec.message());
        push(path);
    } else {
        // The member is complete under its name: whatever the sync says, the
        // source goes and the .gz is queued.
        if (const std::error_code ec = Lumo::syncDirectory(output))
            reportLine("Cannot sync directory: `" + output.parent_path().native() + "`: " + ec.message());
        push(output);
        removeFile(path);
    }
}

void ArchiveQueue::push(const fs::path& path) noexcept {
    files.push_back(path);
    if (files.size() > std::size_t{keep}) {
        removeFile(files.front());
        files.pop_front();
    }
}

void ArchiveQueue::removeFile(const fs::path& path) noexcept { removeReported(path); }
