/*
 * Checks compressFile from the outside. Each test works in a fresh temporary directory, writes or
 * plants what stands at the source and output names, calls compressFile, and checks the returned
 * code, the path stored in its out-parameter, the output's bytes and the exact directory listing
 * afterwards. Successful members are compared byte for byte with a fixed header, zlib's own raw
 * deflate at fixed settings, and a CRC-32 and length trailer. Failure cases require the source to
 * be left as written and no partial output or temporary file to remain, and the out-parameter must
 * name the .gz path even when the call fails.
 */
#include "lumo/CompressFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace {

// Failures are compared as whole error_codes, value and category both, so a code with the right
// errno in the system category would not match.
std::error_code generic(int err) { return {err, std::generic_category()}; }

// Magic, deflate, no flags, no mtime, best-compression extra flags, unknown OS.
const std::string kHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
// The member of an empty input: header, an empty final fixed block, CRC 0, size 0.
const std::string kEmptyMember = kHeader + std::string("\x03\x00", 2) + std::string(8, '\0');

// Raw deflate of `input` as zlib makes it in one call at the settings the
// library promises.
std::string zlibDeflate(const std::string& input) {
    // Zero-initialising the stream leaves zalloc, zfree and opaque null, which makes zlib use its
    // default allocator.
    z_stream stream{};
    // Uses level 9 and memory level 8, with window bits of -15; a negative value means raw
    // deflate, with no zlib header or trailer, over a 32 KiB window. The round-trip body
    // comparison only holds while compressFile uses these same settings.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound bounds the output of compressing the whole input in one call, so the single
    // Z_FINISH below cannot run out of room; the string is cut to total_out afterwards.
    std::string out(deflateBound(&stream, static_cast<uLong>(input.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    // Given all input and enough room, Z_FINISH must return Z_STREAM_END; the stream is freed
    // before a failure is thrown, so no zlib state is left behind.
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

// Reads four bytes from `at` as a little-endian value, the byte order of the gzip trailer,
// shifting in the highest byte first. Bytes 01 02 00 00 give 0, then 0, then 2, then (2 << 8) | 1
// = 513. The cast to unsigned char keeps bytes above 0x7f from sign-extending into the upper bits.
std::uint32_t littleEndian32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

// Lines like a log writer's, varied enough that deflate emits several blocks.
std::string logText(std::size_t size) {
    static const char* const kLevels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
    static const char* const kWords[] = {"request", "handled", "client", "timeout", "retry", "queue", "flushed"};
    std::string s;
    // The last line may run past `size` before the resize below, hence the slack.
    s.reserve(size + 200);
    // A fixed seed makes the text identical on every run for a given size, so a failure repeats;
    // the arithmetic wraps modulo 2^32.
    std::uint32_t state = 12345;
    // next() advances the shared state and returns it; each field of a line draws its own value
    // from the upper bits, shifted down.
    auto next = [&state] { return state = state * 1103515245u + 12345u; };
    char line[200];
    // Whole lines are appended until at least `size` bytes exist; i counts lines and drives the
    // time fields.
    for (unsigned i = 0; s.size() < size; ++i) {
        const int n = std::snprintf(line, sizeof line, "2024-03-%02u %02u:%02u:%02u.%03u %-5s [worker-%u] %s %s id=%08x bytes=%u\n",
                                    1 + i / 86400 % 28, i / 3600 % 24, i / 60 % 60, i % 60, next() >> 22,
                                    kLevels[(next() >> 16) % 4], (next() >> 16) % 16, kWords[(next() >> 16) % 7],
                                    kWords[(next() >> 16) % 7], next(), (next() >> 16) % 65536);
        s.append(line, static_cast<std::size_t>(n));
    }
    // Cuts the overshoot so the result is exactly `size` bytes, usually ending mid-line:
    // logText(4097) ends with a partial line.
    s.resize(size);
    return s;
}

// Bytes from the top eight bits of a second linear congruential sequence seeded with 42:
// repeatable, with too little structure for deflate to shrink.
std::string noise(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t state = 42;
    for (char& c : s) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    return s;
}

// Gives each test its own temporary directory, with the source app.log and, beside it, app.log.gz,
// the output name compressFile is expected to report.
class CompressFileTest : public ::testing::Test {
protected:
    // Writes `content` as the source and compresses it, expecting success.
    std::string compress(const std::string& content) {
        writeFile(source, content);
        fs::path output;
        const std::error_code ec = Lumo::compressFile(source, output);
        // The checks do not stop the helper: the output's bytes are still returned for the
        // caller's own comparisons.
        EXPECT_EQ(ec.value(), 0) << ec.message();
        EXPECT_EQ(output, gz);
        return readFile(gz);
    }

    // dir must stay declared before source and gz: members are initialised in declaration order,
    // and both paths are built from it.
    TempDir dir;
    const fs::path source = dir / "app.log";
    const fs::path gz = dir / "app.log.gz";
};

TEST_F(CompressFileTest, ExtensionIsGz) { EXPECT_STREQ(Lumo::kGzipExtension, ".gz"); }

struct RoundTripCase {
    const char* name;
    std::string content;
};

// Runs the round-trip checks once per RoundTripCase, each instance with its own fixture and
// directory.
class CompressFileMemberTest : public CompressFileTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(CompressFileMemberTest, IsOneGzipMemberAroundZlibsOwnDeflate) {
    const std::string& input = GetParam().content;
    const std::string member = compress(input);
    // 20 bytes is the size of the empty member (10 header, 2 body, 8 trailer); the ASSERT also
    // keeps size - 18 below from wrapping around.
    ASSERT_GE(member.size(), 20u);

    EXPECT_EQ(member.substr(0, 10), kHeader);
    // The body lies between the 10-byte header and the 8-byte trailer and is size - 18 bytes long,
    // which is 2 bytes for the empty member.
    const std::string body = member.substr(10, member.size() - 18);
    // EXPECT_TRUE on the comparison prints only the body's size on a mismatch, rather than both
    // strings, which may be megabytes.
    EXPECT_TRUE(body == zlibDeflate(input)) << "deflate body differs from zlib's (" << body.size() << " bytes)";

    // crc32(0, Z_NULL, 0) yields zlib's initial CRC. The trailer must hold the CRC-32 of the
    // input, then its length modulo 2^32, both little-endian.
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(input.data()),
                            static_cast<uInt>(input.size()));
    EXPECT_EQ(littleEndian32(member, member.size() - 8), static_cast<std::uint32_t>(crc));
    EXPECT_EQ(littleEndian32(member, member.size() - 4), static_cast<std::uint32_t>(input.size()));

    EXPECT_TRUE(gunzip(member) == input);
    // Compression must leave the source exactly as written.
    EXPECT_EQ(readFile(source), input);
}

// Sizes around 4096 bytes, as the case names say, probe the edges of one buffer. The 300 KiB of
// noise and just over 3 MiB of log text need several deflate blocks. The last argument names each
// instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CompressFileMemberTest,
    ::testing::Values(RoundTripCase{"Empty", ""}, RoundTripCase{"OneByte", "x"},
                      RoundTripCase{"OneBelowTheBuffer", logText(4095)}, RoundTripCase{"ExactlyTheBuffer", logText(4096)},
                      RoundTripCase{"OneAboveTheBuffer", logText(4097)},
                      RoundTripCase{"IncompressibleBytes", noise(300 * 1024)},
                      RoundTripCase{"MegabytesOfLogText", logText(3 * 1024 * 1024 + 17)}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

// The whole member of an empty source is fixed at 20 bytes, so it is compared in full.
TEST_F(CompressFileTest, EmptySourceGivesExactlyTheTwentyByteMember) {
    EXPECT_EQ(compress(""), kEmptyMember);
}

// A 200 KiB file already stands at the output name, and 10000 bytes of log text compress far below
// that. A member shorter than 200 KiB shows no old bytes were left beyond the new ones.
TEST_F(CompressFileTest, ExistingOutputIsTruncatedAndReplaced) {
    writeFile(gz, noise(200 * 1024));
    const std::string input = logText(10000);
    const std::string member = compress(input);
    EXPECT_LT(member.size(), 200u * 1024u);
    EXPECT_TRUE(gunzip(member) == input);  // gunzip rejects bytes after the member
}

TEST_F(CompressFileTest, MissingSourceFailsWithENOENTAndCreatesNoOutput) {
    // Set to a non-empty value first, to show that compressFile writes the output path even when
    // it fails.
    fs::path output = "stale";
    EXPECT_EQ(Lumo::compressFile(source, output), generic(ENOENT));
    EXPECT_EQ(output, gz);
    // The directory is empty: neither an output nor a temporary was made.
    EXPECT_TRUE(listDir(dir.path()).empty());
}

// The temporary name is the output's file name with a dot before it and .tmp after, in the same
// directory, for relative, bare and absolute paths alike.
TEST_F(CompressFileTest, TemporaryNameIsHiddenBesideTheOutput) {
    struct Case { const char* path; const char* temporary; };
    const Case kCases[] = {{"d/x.log.gz", "d/.x.log.gz.tmp"}, {"x.gz", ".x.gz.tmp"}, {"/a/b/c.gz", "/a/b/.c.gz.tmp"}};
    for (const Case& c : kCases) EXPECT_EQ(Lumo::temporaryPath(c.path), fs::path(c.temporary)) << c.path;
}

// With a directory at the source name, the failure is EISDIR and only the directory remains.
TEST_F(CompressFileTest, SourceThatIsADirectoryFailsWithEISDIRAndLeavesNoOutput) {
    fs::create_directory(source);
    fs::path output = "stale";
    EXPECT_EQ(Lumo::compressFile(source, output), generic(EISDIR));
    EXPECT_EQ(output, gz);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"app.log"});
}

// An output from an earlier run survives a later failed compression unchanged, with no temporary
// beside it.
TEST_F(CompressFileTest, AFailureKeepsAnOutputThatWasAlreadyThere) {
    fs::create_directory(source);
    writeFile(gz, "an earlier, complete member");
    fs::path output;
    EXPECT_EQ(Lumo::compressFile(source, output), generic(EISDIR));
    EXPECT_EQ(readFile(gz), "an earlier, complete member");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"app.log", "app.log.gz"}));
}

// Each source mode is checked for output bits outside it: for 0640, an output of 0600 or 0640
// passes and 0644 fails. A narrower output, from the umask or otherwise, also passes.
TEST_F(CompressFileTest, TheOutputIsNoWiderThanTheSource) {
    struct Case { mode_t source; mode_t widest; };
    const Case kCases[] = {{0600, 0600}, {0640, 0640}, {0400, 0400}, {0644, 0644}};
    for (const Case& c : kCases) {
        writeFile(source, "secret\n");
        fs::permissions(source, static_cast<fs::perms>(c.source));
        fs::path output;
        ASSERT_EQ(Lumo::compressFile(source, output).value(), 0);
        const mode_t got = static_cast<mode_t>(fs::status(gz).permissions());
        EXPECT_EQ(got & ~c.widest, 0u) << std::oct << c.source << " gave " << got;
        // Removes the source so the next case's writeFile creates it afresh; this case's output is
        // left and compressed over.
        fs::remove(source);
    }
}

// The link's target may be kept from others by its directories alone, which
// the output does not share: only the owner's bits of the target are kept.
TEST_F(CompressFileTest, ASourceReachedThroughALinkGivesAnOutputForItsOwnerOnly) {
    // Clears the umask so the expected modes are exact, and restores it in the destructor even
    // when an ASSERT leaves the test early.
    struct Umask {
        mode_t saved = ::umask(0);
        ~Umask() { ::umask(saved); }
    } noUmask;
    fs::create_directory(dir / "private");
    const fs::path target = dir / "private" / "app.log";
    fs::create_symlink(target, source);
    struct Case { mode_t target; mode_t output; };
    // Only the owner's bits of the target survive: 0644 and 0640 give 0600, 0755 gives 0700, 0604
    // gives 0600, and 0400 stays 0400.
    const Case kCases[] = {{0644, 0600}, {0640, 0600}, {0755, 0700}, {0400, 0400}, {0604, 0600}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.target));
        writeFile(target, "kept from others\n");
        fs::permissions(target, static_cast<fs::perms>(c.target));
        fs::path output;
        ASSERT_EQ(Lumo::compressFile(source, output).value(), 0);
        EXPECT_EQ(output, gz);
        // symlink_status reads the mode of the output entry itself.
        EXPECT_EQ(static_cast<mode_t>(fs::symlink_status(gz).permissions()), c.output);
        EXPECT_EQ(gunzip(readFile(gz)), "kept from others\n");
        // The source is left as it was: the link and its target.
        EXPECT_EQ(fs::read_symlink(source), target);
        EXPECT_EQ(static_cast<mode_t>(fs::status(target).permissions()), c.target);
        // Removes the output and the target so each case starts clean; the link at the source name
        // stays and points at the target the next case writes.
        fs::remove(gz);
        fs::remove(target);
    }
}

struct NotAFileCase {
    const char* name;
    // Makes what stands at the source's name; returns a descriptor held open
    // while the compression runs, or -1.
    int (*plant)(const fs::path& dir, const fs::path& source);
    // The error compressFile must return for this entry.
    int err;
};

class CompressFileNotAFileTest : public CompressFileTest, public ::testing::WithParamInterface<NotAFileCase> {};

// A FIFO swapped in for a finished file must neither hang the compression nor
// leave a member behind.
TEST_P(CompressFileNotAFileTest, FailsAtOnceWithNoOutputAndNoTemporary) {
    // Planted before the listing is taken, so the planted entry is part of what must remain
    // afterwards.
    const int held = GetParam().plant(dir.path(), source);
    const std::vector<std::string> before = listDir(dir.path());
    fs::path output = "stale";
    std::error_code ec;
    {
        // The deadline object lives only for the call; the checks after it run outside its scope.
        BlockingDeadline deadline;
        ec = Lumo::compressFile(source, output);
    }
    EXPECT_EQ(ec, generic(GetParam().err)) << ec.message();
    EXPECT_EQ(output, gz);
    EXPECT_EQ(listDir(dir.path()), before);
    // Closes the descriptor the plant kept open, if it returned one.
    if (held >= 0) ::close(held);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, CompressFileNotAFileTest,
    ::testing::Values(
        NotAFileCase{"Fifo",
                     [](const fs::path&, const fs::path& source) {
                         ::mkfifo(source.c_str(), 0600);
                         return -1;
                     },
                     ENOTSUP},
        NotAFileCase{"FifoWithAWriter",
                     [](const fs::path&, const fs::path& source) {
                         ::mkfifo(source.c_str(), 0600);
                         // O_RDWR opens a FIFO without waiting for another end, so the FIFO has a
                         // writer while compressFile runs.
                         return ::open(source.c_str(), O_RDWR | O_CLOEXEC);
                     },
                     ENOTSUP},
        NotAFileCase{"LinkToAFifo",
                     [](const fs::path& dir, const fs::path& source) {
                         ::mkfifo((dir / "fifo").c_str(), 0600);
                         fs::create_symlink(dir / "fifo", source);
                         return -1;
                     },
                     ENOTSUP},
        NotAFileCase{"Socket",
                     [](const fs::path&, const fs::path& source) {
                         // An open of a socket fails with ENXIO, unlike the FIFO cases, which
                         // report ENOTSUP.
                         makeSocket(source);
                         return -1;
                     },
                     ENXIO}),
    [](const ::testing::TestParamInfo<NotAFileCase>& info) { return std::string(info.param.name); });

// syncDirectory on a file path syncs its parent. A path with no directory part means the working
// directory, a missing parent gives ENOENT, and a regular file used as a directory gives ENOTDIR.
TEST_F(CompressFileTest, SyncDirectorySyncsTheDirectoryThatHoldsTheFile) {
    // An empty regular file, used as a directory in the last case.
    writeFile(dir / "plain", "");
    const struct {
        fs::path file;
        int err;
    } cases[] = {
        {dir / "app.log.gz", 0},
        {"app.log.gz", 0},  // no directory part: the working directory
        {dir / "missing" / "app.log.gz", ENOENT},
        {dir / "plain" / "app.log.gz", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.native());
        const std::error_code ec = Lumo::syncDirectory(c.file);
        // Success is checked by value alone, so either category passes; failures must be
        // generic-category codes.
        if (c.err == 0)
            EXPECT_EQ(ec.value(), 0) << ec.message();
        else
            EXPECT_EQ(ec, generic(c.err));
    }
}

TEST_F(CompressFileTest, SyncDirectoryReportsADirectoryThatCannotBeOpened) {
    // A process with effective user id 0 can read any directory, so the EACCES case cannot arise.
    if (::geteuid() == 0) GTEST_SKIP() << "root opens any directory";
    fs::create_directory(dir / "closed");
    fs::permissions(dir / "closed", static_cast<fs::perms>(0300));  // write and search, no read
    const std::error_code ec = Lumo::syncDirectory(dir / "closed" / "app.log.gz");
    // Read permission is restored before the check, so the temporary directory can later be listed
    // and removed whatever the result.
    fs::permissions(dir / "closed", static_cast<fs::perms>(0700));
    EXPECT_EQ(ec, generic(EACCES));
}

// Mode bits mean nothing without the group they are for: the output is in the
// source's group, where the process may give it one.
TEST_F(CompressFileTest, TheOutputIsInTheSourcesGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file any group";
    // Any group other than the process's own; only root may chown a file to it.
    const gid_t other = ::getgid() + 4242;
    writeFile(source, "for the group\n");
    // An owner of -1 leaves the owner unchanged and sets only the group.
    ASSERT_EQ(::chown(source.c_str(), static_cast<uid_t>(-1), other), 0);
    fs::permissions(source, static_cast<fs::perms>(0640));
    fs::path output;
    ASSERT_EQ(Lumo::compressFile(source, output).value(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(gz.c_str(), &st), 0);
    // The output's group must be the source's, with no permission bit beyond 0640.
    EXPECT_EQ(st.st_gid, other);
    EXPECT_EQ(st.st_mode & ~0640 & 0777, 0u);
}

// A link at the output name is replaced by a regular file, and the file it pointed at keeps its
// content.
TEST_F(CompressFileTest, ALinkAtTheOutputNameIsReplacedAndItsTargetLeftAlone) {
    writeFile(dir / "victim", "untouched");
    fs::create_symlink(dir / "victim", gz);
    const std::string member = compress("line\n");
    EXPECT_EQ(gunzip(member), "line\n");
    EXPECT_EQ(fs::symlink_status(gz).type(), fs::regular_file);
    EXPECT_EQ(readFile(dir / "victim"), "untouched");
}

struct OutputFailureCase {
    const char* name;
    // Makes what stands at or beside the output name before the call.
    void (*plant)(const TempDir& dir, const fs::path& gz);
    int err;
};

class CompressFileOutputFailureTest : public CompressFileTest,
                                      public ::testing::WithParamInterface<OutputFailureCase> {};

// The listing is taken after planting, so the planted entry must still be there and nothing new
// may appear.
TEST_P(CompressFileOutputFailureTest, FailsWithTheErrnoAndLeavesTheSourceAndWhatWasPlanted) {
    const std::string input = logText(5000);
    writeFile(source, input);
    GetParam().plant(dir, gz);
    const std::vector<std::string> before = listDir(dir.path());
    fs::path output = "stale";
    EXPECT_EQ(Lumo::compressFile(source, output), generic(GetParam().err));
    EXPECT_EQ(output, gz);
    EXPECT_EQ(readFile(source), input);
    EXPECT_EQ(listDir(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, CompressFileOutputFailureTest,
    ::testing::Values(
        // A link at the temporary name is never written through, even when dangling.
        OutputFailureCase{"LinkAtTheTemporaryName",
                          [](const TempDir& dir, const fs::path& gz) {
                              // The dangling link points at a name that never comes to exist; the
                              // expected EEXIST shows the temporary is created without following
                              // it.
                              fs::create_symlink(dir / "elsewhere", Lumo::temporaryPath(gz));
                          },
                          EEXIST},
        OutputFailureCase{"DirectoryAtTheOutputName",
                          [](const TempDir&, const fs::path& gz) { fs::create_directory(gz); }, EISDIR}),
    [](const ::testing::TestParamInfo<OutputFailureCase>& info) { return std::string(info.param.name); });

struct FullDiskCase {
    const char* name;
    std::string content;
};

class CompressFileFullDiskTest : public CompressFileTest, public ::testing::WithParamInterface<FullDiskCase> {};

// Small members fail only at the final flush, large ones while copying; both
// must surface, and neither may leave a partial file behind.
TEST_P(CompressFileFullDiskTest, FailsWithEFBIGOrEIOAndLeavesOnlyTheSource) {
    const std::string& input = GetParam().content;
    writeFile(source, input);
    fs::path output;
    std::error_code ec;
    {
        // The limit object lives only for the call; the checks run after it is gone.
        FileSizeLimit limit(8);
        ec = Lumo::compressFile(source, output);
    }
    // Either code is accepted; EIO is also what a FileSink reports for any call after its first
    // failure. On a mismatch, the category name and value are printed.
    EXPECT_TRUE(ec == generic(EFBIG) || ec == generic(EIO)) << ec.category().name() << " " << ec.value();
    EXPECT_EQ(output, gz);
    EXPECT_TRUE(readFile(source) == input);
    // Only the source remains: no partial output and no temporary.
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"app.log"});
}

// Empty and one-line sources give small members, while 256 KiB of noise exceeds every buffer.
INSTANTIATE_TEST_SUITE_P(Sizes, CompressFileFullDiskTest,
                         ::testing::Values(FullDiskCase{"Empty", ""}, FullDiskCase{"Small", "one line\n"},
                                           FullDiskCase{"LargerThanEveryBuffer", noise(256 * 1024)}),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
