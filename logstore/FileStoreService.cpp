#include "logstore/FileStoreService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>

#include "logstore/LogFile.h"
#include "logstore/Messages.h"
#include "lumo/CompressFile.h"

namespace fs = boost::filesystem;

namespace {

// Creates `path` empty; whatever else stands at the name is removed rather
// than followed or opened (openLogFile). A failure is left for the open that
// follows to report.
bool createEmptyFile(const fs::path& path) noexcept {
    const int fd = openLogFile(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

FileStoreService::FileStoreService(const char* baseName, const fs::path& directory, std::uint32_t maxFileNum) noexcept
    : work(std::make_unique<boost::asio::io_context::work>(ioContext)),
      baseName(baseName),
      directory(directory),
      linkPath(directory / (this->baseName + ".log")),
      archiveQueue(std::max<std::uint32_t>(maxFileNum, 2) - 1) {
    boost::system::error_code statusError;
    const fs::file_type type = fs::status(directory, statusError).type();
    if (type == fs::file_not_found) fatalLine("Directory `" + quotedPath(directory) + "` does not exist.");
    if (type == fs::status_error)
        fatalLine("Cannot examine directory `" + quotedPath(directory) + "`: " + statusError.message());
    if (type != fs::directory_file) fatalLine("`" + quotedPath(directory) + "` is not a directory.");

    // Before anything in the directory is read or changed: a second writer of
    // this program would number, compress and delete the same files.
    lock.acquire(directory, this->baseName);

    boost::system::error_code ec;
    const LogFileList found = listLogFiles(directory.native(), this->baseName, ec, ".log");
    if (ec) fatalLine("Cannot list directory `" + quotedPath(directory) + "`: " + ec.message());

    // Refused before anything is queued or removed: numbering past the largest
    // number would overflow or reuse a name.
    const std::uint64_t highest = found.empty() ? 0 : found.back().first;
    if (highest > static_cast<std::uint64_t>(kMaxFileNumber))
        fatalLine("Cannot continue numbering in directory `" + quotedPath(directory) + "`: file number " +
                  std::to_string(highest) + " exceeds " + std::to_string(kMaxFileNumber) + ".");
    if (highest == static_cast<std::uint64_t>(kMaxFileNumber))
        fatalLine("Cannot continue numbering in directory `" + quotedPath(directory) + "`: file number " +
                  std::to_string(kMaxFileNumber) + " is the largest.");

    removeCompressionLeftovers(directory, this->baseName, ".log");
    for (const auto& entry : found) archive(entry.second);
    index = static_cast<std::int32_t>(highest);
}

fs::path FileStoreService::nextFile() noexcept {
    if (index == kMaxFileNumber)
        fatalLine("Cannot create next log file in directory `" + quotedPath(directory) + "`: file number " +
                  std::to_string(kMaxFileNumber) + " is the largest.");
    ++index;
    char name[128];
    std::snprintf(name, sizeof name, "%s-%d%s", baseName.c_str(), index, ".log");
    const fs::path path = directory / name;
    // The link only ever names a log file that exists; a file that cannot be
    // made is fatal as soon as it is opened.
    if (createEmptyFile(path))
        // A link target is resolved against the link's own directory, so with
        // a relative DIRECTORY only the file name reaches the file.
        pointLinkAt(directory.is_absolute() ? path.native() : std::string(name));
    return path;
}

void FileStoreService::pointLinkAt(const std::string& target) noexcept {
    const auto report = [&](int err) {
        reportLine("Cannot create symbolic link `" + linkPath.native() + "` -> `" + target + "`: " + reasonText(err));
    };
    // Anything but a link at the link's name belongs to someone else.
    struct stat existing;
    if (::lstat(linkPath.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) return report(EEXIST);
    // Made aside and renamed over the old link, so that the link never goes
    // missing; the temporary is this writer's alone while it holds the lock.
    const fs::path temporary = Lumo::temporaryPath(linkPath);
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) return report(errno);
    if (::rename(temporary.c_str(), linkPath.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        report(err);
    }
}

void FileStoreService::archive(const fs::path& file) noexcept {
    // Jobs run in post order, so the jobs posted after this one and not yet
    // begun when it begins are exactly the ones behind it.
    const std::uint64_t ordinal = isCompressedName(file) ? 0 : ++uncompressedPosted;
    boost::asio::post(ioContext, [service = this, file, ordinal]() {
        const std::uint64_t newerWaiting = ordinal == 0 ? 0 : service->uncompressedPosted.load() - ordinal;
        service->archiveQueue.add(file, newerWaiting);
    });
}

void FileStoreService::run() noexcept { ioContext.run(); }

void archiveThread(std::shared_ptr<FileStoreService> service) noexcept { service->run(); }
