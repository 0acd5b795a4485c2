/*
 * Writes the log-line prefix once into a fixed buffer and then keeps it current in place: the
 * constructor records the prefix length, and refresh patches only the timestamp characters that
 * changed.
 */
#include "logstore/LinePrefix.h"

#include <iomanip>
#include <thread>

namespace {

// The first millisecond digit in YYYY-MM-DDTHH:MM:SS.mmmZ.
constexpr int kMillisecondsPosition = 20;

}  // namespace

void writeLinePrefix(std::ostream& out, const TimeMs& time, std::thread::id writer) {
    writeTimestamp(out, time) << " info envoy[" << writer << "] [Originator@5417 sub=Default] ";
}

void updateTimestamp(TimeMs& lastTime, const TimeMs& now, std::ostream& prefixStream) {
    if (now.seconds != lastTime.seconds) {
        prefixStream.seekp(0, std::ios_base::beg);
        writeTimestamp(prefixStream, now);
    } else if (now.milliseconds != lastTime.milliseconds) {
        prefixStream.seekp(kMillisecondsPosition, std::ios_base::beg);
        prefixStream << std::setfill('0') << std::setw(3) << now.milliseconds;
    }
    lastTime = now;
}

void refreshTimestamp(TimeMs& lastTime, std::ostream& prefixStream) {
    TimeMs now;
    nowMs(now);
    updateTimestamp(lastTime, now, prefixStream);
}

LinePrefix::LinePrefix() {
    prefixBuf.pubsetbuf(prefixBuffer, kCapacity);
    nowMs(lastTime);
    writeLinePrefix(prefixStream, lastTime);
    // tellp after the first write is the prefix length; later updates only overwrite characters,
    // so the length never changes.
    prefixLength = static_cast<std::size_t>(prefixStream.tellp());
}
