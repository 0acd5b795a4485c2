#pragma once
// Stdio file devices that report every failure as a std::error_code and stay
// failed after the first one, plus the adapters that make them Boost.Iostreams
// devices. Used by one thread at a time; nothing here locks.

#include <sys/types.h>

#include <cstdio>
#include <ios>
#include <memory>
#include <system_error>

#include <boost/iostreams/concepts.hpp>

namespace Lumo {

// Owns one stdio stream and the sticky error of the device built on it.
// Success is value 0 of the system category; every failure is an errno value of
// the generic category, EIO for a closed or failed device.
class FileBase {
public:
    FileBase() = default;
    FileBase(const FileBase&) = delete;
    FileBase& operator=(const FileBase&) = delete;

    // Replaces the held stream (closing it, result ignored) by fopen(path, mode).
    // Returns the new recorded error: success, or {errno, generic} with no stream held.
    std::error_code open(const char* path, const char* mode) noexcept;

protected:
    // Takes `fd` (-1 after a failed open, errno still set) as the held stream.
    std::error_code adopt(int fd, const char* mode) noexcept;
    bool usable() const noexcept { return file && error.value() == 0; }
    // Records {err, generic} as the device's failure and returns it.
    std::error_code fail(int err) noexcept;

    std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, &std::fclose};
    std::error_code error{0, std::system_category()};
};

// Reads a file from its start to its end.
class FileSource : public FileBase {
public:
    // Opens `path` for reading, through a symbolic link if it is one (see
    // throughLink), without blocking: a FIFO, socket or device fails with
    // ENOTSUP (or the open's own errno). A directory opens, and its first read
    // fails with EISDIR.
    std::error_code open(const char* path) noexcept;

    // The permission bits and the group of the open file (links followed);
    // false when none is open.
    bool access(mode_t& permissions, gid_t& group) const noexcept;
    // Whether the last open went through a symbolic link at the path's end.
    bool throughLink() const noexcept { return linked; }

    // Returns length, a short count when the end of the file was met, or -1: at
    // the end of the input (ec untouched) or on failure (ec set; EIO when closed
    // or failed before). ec is only written on failure.
    int read(char* buffer, int length, std::error_code& ec) noexcept;
    // The same, throwing std::system_error with the code the form above would set.
    int read(char* buffer, int length);

private:
    bool linked = false;
};

// Creates (or truncates) a file and writes it from its start.
class FileSink : public FileBase {
public:
    std::error_code open(const char* path) noexcept { return FileBase::open(path, "wb"); }
    // Creates `path` for writing with at most `permissions`, in `group` where
    // the process may give it that group and otherwise without group access;
    // fails with EEXIST when anything stands there already, a link included.
    std::error_code create(const char* path, mode_t permissions, gid_t group) noexcept;

    // Returns length, or 0 when fewer bytes were taken (ec set if the stream's
    // error indicator is, EIO when closed or failed before). ec is only written on failure.
    int write(const char* data, int length, std::error_code& ec) noexcept;
    // The same, throwing std::system_error with the code the form above would set.
    int write(const char* data, int length);

    // fflush; returns the recorded error (EIO when closed or failed before).
    std::error_code flush() noexcept;
    // flush, then fsync: success means the bytes are on the storage device.
    std::error_code sync() noexcept;
    // fclose, checked; later calls report EIO.
    std::error_code close() noexcept;
};

// A Boost.Iostreams input device over a device T that it does not own.
template <typename T>
class Source : public boost::iostreams::device<boost::iostreams::input, char> {
public:
    explicit Source(T* device) : device(device) {}
    std::streamsize read(char* s, std::streamsize n) { return device->read(s, static_cast<int>(n)); }

private:
    T* device;
};

// A Boost.Iostreams output device over a device T that it does not own.
template <typename T>
class Sink : public boost::iostreams::device<boost::iostreams::output, char> {
public:
    explicit Sink(T* device) : device(device) {}
    std::streamsize write(const char* s, std::streamsize n) { return device->write(s, static_cast<int>(n)); }

private:
    T* device;
};

}  // namespace Lumo
