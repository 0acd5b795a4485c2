/*
 * Tests FileSource, FileSink and their Boost.Iostreams adapters against the contracts in
 * FileDevices.h. Each test works in its own temporary directory and checks three things apart: the
 * return value, the error_code argument (preset to kUntouched to show when it is written) and the
 * device's recorded error, made readable by InspectableSource and InspectableSink. Failures come
 * from real entries: directories, FIFOs, sockets, missing paths, and a link to /dev/full for
 * ENOSPC. /proc/self/fd counts show that no descriptor is kept, and the throwing forms are checked
 * by running every scenario twice and comparing the codes.
 */
#include "lumo/FileDevices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace {

// Success as the devices report it: value 0 of the system category. EXPECT_EQ compares the
// category too, so a generic-category 0 would fail.
const std::error_code kSuccess(0, std::system_category());
// What a call on a closed or failed device reports.
const std::error_code kEio(EIO, std::generic_category());

// Errno failures are generic-category codes.
std::error_code generic(int err) { return {err, std::generic_category()}; }

// A value no device ever produces, to show that an error_code argument is left alone.
const std::error_code kUntouched(12345, std::system_category());

// The devices with their recorded error made visible.
struct InspectableSource : Lumo::FileSource {
    using FileBase::error;
};
// With its twin above, makes the protected recorded error public in a derived type, so tests can
// read it without changing the devices.
struct InspectableSink : Lumo::FileSink {
    using FileBase::error;
};

// Counts the entries of /proc/self/fd. A descriptor opened by the iteration itself is counted
// alike on every call, so only the difference between two counts is meaningful.
int openDescriptors() {
    int count = 0;
    for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it) ++count;
    return count;
}

// Larger than any stdio buffer, so a write of it reaches the file at once.
const std::string kBeyondBuffer(1 << 16, 'x');

// Each test gets a fresh temporary directory that holds every file and link it makes.
class FileDevicesTest : public ::testing::Test {
protected:
    // A symlink to /dev/full, which takes no data: writes fail with ENOSPC.
    fs::path fullDisk() {
        const fs::path link = dir / "full";
        fs::create_symlink("/dev/full", link);
        return link;
    }

    TempDir dir;
};

class FileSourceTest : public FileDevicesTest {};
class FileSinkTest : public FileDevicesTest {};

// ---- FileSource ----

struct ReadStep {
    int length;
    int result;
};

struct ReadCase {
    const char* name;
    std::size_t fileSize;
    std::vector<ReadStep> steps;
};

// Letters that change with position, with an extra shift every 251 bytes so the sequence does not
// repeat every 26. Byte 0 is 'a' and byte 1 is 'h', so a misplaced byte changes the comparison.
std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

class FileSourceReadTest : public FileSourceTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(FileSourceReadTest, ReturnsCountsThenMinusOneAtTheEndWithoutRecordingAnError) {
    const ReadCase& c = GetParam();
    const std::string content = patterned(c.fileSize);
    writeFile(dir / "in", content);

    InspectableSource source;
    ASSERT_EQ(source.open((dir / "in").c_str()), kSuccess);

    std::string got;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        // One byte longer than asked, so a zero-length step still has a valid buffer to pass.
        std::vector<char> buffer(static_cast<std::size_t>(c.steps[i].length) + 1, '\x7f');
        std::error_code ec = kUntouched;
        const int n = source.read(buffer.data(), c.steps[i].length, ec);
        // ec must stay kUntouched at every step, the end included: meeting the end is no failure,
        // and the recorded error stays success.
        EXPECT_EQ(n, c.steps[i].result);
        EXPECT_EQ(ec, kUntouched);
        EXPECT_EQ(source.error, kSuccess);
        // Only positive counts add bytes; 0 and -1 add nothing, so `got` equals the file when
        // every step is right.
        if (n > 0) got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, content);

    // The throwing form agrees at the end and does not throw there.
    int n = 0;
    // After the end, a zero-length read returns -1 without touching the buffer, so null is passed.
    EXPECT_NO_THROW(n = source.read(nullptr, 0));
    EXPECT_EQ(n, -1);
}

// Reading 8192 bytes 4096 at a time gives 4096, 4096, then 0 for the read that meets the end with
// nothing left, and -1 only after that. A zero-length read returns 0 while the end has not been
// met; the length-1 step meets it with 0, and the zero-length read after it gives -1.
INSTANTIATE_TEST_SUITE_P(
    Lengths, FileSourceReadTest,
    ::testing::Values(
        ReadCase{"ExactMultipleMeetsTheEndWithZero", 8192, {{4096, 4096}, {4096, 4096}, {4096, 0}, {4096, -1}}},
        ReadCase{"ShortFileGivesAShortCount", 10, {{4096, 10}, {4096, -1}}},
        ReadCase{"EmptyFileGivesZeroThenMinusOne", 0, {{16, 0}, {16, -1}}},
        ReadCase{"EndFallingInsideAReadGivesAShortCount", 10, {{4, 4}, {4, 4}, {4, 2}, {4, -1}}},
        ReadCase{"ZeroLengthBeforeTheEndReturnsZero", 10, {{0, 0}, {10, 10}, {0, 0}, {1, 0}, {0, -1}}},
        ReadCase{"ZeroLengthAfterTheEndReturnsMinusOne", 10, {{4096, 10}, {0, -1}}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// A failed open returns the errno and records it.
TEST_F(FileSourceTest, OpenOfAMissingFileFailsWithENOENT) {
    InspectableSource source;
    EXPECT_EQ(source.open((dir / "missing").c_str()), generic(ENOENT));
    EXPECT_EQ(source.error, generic(ENOENT));
}

// A read without any open reports EIO in ec but records nothing, so the recorded error stays
// success.
TEST_F(FileSourceTest, NeverOpenedSourceReportsEIOAndKeepsItsSuccess) {
    InspectableSource source;
    char buffer[16];
    std::error_code ec = kUntouched;
    EXPECT_EQ(source.read(buffer, sizeof buffer, ec), -1);
    EXPECT_EQ(ec, kEio);
    EXPECT_EQ(source.error, kSuccess);
}

TEST_F(FileSourceTest, ReadErrorIsRecordedAndLaterReadsReportEIO) {
    // fopen of a directory for reading succeeds; its first read fails.
    fs::create_directory(dir / "d");
    InspectableSource source;
    ASSERT_EQ(source.open((dir / "d").c_str()), kSuccess);

    char buffer[16];
    std::error_code ec = kUntouched;
    // The first failure is reported with its own errno and recorded.
    EXPECT_EQ(source.read(buffer, sizeof buffer, ec), -1);
    EXPECT_EQ(ec, generic(EISDIR));
    EXPECT_EQ(source.error, generic(EISDIR));

    ec = kUntouched;
    // Later reads report EIO, and the record keeps the first failure.
    EXPECT_EQ(source.read(buffer, sizeof buffer, ec), -1);
    EXPECT_EQ(ec, kEio);
    EXPECT_EQ(source.error, generic(EISDIR));
}

// The read after a failed open reports EIO; the open's ENOENT stays only in the record.
TEST_F(FileSourceTest, ReadAfterAFailedOpenReportsEIONotTheOpensErrno) {
    InspectableSource source;
    ASSERT_EQ(source.open((dir / "missing").c_str()), generic(ENOENT));
    char buffer[16];
    std::error_code ec = kUntouched;
    EXPECT_EQ(source.read(buffer, sizeof buffer, ec), -1);
    EXPECT_EQ(ec, kEio);
    EXPECT_EQ(source.error, generic(ENOENT));
}

// A source failed with EISDIR becomes usable again: a successful open resets the record to
// success, and reads come from the new file.
TEST_F(FileSourceTest, SuccessfulOpenMakesAFailedSourceUsableAgain) {
    fs::create_directory(dir / "d");
    writeFile(dir / "in", "hello");
    InspectableSource source;
    ASSERT_EQ(source.open((dir / "d").c_str()), kSuccess);
    char buffer[16];
    std::error_code ec;
    ASSERT_EQ(source.read(buffer, sizeof buffer, ec), -1);
    ASSERT_EQ(source.error, generic(EISDIR));

    EXPECT_EQ(source.open((dir / "in").c_str()), kSuccess);
    EXPECT_EQ(source.error, kSuccess);
    ec = kUntouched;
    ASSERT_EQ(source.read(buffer, sizeof buffer, ec), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(ec, kUntouched);
}

// Three bytes are read from a; the reopen then drops a's stream, and b is read from its start, all
// six bytes.
TEST_F(FileSourceTest, ReopenReadsTheNewFileFromItsStart) {
    writeFile(dir / "a", "first");
    writeFile(dir / "b", "second");
    InspectableSource source;
    ASSERT_EQ(source.open((dir / "a").c_str()), kSuccess);
    char buffer[16];
    ASSERT_EQ(source.read(buffer, 3), 3);
    ASSERT_EQ(source.open((dir / "b").c_str()), kSuccess);
    ASSERT_EQ(source.read(buffer, sizeof buffer), 6);
    EXPECT_EQ(std::string(buffer, 6), "second");
}

// A link at the path's end is followed, and the source says so; a link in a
// directory above it is no link at the end.
TEST_F(FileSourceTest, ThroughLinkTellsWhetherTheLastOpenFollowedALinkAtThePathsEnd) {
    writeFile(dir / "target", "target");
    writeFile(dir / "plain", "plain");
    fs::create_directory(dir / "sub");
    writeFile(dir / "sub" / "inner", "inner");
    fs::create_symlink(dir / "target", dir / "link");
    fs::create_symlink("target", dir / "relative");
    fs::create_symlink(dir / "link", dir / "chain");
    fs::create_symlink(dir / "sub", dir / "linked-sub");
    const struct {
        const char* path;
        bool linked;
        const char* content;
    } cases[] = {
        {"link", true, "target"},     {"plain", false, "plain"},           {"chain", true, "target"},
        {"relative", true, "target"}, {"linked-sub/inner", false, "inner"}, {"link", true, "target"},
        {"sub/inner", false, "inner"},
    };
    // One source for all: each open sets the answer afresh.
    Lumo::FileSource source;
    // A relative link resolves against its own directory, and a chain of two links counts as
    // linked. A link in a directory above does not count. Opening "link" again after
    // "linked-sub/inner" shows the answer returns to true.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(source.open((dir / c.path).c_str()), kSuccess);
        EXPECT_EQ(source.throughLink(), c.linked);
        char buffer[16];
        const int n = source.read(buffer, sizeof buffer);
        // Checked before a string is built from n bytes, which must not be -1.
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), c.content);
    }
}

// What stands at the path and is neither a regular file nor a directory.
// plant() makes it and returns a descriptor that the test holds open while the
// source opens the path, or -1.
struct NotAFileCase {
    const char* name;
    int (*plant)(const fs::path& dir, const fs::path& path);
    int err;
};

// Throws when mkfifo fails, so the case errors out rather than going on with nothing at the path.
int plantFifo(const fs::path&, const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
    return -1;
}

class FileSourceNotAFileTest : public FileSourceTest, public ::testing::WithParamInterface<NotAFileCase> {};

// Opening a FIFO for reading waits for a writer, and reading one with a writer
// waits for data: the open must fail at once, whoever holds the other end.
TEST_P(FileSourceNotAFileTest, FailsAtOnceAndKeepsNoDescriptor) {
    const fs::path path = dir / "in";
    const int held = GetParam().plant(dir.path(), path);
    // Counted after planting, so a descriptor held by the plant is in both counts, and any
    // difference is the source's own.
    const int before = openDescriptors();
    InspectableSource source;
    // The deadline object lives to the end of the test, over the open and the read.
    BlockingDeadline deadline;
    const std::error_code opened = source.open(path.c_str());
    EXPECT_EQ(opened, generic(GetParam().err)) << opened.message();
    EXPECT_EQ(source.error, generic(GetParam().err));
    // The failed open keeps no descriptor.
    EXPECT_EQ(openDescriptors(), before);

    char buffer[16];
    std::error_code ec = kUntouched;
    // After the failed open, reads report EIO, not the open's errno.
    EXPECT_EQ(source.read(buffer, sizeof buffer, ec), -1);
    EXPECT_EQ(ec, kEio);
    if (held >= 0) ::close(held);
}

// The three FIFO cases and the link to /dev/null, a character device, fail with ENOTSUP.
INSTANTIATE_TEST_SUITE_P(
    Entries, FileSourceNotAFileTest,
    ::testing::Values(
        NotAFileCase{"FifoWithoutAWriter", plantFifo, ENOTSUP},
        // O_RDWR holds both ends of a FIFO without waiting for the other.
        NotAFileCase{"FifoWithAWriter",
                     [](const fs::path& dir, const fs::path& path) {
                         plantFifo(dir, path);
                         return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                     },
                     ENOTSUP},
        NotAFileCase{"LinkToAFifo",
                     [](const fs::path& dir, const fs::path& path) {
                         plantFifo(dir, dir / "fifo");
                         fs::create_symlink(dir / "fifo", path);
                         return -1;
                     },
                     ENOTSUP},
        NotAFileCase{"LinkToADevice",
                     [](const fs::path&, const fs::path& path) {
                         fs::create_symlink("/dev/null", path);
                         return -1;
                     },
                     ENOTSUP},
        // The open itself fails: a socket cannot be opened at all.
        NotAFileCase{"Socket",
                     [](const fs::path&, const fs::path& path) {
                         makeSocket(path);
                         return -1;
                     },
                     ENXIO}),
    [](const ::testing::TestParamInfo<NotAFileCase>& info) { return std::string(info.param.name); });

// ---- FileSink ----

TEST_F(FileSinkTest, WritesReachTheFileAndHealthyFlushIsSystemSuccess) {
    // A 3-byte write stays in the stdio buffer, while the 65536-byte one goes past it. Flush
    // success is checked as value 0 and as the system category, compared by address.
    InspectableSink sink;
    ASSERT_EQ(sink.open((dir / "out").c_str()), kSuccess);
    std::error_code ec = kUntouched;
    EXPECT_EQ(sink.write("abc", 3, ec), 3);
    EXPECT_EQ(sink.write(kBeyondBuffer.data(), static_cast<int>(kBeyondBuffer.size()), ec),
              static_cast<int>(kBeyondBuffer.size()));
    EXPECT_EQ(ec, kUntouched);

    const std::error_code flushed = sink.flush();
    EXPECT_EQ(flushed.value(), 0);
    EXPECT_EQ(&flushed.category(), &std::system_category());
    EXPECT_EQ(readFile(dir / "out"), "abc" + kBeyondBuffer);
}

TEST_F(FileSinkTest, ZeroLengthWriteReturnsZeroAndRecordsNothing) {
    InspectableSink sink;
    ASSERT_EQ(sink.open((dir / "out").c_str()), kSuccess);
    std::error_code ec = kUntouched;
    // A zero-length write returns its length, 0, which here is no failure: nothing is written to
    // ec or the record, and the throwing form does not throw.
    EXPECT_EQ(sink.write("", 0, ec), 0);
    EXPECT_EQ(ec, kUntouched);
    EXPECT_EQ(sink.error, kSuccess);
    EXPECT_NO_THROW(sink.write("", 0));
    EXPECT_EQ(sink.flush(), kSuccess);
}

// Opening with "wb" truncates: only "new" remains of the longer old content.
TEST_F(FileSinkTest, OpenTruncatesAnExistingFile) {
    writeFile(dir / "out", "old content that is longer");
    InspectableSink sink;
    ASSERT_EQ(sink.open((dir / "out").c_str()), kSuccess);
    ASSERT_EQ(sink.write("new", 3), 3);
    ASSERT_EQ(sink.flush(), kSuccess);
    EXPECT_EQ(readFile(dir / "out"), "new");
}

struct OpenFailureCase {
    const char* name;
    const char* path;  // relative to the test directory
    int err;
};

class FileSinkOpenFailureTest : public FileSinkTest, public ::testing::WithParamInterface<OpenFailureCase> {};

// The errno of a failed open is returned and recorded; later calls report EIO while the record
// keeps the errno.
TEST_P(FileSinkOpenFailureTest, RecordsTheErrnoAndLaterCallsReportEIO) {
    writeFile(dir / "file", "x");
    fs::create_directory(dir / "d");
    InspectableSink sink;
    EXPECT_EQ(sink.open((dir / GetParam().path).c_str()), generic(GetParam().err));
    EXPECT_EQ(sink.error, generic(GetParam().err));

    std::error_code ec = kUntouched;
    // A write on a failed sink returns 0, the count for fewer bytes taken.
    EXPECT_EQ(sink.write("abc", 3, ec), 0);
    EXPECT_EQ(ec, kEio);
    EXPECT_EQ(sink.flush(), kEio);
    EXPECT_EQ(sink.error, generic(GetParam().err));
}

// A regular file used as a directory gives ENOTDIR, a directory at the name gives EISDIR, and a
// missing parent gives ENOENT.
INSTANTIATE_TEST_SUITE_P(Paths, FileSinkOpenFailureTest,
                         ::testing::Values(OpenFailureCase{"ThroughARegularFile", "file/out", ENOTDIR},
                                           OpenFailureCase{"DirectoryAtTheName", "d", EISDIR},
                                           OpenFailureCase{"MissingDirectory", "nodir/out", ENOENT}),
                         [](const ::testing::TestParamInfo<OpenFailureCase>& info) {
                             return std::string(info.param.name);
                         });

// An existing file, a dangling link and a link to a file all give EEXIST. The dangling link's
// target is never created, and the file keeps its content.
TEST_F(FileSinkTest, CreateRefusesAnythingAlreadyAtTheNameAndFollowsNoLink) {
    writeFile(dir / "file", "kept");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "file", dir / "link");
    for (const char* name : {"file", "dangling", "link"}) {
        InspectableSink sink;
        EXPECT_EQ(sink.create((dir / name).c_str(), 0644, ::getgid()), generic(EEXIST)) << name;
        // The failed create leaves no stream, so flush reports EIO.
        EXPECT_EQ(sink.flush(), kEio) << name;
    }
    EXPECT_EQ(readFile(dir / "file"), "kept");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(FileSinkTest, CreateGivesAtMostThePermissionsAskedFor) {
    InspectableSink sink;
    // Group and other bits are checked absent after close; 0600 asks for none of them.
    ASSERT_EQ(sink.create((dir / "out").c_str(), 0600, ::getgid()), kSuccess);
    ASSERT_EQ(sink.write("abc", 3), 3);
    EXPECT_EQ(sink.sync(), kSuccess);
    EXPECT_EQ(sink.close(), kSuccess);
    EXPECT_EQ(readFile(dir / "out"), "abc");
    EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "out").permissions()) & 077u, 0u);
}

TEST_F(FileSinkTest, SyncAndCloseReportAFailureOnceThenEIO) {
    InspectableSink sink;
    ASSERT_EQ(sink.open(fullDisk().c_str()), kSuccess);
    ASSERT_EQ(sink.write("abc", 3), 3);  // still in the stdio buffer
    // The flush inside sync meets the ENOSPC of /dev/full, which is reported once and recorded.
    EXPECT_EQ(sink.sync(), generic(ENOSPC));
    // Every close after that reports EIO, and the record keeps ENOSPC.
    EXPECT_EQ(sink.close(), kEio);
    EXPECT_EQ(sink.close(), kEio);
    EXPECT_EQ(sink.error, generic(ENOSPC));
}

// A never-opened sink reports EIO to write and flush but records nothing.
TEST_F(FileSinkTest, NeverOpenedSinkReportsEIOAndKeepsItsSuccess) {
    InspectableSink sink;
    std::error_code ec = kUntouched;
    EXPECT_EQ(sink.write("abc", 3, ec), 0);
    EXPECT_EQ(ec, kEio);
    EXPECT_EQ(sink.flush(), kEio);
    EXPECT_EQ(sink.error, kSuccess);
}

TEST_F(FileSinkTest, WriteLargerThanTheBufferToAFullDiskFailsWithENOSPCThenEIO) {
    InspectableSink sink;
    ASSERT_EQ(sink.open(fullDisk().c_str()), kSuccess);

    std::error_code ec = kUntouched;
    // 65536 bytes exceed the stdio buffer, so the write reaches /dev/full at once and returns 0
    // with ENOSPC.
    EXPECT_EQ(sink.write(kBeyondBuffer.data(), static_cast<int>(kBeyondBuffer.size()), ec), 0);
    EXPECT_EQ(ec, generic(ENOSPC));
    EXPECT_EQ(sink.error, generic(ENOSPC));

    ec = kUntouched;
    EXPECT_EQ(sink.write("abc", 3, ec), 0);
    EXPECT_EQ(ec, kEio);
    EXPECT_EQ(sink.flush(), kEio);
    EXPECT_EQ(sink.error, generic(ENOSPC));
}

TEST_F(FileSinkTest, BufferedWriteToAFullDiskFailsAtFlushThenReportsEIO) {
    InspectableSink sink;
    ASSERT_EQ(sink.open(fullDisk().c_str()), kSuccess);

    std::error_code ec = kUntouched;
    EXPECT_EQ(sink.write("abc", 3, ec), 3);  // still in the stdio buffer
    EXPECT_EQ(ec, kUntouched);

    // The buffered bytes meet ENOSPC only at the flush.
    EXPECT_EQ(sink.flush(), generic(ENOSPC));
    EXPECT_EQ(sink.error, generic(ENOSPC));
    // Once failed, the sink reports EIO to flush and write alike.
    EXPECT_EQ(sink.flush(), kEio);
    ec = kUntouched;
    EXPECT_EQ(sink.write("abc", 3, ec), 0);
    EXPECT_EQ(ec, kEio);
}

// After a failed flush, a successful open of a regular file resets the record, and writes work
// again.
TEST_F(FileSinkTest, SuccessfulOpenMakesAFailedSinkUsableAgain) {
    InspectableSink sink;
    ASSERT_EQ(sink.open(fullDisk().c_str()), kSuccess);
    ASSERT_EQ(sink.write("abc", 3), 3);
    ASSERT_EQ(sink.flush(), generic(ENOSPC));

    EXPECT_EQ(sink.open((dir / "out").c_str()), kSuccess);
    EXPECT_EQ(sink.error, kSuccess);
    EXPECT_EQ(sink.write("abc", 3), 3);
    EXPECT_EQ(sink.flush(), kSuccess);
    EXPECT_EQ(readFile(dir / "out"), "abc");
}

// The old stream is closed before the new one is taken, whether or not the new
// open succeeds: its buffered bytes reach its file and its descriptor is released.
class FileBaseReopenTest : public FileDevicesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FileBaseReopenTest, ReopenClosesTheHeldStream) {
    const bool newOpenSucceeds = GetParam();
    // Counted before the first open, so the counts below show exactly what the sink holds: one
    // stream or none.
    const int before = openDescriptors();
    InspectableSink sink;
    ASSERT_EQ(sink.open((dir / "first").c_str()), kSuccess);
    ASSERT_EQ(sink.write("buffered", 8), 8);
    ASSERT_EQ(readFile(dir / "first"), "");  // not yet written out
    ASSERT_EQ(openDescriptors(), before + 1);

    if (newOpenSucceeds) {
        EXPECT_EQ(sink.open((dir / "second").c_str()), kSuccess);
        // Still one descriptor: the first stream was closed before the second was taken.
        EXPECT_EQ(openDescriptors(), before + 1);
    } else {
        EXPECT_EQ(sink.open((dir / "missing" / "second").c_str()), generic(ENOENT));
        // Back to the starting count: the old stream is closed and nothing is held, so flush
        // reports EIO.
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_EQ(sink.flush(), kEio);
    }
    // Closing the first stream wrote out its buffered bytes in either case.
    EXPECT_EQ(readFile(dir / "first"), "buffered");
}

TEST_F(FileSinkTest, FailedOpenReportsItsOwnErrnoWhenClosingTheOldStreamFailsToo) {
    InspectableSink sink;
    ASSERT_EQ(sink.open(fullDisk().c_str()), kSuccess);
    ASSERT_EQ(sink.write("abc", 3), 3);  // fclose of this stream fails with ENOSPC
    // The old stream's fclose failure is not reported: the result and the record are the new
    // open's ENOENT.
    EXPECT_EQ(sink.open((dir / "missing" / "out").c_str()), generic(ENOENT));
    EXPECT_EQ(sink.error, generic(ENOENT));
}

// false and true, named Fails and Succeeds.
INSTANTIATE_TEST_SUITE_P(NewOpen, FileBaseReopenTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Succeeds" : "Fails");
                         });

// ---- The throwing forms ----

// Each case brings a fresh device into some state, then makes one call in the
// error-code form; the same state is built again for the throwing form.
struct ThrowCase {
    const char* name;
    // Builds the state in `dir` and makes the call; returns its result and sets ec.
    std::function<int(const TempDir& dir, bool throwing, std::error_code& ec)> call;
};

// Calls the error-code form or the throwing form. A throw becomes -2, a result neither form
// returns, with the thrown code put in ec, so a throw and a return can be told apart.
int callSource(Lumo::FileSource& source, char* buffer, int length, bool throwing, std::error_code& ec) {
    if (!throwing) return source.read(buffer, length, ec);
    try {
        return source.read(buffer, length);
    } catch (const std::system_error& e) {
        ec = e.code();
        return -2;
    }
}

// The same for FileSink::write.
int callSink(Lumo::FileSink& sink, const char* data, int length, bool throwing, std::error_code& ec) {
    if (!throwing) return sink.write(data, length, ec);
    try {
        return sink.write(data, length);
    } catch (const std::system_error& e) {
        ec = e.code();
        return -2;
    }
}

// A function-local static, so the list is built once on first use; INSTANTIATE_TEST_SUITE_P and
// every test then see the same entries by index.
const std::vector<ThrowCase>& throwCases() {
    static const std::vector<ThrowCase> cases{
        {"ReadOfANeverOpenedSource",
         [](const TempDir&, bool throwing, std::error_code& ec) {
             Lumo::FileSource source;
             char buffer[8];
             return callSource(source, buffer, sizeof buffer, throwing, ec);
         }},
        {"ReadOfADirectory",
         [](const TempDir& dir, bool throwing, std::error_code& ec) {
             fs::create_directory(dir / "d");
             Lumo::FileSource source;
             // The open's result is ignored; the scenario needs only the state it leaves.
             source.open((dir / "d").c_str());
             char buffer[8];
             return callSource(source, buffer, sizeof buffer, throwing, ec);
         }},
        {"ReadAfterAReadError",
         [](const TempDir& dir, bool throwing, std::error_code& ec) {
             fs::create_directory(dir / "d");
             Lumo::FileSource source;
             source.open((dir / "d").c_str());
             char buffer[8];
             std::error_code first;
             // This first read records EISDIR, so the call under test meets a failed source.
             source.read(buffer, sizeof buffer, first);
             return callSource(source, buffer, sizeof buffer, throwing, ec);
         }},
        {"ReadAfterAFailedOpen",
         [](const TempDir& dir, bool throwing, std::error_code& ec) {
             Lumo::FileSource source;
             source.open((dir / "missing").c_str());
             char buffer[8];
             return callSource(source, buffer, sizeof buffer, throwing, ec);
         }},
        {"ShortReadAtTheEnd",
         [](const TempDir& dir, bool throwing, std::error_code& ec) {
             writeFile(dir / "in", "0123456789");
             Lumo::FileSource source;
             source.open((dir / "in").c_str());
             char buffer[4096];
             // A buffer larger than the 10-byte file gives a short count and no error.
             return callSource(source, buffer, sizeof buffer, throwing, ec);
         }},
        {"ReadPastTheEnd",
         [](const TempDir& dir, bool throwing, std::error_code& ec) {
             writeFile(dir / "in", "0123456789");
             Lumo::FileSource source;
             source.open((dir / "in").c_str());
             char buffer[4096];
             std::error_code first;
             // The first read takes all 10 bytes; the one under test is past the end and returns
             // -1 with no error.
             source.read(buffer, sizeof buffer, first);
             return callSource(source, buffer, sizeof buffer, throwing, ec);
         }},
        {"WriteToANeverOpenedSink",
         [](const TempDir&, bool throwing, std::error_code& ec) {
             Lumo::FileSink sink;
             return callSink(sink, "abc", 3, throwing, ec);
         }},
        {"WriteToAFullDisk",
         [](const TempDir& dir, bool throwing, std::error_code& ec) {
             fs::create_symlink("/dev/full", dir / "full");
             Lumo::FileSink sink;
             sink.open((dir / "full").c_str());
             return callSink(sink, kBeyondBuffer.data(), static_cast<int>(kBeyondBuffer.size()), throwing, ec);
         }},
        {"WriteAfterAWriteError",
         [](const TempDir& dir, bool throwing, std::error_code& ec) {
             fs::create_symlink("/dev/full", dir / "full");
             Lumo::FileSink sink;
             sink.open((dir / "full").c_str());
             std::error_code first;
             // The first write records ENOSPC, so the 3-byte write under test meets a failed sink.
             sink.write(kBeyondBuffer.data(), static_cast<int>(kBeyondBuffer.size()), first);
             return callSink(sink, "abc", 3, throwing, ec);
         }},
        {"HealthyWrite",
         [](const TempDir& dir, bool throwing, std::error_code& ec) {
             Lumo::FileSink sink;
             sink.open((dir / "out").c_str());
             return callSink(sink, "abc", 3, throwing, ec);
         }},
    };
    return cases;
}

class ThrowingFormTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ThrowingFormTest, ThrowsExactlyTheCodeOfTheErrorCodeForm) {
    const ThrowCase& c = throwCases()[GetParam()];

    // Each form runs its scenario in a separate temporary directory, so the second starts free of
    // anything the first made.
    TempDir plainDir;
    std::error_code plain = kUntouched;
    const int plainResult = c.call(plainDir, false, plain);

    TempDir throwingDir;
    std::error_code thrown = kUntouched;
    const int throwingResult = c.call(throwingDir, true, thrown);

    // When the error-code form left ec alone (success or end of input), the throwing form must
    // neither throw nor return differently; otherwise it must throw exactly that code.
    if (plain == kUntouched) {
        EXPECT_EQ(thrown, kUntouched) << "threw " << thrown.message();
        EXPECT_EQ(throwingResult, plainResult);
    } else {
        EXPECT_EQ(throwingResult, -2) << "did not throw";
        EXPECT_EQ(thrown, plain);
    }
}

// Parameters are indices 0 to size - 1 into throwCases(), and each instance is named after its
// case.
INSTANTIATE_TEST_SUITE_P(States, ThrowingFormTest, ::testing::Range<std::size_t>(0, throwCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(throwCases()[info.param].name);
                         });

// ---- The Boost.Iostreams adapters ----

TEST_F(FileDevicesTest, SourceAdapterForwardsToTheThrowingRead) {
    // The adapter reads through the throwing form: 4 bytes, then the remaining 6, then -1 at the
    // end, with no throw.
    writeFile(dir / "in", "0123456789");
    Lumo::FileSource device;
    ASSERT_EQ(device.open((dir / "in").c_str()), kSuccess);
    Lumo::Source<Lumo::FileSource> source(&device);
    char buffer[4096];
    ASSERT_EQ(source.read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(source.read(buffer, sizeof buffer), 6);
    EXPECT_EQ(source.read(buffer, sizeof buffer), -1);

    // A never-opened device throws EIO through the adapter.
    Lumo::FileSource closed;
    Lumo::Source<Lumo::FileSource> closedSource(&closed);
    try {
        closedSource.read(buffer, sizeof buffer);
        ADD_FAILURE() << "did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), kEio);
    }
}

TEST_F(FileDevicesTest, SinkAdapterForwardsToTheThrowingWrite) {
    // The adapter writes through the throwing form; a flush on the device itself puts the bytes in
    // the file.
    Lumo::FileSink device;
    ASSERT_EQ(device.open((dir / "out").c_str()), kSuccess);
    Lumo::Sink<Lumo::FileSink> sink(&device);
    EXPECT_EQ(sink.write("abc", 3), 3);
    ASSERT_EQ(device.flush(), kSuccess);
    EXPECT_EQ(readFile(dir / "out"), "abc");

    Lumo::FileSink full;
    ASSERT_EQ(full.open(fullDisk().c_str()), kSuccess);
    Lumo::Sink<Lumo::FileSink> fullSink(&full);
    try {
        // 65536 bytes to /dev/full fail at once, so the throw carries ENOSPC.
        fullSink.write(kBeyondBuffer.data(), static_cast<std::streamsize>(kBeyondBuffer.size()));
        ADD_FAILURE() << "did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), generic(ENOSPC));
    }
}

}  // namespace
