#include "logstore/FileStoreService.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>

#include "logstore/Messages.h"

namespace fs = boost::filesystem;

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

    boost::system::error_code ec;
    const LogFileList found = listLogFiles(directory.native(), this->baseName, ec, ".log");
    if (ec) fatalLine("Cannot list directory `" + quotedPath(directory) + "`: " + ec.message());

    // Refused before anything is queued: numbering past the largest number
    // would overflow or reuse a name.
    if (!found.empty() && found.back().first > static_cast<std::uint64_t>(kMaxFileNumber))
        fatalLine("Cannot continue numbering in directory `" + quotedPath(directory) + "`: file number " +
                  std::to_string(found.back().first) + " exceeds " + std::to_string(kMaxFileNumber) + ".");
    for (const auto& entry : found) archive(entry.second);
    index = found.empty() ? 0 : static_cast<std::int32_t>(found.back().first);
}

fs::path FileStoreService::nextFile() noexcept {
    if (index == kMaxFileNumber)
        fatalLine("Cannot create next log file in directory `" + quotedPath(directory) + "`: file number " +
                  std::to_string(kMaxFileNumber) + " is the largest.");
    ++index;
    char name[128];
    std::snprintf(name, sizeof name, "%s-%d%s", baseName.c_str(), index, ".log");
    const fs::path path = directory / name;

    std::ofstream file(path.native(), std::ios_base::out | std::ios_base::trunc);
    // A link target is resolved against the link's own directory, so with a
    // relative DIRECTORY only the file name reaches the file.
    const std::string target = directory.is_absolute() ? path.native() : std::string(name);
    if (::symlink(target.c_str(), linkPath.c_str()) != 0 && errno == EEXIST) {
        ::unlink(linkPath.c_str());
        if (::symlink(target.c_str(), linkPath.c_str()) != 0) {
            const int err = errno;
            reportLine("Cannot create symbolic link `" + linkPath.native() + "` -> `" + target + "`: " +
                       reasonText(err));
        }
    }
    return path;
}

void FileStoreService::archive(const fs::path& file) noexcept {
    boost::asio::post(ioContext, [service = this, file]() { service->archiveQueue.add(file); });
}

void FileStoreService::run() noexcept { ioContext.run(); }

void archiveThread(std::shared_ptr<FileStoreService> service) noexcept { service->run(); }
