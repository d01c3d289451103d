// Time and clocks: the monotonic tick in several units, the wall-clock
// Timestamp (nanoseconds since 2000-01-01 00:00:00 UTC), conversion between
// timestamps and UTC calendar fields, time-of-day values, the install
// stopwatch and the core's clock-seeded pseudo-random generator.
//
// The clock state (start tick, wall clock at that tick, conversion factors)
// is captured once, on the first call of any clock function, and never
// refreshed: later changes of the system's wall clock are not seen by
// GetTimestamp, which keeps counting from the captured moment with the
// monotonic counter.
#pragma once

#include <cstdint>

namespace Tarvolin::Time {

// Signed count of nanoseconds since 2000-01-01 00:00:00 UTC; negative values
// are instants before 2000.
using Timestamp = int64_t;

constexpr int64_t k_nanosecondsPerSecond = 1000000000;
// Seconds from 1970-01-01 to 2000-01-01.
constexpr int64_t k_unixToTimestampSeconds = 946684800;

// Broken-down UTC time. Building a timestamp reads the first seven fields;
// breaking one down fills all nine.
struct Calendar {
    int32_t year = 0;       // full year, e.g. 2009
    int32_t month = 0;      // 1-12
    int32_t day = 0;        // day of the month, 1-31
    int32_t hour = 0;       // 0-23
    int32_t minute = 0;
    int32_t second = 0;
    int32_t nanosecond = 0; // 0-999,999,999
    int32_t weekday = 0;    // 0 = Sunday
    int32_t dayOfYear = 0;  // 0 = 1 January
};

// Monotonic clocks (ticks times the unit's factor, truncated). The 32-bit
// ones return the low 32 bits and wrap; compare them by unsigned subtraction.
uint32_t GetSeconds();
uint32_t GetMilliseconds();
uint64_t GetMicroseconds();
uint64_t GetNanoseconds();

// Wall clock captured at first use plus the monotonic time since.
Timestamp GetTimestamp();

// UTC calendar fields to a timestamp; out-of-range fields are normalised
// (month 13 of 2000 is January 2001, second 60 is the next minute).
// Instants beyond the Timestamp range saturate at its ends.
Timestamp FromCalendar(const Calendar& calendar);
// Breaks a timestamp down in UTC into all nine fields.
void ToCalendar(Timestamp timestamp, Calendar& calendar);

// "%d:%d" as hour and minute on 2000-01-01 (second and nanosecond 0). What
// does not parse counts as 0; a null text is midnight.
Timestamp ParseTimeOfDay(const char* text);
// The current UTC hour and minute on 2000-01-01 (second and nanosecond 0).
// Compares with ParseTimeOfDay values as a time of day only.
Timestamp GetTimeOfDay();

// Install stopwatch. The first call of the process stores the current
// timestamp as the start; a call with false stores now - start as the last
// measured interval.
void MeasureElapsed(bool start);
// The last measured interval in nanoseconds (0 before any).
int64_t GetLastMeasuredInterval();

} // namespace Tarvolin::Time

namespace Tarvolin::Random {

// Pseudo-random number from a linear congruential generator seeded once with
// GetMilliseconds. Not for anything secret.
uint32_t Next();

} // namespace Tarvolin::Random
