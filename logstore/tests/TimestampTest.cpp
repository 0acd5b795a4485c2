/*
 * Checks the clock and line-prefix helpers. toTimeMs truncates to milliseconds, writeTimestamp
 * prints UTC ISO 8601 with milliseconds, writeLinePrefix adds level, program, thread id and a
 * fixed tag, and updateTimestamp rewrites only the changed part of a prefix kept in a buffer.
 * TimestampTest moves the process to a UTC+9 zone for each test and restores TZ afterwards, so any
 * use of local time would show as a nine-hour shift. UpdateTimestampTest builds one prefix in a
 * 128-byte buffer, then checks byte by byte what each update changes.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "logstore/Clock.h"
#include "logstore/LinePrefix.h"

namespace {

// Collects writeTimestamp's output as a string so cases compare directly.
std::string timestamp(const TimeMs& time) {
    std::ostringstream out;
    writeTimestamp(out, time);
    return out.str();
}

// The prefix is expected to show the id exactly as operator<< prints it.
std::string threadIdText() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

// The whole prefix for the calling thread; only the timestamp part varies with `time`.
std::string expectedPrefix(const TimeMs& time) {
    return timestamp(time) + " info envoy[" + threadIdText() + "] [Originator@5417 sub=Default] ";
}

// The timestamp is UTC whatever the local zone is.
class TimestampTest : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv's text is copied at once because the setenv below may overwrite it.
        if (const char* tz = std::getenv("TZ")) oldTz = tz;
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
        // Without zone data the name means UTC; a POSIX rule needs none.
        if (localHour(0) != 9) {
            ::setenv("TZ", "JST-9", 1);
            ::tzset();
        }
        // At the epoch, UTC+9 local time is 09:00, which proves the zone took effect before any
        // case runs.
        ASSERT_EQ(localHour(0), 9);
    }
    void TearDown() override {
        // An empty optional means TZ was unset before the test, so it is removed again rather than
        // set to some value.
        if (oldTz) {
            ::setenv("TZ", oldTz->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // Local hour for a Unix time, through the reentrant localtime_r.
    static int localHour(std::time_t seconds) {
        std::tm local{};
        ::localtime_r(&seconds, &local);
        return local.tm_hour;
    }

    std::optional<std::string> oldTz;
};

// Milliseconds are microseconds divided by 1000 and rounded down: 7999 gives 7 and 999999 gives
// 999, never carrying into the seconds.
TEST(ClockTest, MicrosecondsAreTruncatedToMilliseconds) {
    const struct {
        long microseconds;
        std::int64_t milliseconds;
    } cases[] = {{0, 0}, {999, 0}, {1000, 1}, {7999, 7}, {999000, 999}, {999999, 999}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.microseconds);
        const TimeMs time = toTimeMs(timeval{1700000000, c.microseconds});
        EXPECT_EQ(time.seconds, 1700000000);
        EXPECT_EQ(time.milliseconds, c.milliseconds);
    }
}

// Cases cover zero padding of milliseconds, the leap day of 2000, 2^31 seconds (past a 32-bit
// time_t) and the last second of year 9999.
TEST_F(TimestampTest, TimesAreWrittenInUtcWithMilliseconds) {
    const struct {
        TimeMs time;
        const char* text;
    } cases[] = {
        {{0, 0}, "1970-01-01T00:00:00.000Z"},
        {{0, 7}, "1970-01-01T00:00:00.007Z"},
        {{0, 42}, "1970-01-01T00:00:00.042Z"},
        {{59, 999}, "1970-01-01T00:00:59.999Z"},
        {{1700000000, 5}, "2023-11-14T22:13:20.005Z"},
        {{951782400, 100}, "2000-02-29T00:00:00.100Z"},
        {{2147483648, 1}, "2038-01-19T03:14:08.001Z"},
        {{1798761599, 999}, "2026-12-31T23:59:59.999Z"},
        {{253402300799, 0}, "9999-12-31T23:59:59.000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(timestamp(c.time), c.text);
    }
}

TEST_F(TimestampTest, TheLinePrefixIsTheTimestampAndTheCallingThread) {
    const TimeMs time{1700000000, 5};
    std::ostringstream out;
    writeLinePrefix(out, time);
    EXPECT_EQ(out.str(), "2023-11-14T22:13:20.005Z info envoy[" + threadIdText() + "] [Originator@5417 sub=Default] ");
    // 68 is the fixed part: 24 timestamp characters, 12 for " info envoy[" and 32 for "]
    // [Originator@5417 sub=Default] ".
    EXPECT_EQ(out.str().size(), 68 + threadIdText().size());

    std::string other;
    std::string otherId;
    // A second thread must see its own id in the prefix, not the id of the thread that wrote
    // first.
    std::thread([&] {
        std::ostringstream text;
        writeLinePrefix(text, time);
        other = text.str();
        otherId = threadIdText();
    }).join();
    EXPECT_NE(otherId, threadIdText());
    EXPECT_EQ(other, "2023-11-14T22:13:20.005Z info envoy[" + otherId + "] [Originator@5417 sub=Default] ");
}

// The prefix kept in place the way LinePrefix keeps it: a stream over a fixed
// buffer. Bytes are planted where updateTimestamp must not write, to see that
// it leaves them alone.
class UpdateTimestampTest : public TimestampTest {
protected:
    // Filling with '#' marks every byte the prefix does not cover. pubsetbuf makes the stringbuf
    // write straight into buffer, as the assertion below confirms.
    void SetUp() override {
        TimestampTest::SetUp();
        std::memset(buffer, '#', sizeof buffer);
        buf.pubsetbuf(buffer, sizeof buffer);
        writeLinePrefix(stream, lastTime);
        // tellp after the first write is the prefix length, the only region that updates may
        // touch.
        prefixLength = static_cast<std::size_t>(stream.tellp());
        ASSERT_EQ(prefix(), expectedPrefix(lastTime));
    }

    std::string prefix() const { return std::string(buffer, prefixLength); }
    std::string all() const { return std::string(buffer, sizeof buffer); }

    // The buffer as a fresh prefix for `time` leaves it, with the planted bytes.
    std::string expectedBuffer(const TimeMs& time) const {
        std::string expected = all();
        expected.replace(0, prefixLength, expectedPrefix(time));
        return expected;
    }

    void update(const TimeMs& now) {
        updateTimestamp(lastTime, now, stream);
        EXPECT_EQ(lastTime.seconds, now.seconds);
        EXPECT_EQ(lastTime.milliseconds, now.milliseconds);
    }

    // 128 bytes must hold the 68 fixed characters plus the thread id.
    char buffer[128];
    std::stringbuf buf{std::ios_base::in | std::ios_base::out};
    std::ostream stream{&buf};
    std::size_t prefixLength = 0;
    // The time the buffered prefix shows. update() passes it to updateTimestamp, which must
    // advance it to `now`.
    TimeMs lastTime{1700000000, 5};
};

TEST_F(UpdateTimestampTest, ThePrefixLengthIsFixedBesideTheThreadId) {
    EXPECT_EQ(prefixLength, 68 + threadIdText().size());
    EXPECT_EQ(all().substr(prefixLength), std::string(sizeof buffer - prefixLength, '#'));
}

// Same second and millisecond: the planted X in the milliseconds (index 21) and the one in the
// month (index 5) must survive, proving nothing is written.
TEST_F(UpdateTimestampTest, TheSameMillisecondWritesNothing) {
    buffer[21] = 'X';
    buffer[5] = 'X';
    const std::string before = all();
    update({1700000000, 5});
    EXPECT_EQ(all(), before);
}

// Timestamp layout: seconds at 17-18, '.' at 19, milliseconds at 20-22 and 'Z' at 23. The X's at
// 18 and 23 lie outside the milliseconds and must stay, while 20-22 get the zero-padded value; for
// example, 6 becomes 006.
TEST_F(UpdateTimestampTest, ANewMillisecondRewritesOnlyTheMilliseconds) {
    buffer[18] = 'X';
    buffer[23] = 'X';
    for (const auto& ms : {6, 90, 999, 0}) {
        SCOPED_TRACE(ms);
        const std::string before = all();
        update({1700000000, ms});
        std::string expected = before;
        char digits[4];
        std::snprintf(digits, sizeof digits, "%03d", ms);
        expected.replace(20, 3, digits);
        EXPECT_EQ(all(), expected);
    }
}

// A new second rewrites indices 0-23 in full. The X at 24 and the one on the last prefix byte show
// that the space and the rest of the prefix are left alone.
TEST_F(UpdateTimestampTest, ANewSecondRewritesTheWholeTimestampAndNothingElse) {
    buffer[24] = 'X';  // the space after the timestamp
    buffer[prefixLength - 1] = 'X';
    update({1700000001, 5});
    std::string expected = expectedBuffer({1700000001, 5});
    expected[24] = 'X';
    expected[prefixLength - 1] = 'X';
    EXPECT_EQ(all(), expected);

    // 3600 seconds later the hour goes from 22 to 23, still within the same 24 characters.
    update({1700003600, 123});
    expected.replace(0, 24, "2023-11-14T23:13:20.123Z");
    EXPECT_EQ(all(), expected);
}

// An earlier time must be caught too. All 24 characters are X beforehand, so any character left
// unwritten would show.
TEST_F(UpdateTimestampTest, AClockSetBackRewritesAllTwentyFourCharacters) {
    for (int i = 0; i < 24; ++i) buffer[i] = 'X';
    update({1600000000, 5});
    EXPECT_EQ(all(), expectedBuffer({1600000000, 5}));
    EXPECT_EQ(prefix().substr(0, 24), "2020-09-13T12:26:40.005Z");

    // Then forward again within that second.
    update({1600000000, 6});
    EXPECT_EQ(all(), expectedBuffer({1600000000, 6}));
}

// ISO timestamps of four-digit years sort as the times they show.
TEST_F(TimestampTest, LinePrefixShowsTheClockAtItsBuildAndAtEachRefresh) {
    // before and after bracket the construction, so the shown timestamp must lie between them.
    // Each later round does the same around refresh().
    TimeMs before;
    nowMs(before);
    LinePrefix prefix;
    TimeMs after;
    nowMs(after);
    const std::string tail = " info envoy[" + threadIdText() + "] [Originator@5417 sub=Default] ";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(prefix.size(), 68 + threadIdText().size());
        const std::string text(prefix.data(), prefix.size());
        EXPECT_EQ(text.substr(24), tail);
        EXPECT_LE(timestamp(before), text.substr(0, 24));
        EXPECT_GE(timestamp(after), text.substr(0, 24));

        nowMs(before);
        prefix.refresh();
        nowMs(after);
    }
}

}  // namespace
