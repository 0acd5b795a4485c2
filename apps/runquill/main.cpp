#include <sstream>
#include <thread>

#include "logstore/SectionLine.h"
#include "logstore/WriterMain.h"

namespace {

// The general writer's header is the Section line alone.
std::string makeFileHeader(std::thread::id) noexcept {
    std::ostringstream header;
    writeSectionLine(header);
    return header.str();
}

}  // namespace

int main(int argc, char** argv) {
    static constexpr WriterProfile kProfile{
        "Usage: runquill DIRECTORY MAXFILENUM MAXFILESIZE", "envoy", false, &makeFileHeader};
    runWriter(kProfile, argc, argv);
}
