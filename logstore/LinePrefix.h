#pragma once
// The prefix that the access-log writer puts before every stored chunk:
//   2026-12-15T20:52:26.123Z info envoy[140234] [Originator@5417 sub=Default] 
// built once and kept current by rewriting only the timestamp characters that
// changed, without allocating. Main thread only.

#include <cstddef>
#include <ostream>
#include <sstream>
#include <thread>

#include "logstore/Clock.h"

// Inserts the whole prefix for `time` and the `writer` thread.
void writeLinePrefix(std::ostream& out, const TimeMs& time, std::thread::id writer = std::this_thread::get_id());

// Brings a prefix that shows `lastTime` to `now` in place: all 24 timestamp
// characters when the second differs (earlier or later), characters 20-22 when
// only the millisecond does, nothing otherwise. Sets lastTime = now.
void updateTimestamp(TimeMs& lastTime, const TimeMs& now, std::ostream& prefixStream);

// updateTimestamp with a fresh clock reading.
void refreshTimestamp(TimeMs& lastTime, std::ostream& prefixStream);

class LinePrefix {
public:
    // Builds the prefix for the present time and the calling thread.
    LinePrefix();
    LinePrefix(const LinePrefix&) = delete;
    LinePrefix& operator=(const LinePrefix&) = delete;

    void refresh() { refreshTimestamp(lastTime, prefixStream); }
    const char* data() const { return prefixBuffer; }
    std::size_t size() const { return prefixLength; }

private:
    static constexpr std::size_t kCapacity = 128;  // the longest prefix is 104 characters

    char prefixBuffer[kCapacity];
    std::stringbuf prefixBuf{std::ios_base::in | std::ios_base::out};  // put area is prefixBuffer
    std::ostream prefixStream{&prefixBuf};
    std::size_t prefixLength = 0;
    TimeMs lastTime;
};
