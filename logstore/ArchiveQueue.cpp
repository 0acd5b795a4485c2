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

}  // namespace

LogFileList listLogFiles(boost::string_view directory, boost::string_view prefix, boost::system::error_code& ec,
                         boost::string_view suffix) noexcept {
    LogFileList list;
    fs::directory_iterator it(fs::path(directory.begin(), directory.end()), ec);
    if (ec) return list;
    for (; it != fs::directory_iterator() && !ec; it.increment(ec)) {
        const fs::path& path = it->path();
        // The type is asked first, for every entry, and follows links. A missing
        // target is no error; any other failure (a link loop) stops the scan.
        const fs::file_type type = fs::status(path, ec).type();
        if (type == fs::status_error) break;
        ec.clear();
        if (type != fs::regular_file) continue;
        const std::string name = path.filename().native();
        std::uint64_t number = 0;
        if (matchLogFileName(name, prefix, suffix, number)) list.emplace_back(number, path);
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

void ArchiveQueue::add(const fs::path& path) noexcept {
    if (boost::string_view(path.native()).ends_with(kGzipSuffix)) {
        if (files.empty() || files.back().compare(path) != 0) push(path);
        return;
    }
    fs::path output;
    if (const std::error_code ec = Lumo::compressFile(path, output)) {
        reportLine("Cannot compress file: `" + path.native() + "`: " + ec.message());
        push(path);
        removeFile(output);
    } else {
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

void ArchiveQueue::removeFile(const fs::path& path) noexcept {
    boost::system::error_code ec;
    fs::remove(path, ec);
    if (ec) reportLine("Cannot remove file: `" + path.native() + "`: " + ec.message());
}
