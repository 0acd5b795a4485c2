/*
 * Reads the wall clock to milliseconds, writes it as UTC text, and reads the monotonic clock for
 * deadlines.
 */
#include "logstore/Clock.h"

#include <time.h>

#include <ctime>
#include <iomanip>

void nowMs(TimeMs& out) noexcept {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    out = toTimeMs(now);
}

TimeMs toTimeMs(const timeval& clock) noexcept { return {clock.tv_sec, clock.tv_usec / 1000}; }

std::ostream& writeTimestamp(std::ostream& out, const TimeMs& time) {
    const std::time_t seconds = static_cast<std::time_t>(time.seconds);
    std::tm calendar{};
    ::gmtime_r(&seconds, &calendar);
    // setw applies only to the millisecond field, so 7 ms prints as 007.
    return out << std::put_time(&calendar, "%FT%T") << '.' << std::setfill('0') << std::setw(3) << time.milliseconds
               << 'Z';
}

std::int64_t monotonicNanoseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened first so the nanosecond product is computed in 64 bits.
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}
