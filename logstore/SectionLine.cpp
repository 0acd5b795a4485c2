/*
 * Writes the header line that opens a log file: a fresh clock reading through writeTimestamp, then
 * the process id and the build's version, build number and option.
 */
#include "logstore/SectionLine.h"

#include <unistd.h>

#include "logstore/Clock.h"

void writeSectionLine(std::ostream& out) {
    TimeMs now;
    nowMs(now);
    writeTimestamp(out, now) << " Section for Korvex OrbitalKeeper, pid=" << ::getpid()
                             << ", version=" << QUILL_PRODUCT_VERSION << ", build=" << QUILL_BUILD_NUMBER
                             << ", option=" << "Release" << std::endl;
}
