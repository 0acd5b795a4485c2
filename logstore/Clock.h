#pragma once
// The clock with milliseconds and its 24-character UTC text.

#include <sys/time.h>

#include <cstdint>
#include <ostream>

// A point in time: whole seconds since the epoch and the milliseconds within
// that second (0..999, truncated from the clock's microseconds).
struct TimeMs {
    std::int64_t seconds = 0;
    std::int64_t milliseconds = 0;
};

// Reads the clock into `out`.
void nowMs(TimeMs& out) noexcept;

// The monotonic clock in nanoseconds, for deadlines that no clock change moves.
std::int64_t monotonicNanoseconds() noexcept;

// The clock's time value as a TimeMs; the microseconds are truncated, never
// rounded up into the next second: 999999 us -> 999 ms, 999 us -> 0 ms.
TimeMs toTimeMs(const timeval& clock) noexcept;

// Inserts YYYY-MM-DDTHH:MM:SS.mmmZ in UTC and returns `out`:
//   {0, 7}          -> 1970-01-01T00:00:00.007Z
//   {1700000000, 5} -> 2023-11-14T22:13:20.005Z
// Positions: year 0-3, 'T' at 10, '.' at 19, milliseconds 20-22, 'Z' at 23.
std::ostream& writeTimestamp(std::ostream& out, const TimeMs& time);
