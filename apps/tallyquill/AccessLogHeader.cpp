/*
 * Builds the access-log writer's two-line file header, so each file opens with the Section line
 * and then a prefixed line giving the format its stored lines follow. The prefix is built from the
 * writer thread's id and a fresh clock reading.
 */
#include "apps/tallyquill/AccessLogHeader.h"

#include <sstream>

#include "logstore/LinePrefix.h"
#include "logstore/SectionLine.h"

const std::string accessLogFormat =
    "%START_TIME% %REQ(:METHOD)% %REQ(X-ENVOY-ORIGINAL-PATH?:PATH)% %PROTOCOL% %RESPONSE_CODE% "
    "%RESPONSE_CODE_DETAILS% %RESPONSE_FLAGS% %BYTES_RECEIVED% %BYTES_SENT% %DURATION% "
    "%RESP(X-ENVOY-UPSTREAM-SERVICE-TIME)% %RESPONSE_TX_DURATION% %DOWNSTREAM_REMOTE_ADDRESS% "
    "%DOWNSTREAM_LOCAL_ADDRESS% %UPSTREAM_LOCAL_ADDRESS% %UPSTREAM_HOST%\n";

std::string makeFileHeader(std::thread::id writer) noexcept {
    std::ostringstream header;
    writeSectionLine(header);
    // A clock reading of its own: line 2 may show a later time than line 1.
    TimeMs now;
    nowMs(now);
    writeLinePrefix(header, now, writer);
    // The format text ends in a newline, so the header ends on a complete line before the first
    // stored chunk.
    header << accessLogFormat;
    return header.str();
}
