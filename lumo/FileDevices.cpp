/*
 * Wraps stdio FILE streams as a byte source and sink. Their read and write report failures either
 * through an error_code or, in the throwing overloads, as std::system_error. FileBase keeps the
 * stream and a sticky error: open and adopt replace both, fail records an errno, and flush, sync
 * and close return the stored error, so a failed write is still reported at the end. A sink is
 * used by calling create, then write, then flush or sync, then close, in that order.
 */
#include "lumo/FileDevices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Lumo {

namespace {

std::error_code eio() noexcept { return {EIO, std::generic_category()}; }

// Passes the result through unless ec holds a nonzero value, which is thrown as a
// std::system_error.
template <typename Result>
Result throwOnError(Result result, const std::error_code& ec) {
    if (ec.value() != 0) throw std::system_error(ec);
    return result;
}

}  // namespace

std::error_code FileBase::open(const char* path, const char* mode) noexcept {
    FILE* opened = std::fopen(path, mode);
    // errno is read before closing the old stream can change it.
    const int err = errno;
    file.reset(opened);
    error = opened ? std::error_code(0, std::system_category()) : std::error_code(err, std::generic_category());
    return error;
}

// A negative fd skips fdopen, so the errno from the caller's failed open is what gets stored. A
// descriptor that fdopen rejects is closed here.
std::error_code FileBase::adopt(int fd, const char* mode) noexcept {
    FILE* opened = fd >= 0 ? ::fdopen(fd, mode) : nullptr;
    const int err = errno;
    if (fd >= 0 && !opened) ::close(fd);
    file.reset(opened);
    error = opened ? std::error_code(0, std::system_category()) : std::error_code(err, std::generic_category());
    return error;
}

std::error_code FileBase::fail(int err) noexcept {
    error = std::error_code(err, std::generic_category());
    return error;
}

std::error_code FileSource::open(const char* path) noexcept {
    // O_NONBLOCK: a FIFO at the name would make the open wait for a writer.
    // O_NOCTTY: a terminal device must not become the controlling terminal.
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    linked = false;
    // O_NOFOLLOW makes a final symbolic link fail with ELOOP. The retry then follows it and
    // records that the file was reached through a link.
    int fd = ::open(path, kFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) {
        linked = true;
        fd = ::open(path, kFlags);
    }
    if (fd >= 0) {
        struct stat st;
        int err = 0;
        // Only regular files and directories pass. A FIFO or device, opened without waiting thanks
        // to O_NONBLOCK, is refused with ENOTSUP. For accepted files the flag is cleared so reads
        // block normally.
        if (::fstat(fd, &st) != 0)
            err = errno;
        else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            err = ENOTSUP;
        else
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (err != 0) {
            ::close(fd);
            fd = -1;
            // errno carries the reason into adopt, which stores it as the result.
            errno = err;
        }
    }
    return adopt(fd, "rb");
}

// Returns false and leaves both outputs unchanged when no stream is open or fstat fails;
// permissions keeps only the 0777 bits.
bool FileSource::access(mode_t& permissions, gid_t& group) const noexcept {
    struct stat st;
    if (!file || ::fstat(::fileno(file.get()), &st) != 0) return false;
    permissions = st.st_mode & 0777;
    group = st.st_gid;
    return true;
}

int FileSource::read(char* buffer, int length, std::error_code& ec) noexcept {
    if (!usable()) {
        ec = eio();
        return -1;
    }
    // -1 means end of input. A short read at the end returns its partial count, and the next call
    // returns -1.
    if (std::feof(file.get())) return -1;
    const std::size_t n = std::fread(buffer, 1, static_cast<std::size_t>(length), file.get());
    if (n == static_cast<std::size_t>(length)) return static_cast<int>(n);
    const int err = errno;
    if (std::feof(file.get())) return static_cast<int>(n);
    if (std::ferror(file.get())) {
        ec = fail(err);
        return -1;
    }
    // A short read with neither end nor error flagged also ends the input, without setting ec.
    return -1;
}

int FileSource::read(char* buffer, int length) {
    std::error_code ec(0, std::system_category());
    return throwOnError(read(buffer, length, ec), ec);
}

// Returns either all of length or 0, and sets ec only when the stream reports an error.
int FileSink::write(const char* data, int length, std::error_code& ec) noexcept {
    if (!usable()) {
        ec = eio();
        return 0;
    }
    const std::size_t n = std::fwrite(data, 1, static_cast<std::size_t>(length), file.get());
    if (n == static_cast<std::size_t>(length)) return length;
    const int err = errno;
    if (std::ferror(file.get())) ec = fail(err);
    return 0;
}

int FileSink::write(const char* data, int length) {
    std::error_code ec(0, std::system_category());
    return throwOnError(write(data, length, ec), ec);
}

std::error_code FileSink::create(const char* path, mode_t permissions, gid_t group) noexcept {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    // The new file takes the process's group, whose members need not be among
    // those who may read the source: where it cannot have the source's group,
    // it gets no group access at all.
    struct stat st;
    // If the group cannot be changed, the group bits are cleared, so 0640 becomes 0600. The mode
    // passed to open is still reduced by the umask.
    if (fd >= 0 && ::fchown(fd, static_cast<uid_t>(-1), group) != 0 && ::fstat(fd, &st) == 0)
        ::fchmod(fd, st.st_mode & 0707);
    return adopt(fd, "wb");
}

std::error_code FileSink::flush() noexcept {
    if (!usable()) return eio();
    // The stored error is returned even when fflush succeeds, so an earlier write failure surfaces
    // here.
    if (std::fflush(file.get()) != 0) fail(errno);
    return error;
}

std::error_code FileSink::sync() noexcept {
    if (flush()) return error;
    // fsync runs only after a clean flush, so every buffered byte has reached the descriptor
    // first.
    if (::fsync(::fileno(file.get())) != 0) fail(errno);
    return error;
}

std::error_code FileSink::close() noexcept {
    if (!usable()) {
        file.reset();
        return eio();
    }
    // release() hands the FILE to fclose, so the owning pointer never closes it a second time.
    if (std::fclose(file.release()) != 0) return fail(errno);
    return error;
}

}  // namespace Lumo
