// The start-up scan's name matching: one file named by the input in an otherwise
// empty scratch directory, listed with prefix "envoy" and suffix ".log", must be
// found exactly when an independent reference accepts its name, with its number.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/system/error_code.hpp>

#include "logstore/ArchiveQueue.h"

namespace {

const std::string kPrefix = "envoy";
const std::string kSuffix = ".log";

// After one trailing ".gz" is dropped: prefix, an optional sign, one or more
// digits, suffix. The integer must fit a signed 64-bit value; the number is its
// magnitude.
bool reference(std::string name, std::uint64_t& number) {
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".gz") == 0) name.resize(name.size() - 3);
    if (name.size() < kPrefix.size() + kSuffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return false;
    const std::string middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    std::size_t pos = 0;
    bool negative = false;
    if (pos < middle.size() && (middle[pos] == '+' || middle[pos] == '-')) negative = middle[pos++] == '-';
    if (pos == middle.size()) return false;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (; pos < middle.size(); ++pos) {
        const char c = middle[pos];
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    number = magnitude;
    return true;
}

const std::string& scratchDirectory() {
    static const std::string dir = [] {
        char templ[] = "/tmp/quill-fuzz-names-XXXXXX";
        if (!::mkdtemp(templ)) std::abort();
        static std::string made;
        made = templ;
        std::atexit([] { ::rmdir(made.c_str()); });
        return made;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string name(reinterpret_cast<const char*>(data), size);
    for (char& c : name)
        if (c == '/' || c == '\0') c = '_';
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return 0;

    const std::string& dir = scratchDirectory();
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0) return 0;
    ::close(fd);

    boost::system::error_code ec;
    const LogFileList list = listLogFiles(dir, kPrefix, ec, kSuffix);
    ::unlink(path.c_str());
    if (ec) {
        std::fprintf(stderr, "listLogFiles failed: %s\n", ec.message().c_str());
        std::abort();
    }

    std::uint64_t want = 0;
    const bool match = reference(name, want);
    bool bad = list.size() != (match ? 1u : 0u);
    if (!bad && match) bad = list[0].first != want || list[0].second.filename().native() != name;
    if (bad) {
        std::fprintf(stderr, "name \"%s\": expected %s %llu, listed %zu entries", name.c_str(),
                     match ? "a match with number" : "no match", static_cast<unsigned long long>(want), list.size());
        for (const auto& entry : list)
            std::fprintf(stderr, " (%llu, %s)", static_cast<unsigned long long>(entry.first), entry.second.c_str());
        std::fprintf(stderr, "\n");
        std::abort();
    }
    return 0;
}
