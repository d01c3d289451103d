#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <random>
#include <thread>

#include "System/Time.h"

namespace {

using namespace Tarvolin;
using Time::Calendar;
using Time::Timestamp;

constexpr int64_t k_second = 1000000000;

// CLOCK_MONOTONIC as the C library reads it, in nanoseconds.
uint64_t MonotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Calendar fields of instants across the whole Timestamp range, computed
// independently of the C library (proleptic Gregorian, UTC).
struct BreakdownCase {
    const char* name;
    Timestamp timestamp;
    Calendar fields;
};

const BreakdownCase k_breakdowns[] = {
    {"Epoch2000", 0, {2000, 1, 1, 0, 0, 0, 0, 6, 0}},
    {"OneNanosecondBefore", -1, {1999, 12, 31, 23, 59, 59, 999999999, 5, 364}},
    {"HalfSecondBefore1970", -946684800 * k_second - 500000000, {1969, 12, 31, 23, 59, 59, 500000000, 3, 364}},
    {"Past2038", INT64_C(2147483648) * k_second, {2068, 1, 19, 3, 14, 8, 0, 4, 18}},
    {"In2042", INT64_C(1334063400) * k_second + 123, {2042, 4, 10, 13, 10, 0, 123, 4, 99}},
    {"Before1901", INT64_C(-3944678400) * k_second + 7, {1874, 12, 31, 0, 0, 0, 7, 4, 364}},
    {"Latest", std::numeric_limits<Timestamp>::max(), {2292, 4, 10, 23, 47, 16, 854775807, 0, 100}},
    {"Earliest", std::numeric_limits<Timestamp>::min(), {1707, 9, 22, 0, 12, 43, 145224192, 4, 264}},
};

void PrintTo(const BreakdownCase& c, std::ostream* out)
{
    *out << c.name;
}

class TimeBreakdown : public ::testing::TestWithParam<BreakdownCase> {};

TEST_P(TimeBreakdown, FieldsOfTheInstant)
{
    const BreakdownCase& c = GetParam();
    Calendar got;
    Time::ToCalendar(c.timestamp, got);
    EXPECT_EQ(got.year, c.fields.year);
    EXPECT_EQ(got.month, c.fields.month);
    EXPECT_EQ(got.day, c.fields.day);
    EXPECT_EQ(got.hour, c.fields.hour);
    EXPECT_EQ(got.minute, c.fields.minute);
    EXPECT_EQ(got.second, c.fields.second);
    EXPECT_EQ(got.nanosecond, c.fields.nanosecond);
    EXPECT_EQ(got.weekday, c.fields.weekday);
    EXPECT_EQ(got.dayOfYear, c.fields.dayOfYear);
    // And back again.
    EXPECT_EQ(Time::FromCalendar(got), c.timestamp);
}

INSTANTIATE_TEST_SUITE_P(Instants, TimeBreakdown, ::testing::ValuesIn(k_breakdowns),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimeCalendar, RoundTripAcrossTheWholeRange)
{
    std::mt19937_64 random(20090101);
    std::uniform_int_distribution<Timestamp> any(std::numeric_limits<Timestamp>::min(),
                                                 std::numeric_limits<Timestamp>::max());
    for (int i = 0; i < 20000; ++i) {
        const Timestamp t = any(random);
        Calendar fields;
        Time::ToCalendar(t, fields);
        ASSERT_EQ(Time::FromCalendar(fields), t) << t;
        ASSERT_GE(fields.nanosecond, 0);
        ASSERT_LT(fields.nanosecond, 1000000000);
    }
    // Around whole seconds on both sides of 1970 and 2000.
    for (Timestamp base : {Timestamp{0}, -946684800 * k_second}) {
        for (Timestamp delta = -3 * k_second; delta <= 3 * k_second; delta += k_second / 4) {
            for (Timestamp nudge : {Timestamp{-1}, Timestamp{0}, Timestamp{1}}) {
                const Timestamp t = base + delta + nudge;
                Calendar fields;
                Time::ToCalendar(t, fields);
                ASSERT_EQ(Time::FromCalendar(fields), t) << t;
            }
        }
    }
}

// FromCalendar must normalise exactly as the C library's timegm does.
struct NormaliseCase {
    int year, month, day, hour, minute, second;
};

TEST(TimeCalendar, NormalisesLikeTimegm)
{
    const NormaliseCase cases[] = {
        {2000, 13, 1, 0, 0, 0},   // January 2001
        {2000, 0, 1, 0, 0, 0},    // December 1999
        {2000, -13, 15, 0, 0, 0},
        {2000, 25, 1, 0, 0, 0},
        {2001, 2, 29, 0, 0, 0},   // no leap day: 1 March
        {2000, 2, 29, 12, 0, 0},  // leap year (divisible by 400)
        {1900, 2, 29, 0, 0, 0},   // not a leap year
        {2100, 3, 0, 0, 0, 0},    // day 0: last of February
        {2024, 1, 32, 0, 0, 0},
        {2024, 6, 1, 25, 61, 61},
        {2024, 6, 1, -1, -1, -1},
        {1969, 12, 31, 23, 59, 59},
        {1901, 12, 13, 20, 45, 51},
        {2038, 1, 19, 3, 14, 8},
        {2200, 7, 4, 1, 2, 3},
        {1750, 1, 1, 0, 0, 0},
    };
    for (const NormaliseCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour
                                          << ":" << c.minute << ":" << c.second);
        tm fields{};
        fields.tm_year = c.year - 1900;
        fields.tm_mon = c.month - 1;
        fields.tm_mday = c.day;
        fields.tm_hour = c.hour;
        fields.tm_min = c.minute;
        fields.tm_sec = c.second;
        const time_t expected = timegm(&fields);
        Calendar calendar;
        calendar.year = c.year;
        calendar.month = c.month;
        calendar.day = c.day;
        calendar.hour = c.hour;
        calendar.minute = c.minute;
        calendar.second = c.second;
        calendar.nanosecond = 250;
        EXPECT_EQ(Time::FromCalendar(calendar),
                  (static_cast<int64_t>(expected) - 946684800) * k_second + 250);
    }
}

TEST(TimeCalendar, OutOfRangeInstantsSaturate)
{
    Calendar calendar;
    calendar.year = 3000;
    calendar.month = 1;
    calendar.day = 1;
    EXPECT_EQ(Time::FromCalendar(calendar), std::numeric_limits<Timestamp>::max());
    calendar.year = 1000;
    EXPECT_EQ(Time::FromCalendar(calendar), std::numeric_limits<Timestamp>::min());
    calendar.year = std::numeric_limits<int32_t>::max();
    calendar.month = std::numeric_limits<int32_t>::max();
    calendar.day = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(Time::FromCalendar(calendar), std::numeric_limits<Timestamp>::max());
    calendar.year = std::numeric_limits<int32_t>::min();
    calendar.month = std::numeric_limits<int32_t>::min();
    calendar.day = std::numeric_limits<int32_t>::min();
    EXPECT_EQ(Time::FromCalendar(calendar), std::numeric_limits<Timestamp>::min());
}

struct TimeOfDayCase {
    const char* text;
    int64_t secondsAfterMidnight;
};

TEST(TimeOfDay, ParsesHourAndMinute)
{
    const TimeOfDayCase cases[] = {
        {"23:59", 86340},
        {"08:30", 8 * 3600 + 30 * 60},
        {"0:0", 0},
        {" 7: 5", 7 * 3600 + 5 * 60},
        {"12:30:45", 12 * 3600 + 30 * 60}, // seconds are not read
        {"24:00", 86400},                  // normalised into 2 January
        {"-1:30", -1800},
        // What does not parse counts as 0.
        {"12", 12 * 3600},
        {"12:", 12 * 3600},
        {"12 :30", 12 * 3600},
        {"abc", 0},
        {"", 0},
        {nullptr, 0},
        {"99999999999999999999:0", std::numeric_limits<int32_t>::max() * INT64_C(3600)},
    };
    for (const TimeOfDayCase& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        const int64_t expected = c.secondsAfterMidnight > std::numeric_limits<int64_t>::max() / k_second
                                     ? std::numeric_limits<int64_t>::max()
                                     : c.secondsAfterMidnight * k_second;
        EXPECT_EQ(Time::ParseTimeOfDay(c.text), expected);
    }
}

TEST(TimeOfDay, CurrentTimeOfDayMatchesTheSystemClock)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        const time_t before = time(nullptr);
        const Timestamp ours = Time::GetTimeOfDay();
        const time_t after = time(nullptr);
        if (before / 60 != after / 60)
            continue; // a minute turned over in between; try again
        tm fields{};
        gmtime_r(&before, &fields);
        EXPECT_EQ(ours, (fields.tm_hour * INT64_C(3600) + fields.tm_min * 60) * k_second);
        char text[16];
        snprintf(text, sizeof(text), "%02d:%02d", fields.tm_hour, fields.tm_min);
        EXPECT_EQ(Time::ParseTimeOfDay(text), ours);
        return;
    }
    FAIL() << "the minute kept turning over";
}

TEST(TimeClock, UnitsAgreeAndAdvance)
{
    // The C library's own reading of the counter, before the first reading
    // and after the last.
    const uint64_t libraryBefore = MonotonicNanoseconds();
    const uint64_t ns0 = Time::GetNanoseconds();
    const uint64_t us0 = Time::GetMicroseconds();
    const uint32_t ms0 = Time::GetMilliseconds();
    const uint32_t s0 = Time::GetSeconds();
    const Timestamp t0 = Time::GetTimestamp();

    std::this_thread::sleep_for(std::chrono::milliseconds(30));

    const uint64_t ns1 = Time::GetNanoseconds();
    const uint64_t us1 = Time::GetMicroseconds();
    const uint32_t ms1 = Time::GetMilliseconds();
    const uint32_t s1 = Time::GetSeconds();
    const Timestamp t1 = Time::GetTimestamp();
    const uint64_t ns2 = Time::GetNanoseconds();
    const uint64_t libraryAfter = MonotonicNanoseconds();

    EXPECT_GE(ns1 - ns0, 30000000u);
    EXPECT_GE(us1 - us0, 30000u);
    EXPECT_GE(static_cast<uint32_t>(ms1 - ms0), 30u); // wrapping subtraction
    EXPECT_GE(t1 - t0, 30 * 1000000);
    // The units describe one counter: each reading lies between the
    // nanosecond readings taken before and after it (with one unit of room
    // for the truncation of the scaled count). Microseconds are nanoseconds
    // / 1000, milliseconds / 1000000, seconds / 1000000000.
    EXPECT_LE(us0, ns1 / 1000 + 1);
    EXPECT_GE(us1, ns0 / 1000);
    const uint32_t msFromNs0 = static_cast<uint32_t>(ns0 / 1000000);
    EXPECT_LE(static_cast<uint32_t>(ms0 - msFromNs0), static_cast<uint32_t>((ns1 - ns0) / 1000000) + 1);
    const struct {
        uint32_t seconds;
        uint64_t before;
        uint64_t after;
    } secondReadings[] = {{s0, ns0, ns1}, {s1, ns1, ns2}};
    for (const auto& reading : secondReadings) {
        EXPECT_LE(reading.before / 1000000000u, uint64_t(reading.seconds) + 1u);
        EXPECT_LE(uint64_t(reading.seconds), reading.after / 1000000000u + 1u);
    }
    // The counter is the one the C library reads: every reading lies
    // between the library's readings before and after them (a microsecond
    // of room for the scaling through a double).
    EXPECT_LE(libraryBefore, ns0 + 1000u);
    EXPECT_LE(ns2, libraryAfter + 1000u);
    EXPECT_LE(libraryBefore / 1000000000u, uint64_t(s0) + 1u);
    EXPECT_LE(uint64_t(s1), libraryAfter / 1000000000u + 1u);
}

TEST(TimeClock, TimestampIsTheWallClockInNanosecondsSince2000)
{
    auto wallClock = [] {
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        return (static_cast<int64_t>(wall.tv_sec) - 946684800) * k_second + wall.tv_nsec;
    };
    const Timestamp before = wallClock();
    const Timestamp ours = Time::GetTimestamp();
    const Timestamp after = wallClock();
    // Between the wall clock's readings before and after it. The wall clock
    // was captured at first use; allow for drift since then.
    EXPECT_GE(ours, before - 2 * k_second);
    EXPECT_LE(ours, after + 2 * k_second);
}

TEST(TimeClock, StopwatchMeasuresFromTheFirstStart)
{
    Time::MeasureElapsed(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Time::MeasureElapsed(false);
    const int64_t first = Time::GetLastMeasuredInterval();
    EXPECT_GE(first, 20 * 1000000);
    // A later start does not move the start: the next interval is longer.
    Time::MeasureElapsed(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Time::MeasureElapsed(false);
    EXPECT_GE(Time::GetLastMeasuredInterval(), first + 5 * 1000000);
}

TEST(Random, FollowsTheTwoStepGenerator)
{
    // Each number is (first state & 0xFFFF0000) | (second state >> 16), with
    // state = state * 1103515245 + 12345. Two consecutive numbers pin the
    // hidden low half of the state between them: some value of it must
    // produce the next number, and the one after.
    const uint32_t a = Random::Next();
    const uint32_t b = Random::Next();
    const uint32_t c = Random::Next();
    auto step = [](uint32_t s) { return s * 1103515245u + 12345u; };
    int matches = 0;
    for (uint32_t low = 0; low < 0x10000u; ++low) {
        const uint32_t state = ((a & 0xFFFFu) << 16) | low; // second state of a
        const uint32_t s1 = step(state);
        const uint32_t s2 = step(s1);
        if ((s1 & 0xFFFF0000u) != (b & 0xFFFF0000u) || (s2 >> 16) != (b & 0xFFFFu))
            continue;
        const uint32_t s3 = step(s2);
        const uint32_t s4 = step(s3);
        if ((s3 & 0xFFFF0000u) == (c & 0xFFFF0000u) && (s4 >> 16) == (c & 0xFFFFu))
            ++matches;
    }
    EXPECT_GE(matches, 1);
}

} // namespace
