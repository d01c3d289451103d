#include "System/Time.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>

namespace Tarvolin::Time {

namespace {

// The monotonic tick counter is CLOCK_MONOTONIC read in nanoseconds, so its
// timebase is 1/1 nanoseconds per tick.
constexpr double k_timebaseNumerator = 1.0;
constexpr double k_timebaseDenominator = 1.0;

uint64_t ReadTicks()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

Timestamp ReadWallClock()
{
    // Seconds and microseconds of the system time of day.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t microseconds = now.tv_nsec / 1000;
    return static_cast<int64_t>(now.tv_sec) * k_nanosecondsPerSecond + microseconds * 1000 -
           k_unixToTimestampSeconds * k_nanosecondsPerSecond;
}

struct ClockState {
    uint64_t startTicks;
    Timestamp startWallClock;
    double nanosecondsPerTick;
    double microsecondsPerTick;
    double millisecondsPerTick;
    double secondsPerTick;
};

// Captured once, on the first use of any clock function, on whichever thread
// gets there first; never refreshed.
const ClockState& State()
{
    static const ClockState state = [] {
        ClockState s{};
        s.startTicks = ReadTicks();
        s.startWallClock = ReadWallClock();
        const double ratio = k_timebaseNumerator / k_timebaseDenominator;
        s.nanosecondsPerTick = ratio;
        s.microsecondsPerTick = ratio * 0.001;
        s.millisecondsPerTick = ratio * 1e-6;
        s.secondsPerTick = ratio * 1e-9;
        return s;
    }();
    return state;
}

// Ticks times a factor, the product truncated toward zero into 64 bits.
inline uint64_t Scale(uint64_t ticks, double factor)
{
    return static_cast<uint64_t>(static_cast<double>(ticks) * factor);
}

inline int64_t FloorDivide(int64_t value, int64_t divisor)
{
    int64_t quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0)))
        --quotient;
    return quotient;
}

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2;
    const int64_t era = FloorDivide(year, 400);
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Reads an optionally signed decimal number after optional white space, as
// "%d" does; the value saturates at the int32 range. False when there are
// no digits.
bool ParseNumber(const char*& text, int32_t& value)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9')
        return false;
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (magnitude <= INT64_C(1) << 32)
            magnitude = magnitude * 10 + (*p - '0');
    }
    int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > INT32_MAX)
        signedValue = INT32_MAX;
    if (signedValue < INT32_MIN)
        signedValue = INT32_MIN;
    value = static_cast<int32_t>(signedValue);
    text = p;
    return true;
}

Timestamp TimeOfDay(int32_t hour, int32_t minute)
{
    Calendar calendar;
    calendar.year = 2000;
    calendar.month = 1;
    calendar.day = 1;
    calendar.hour = hour;
    calendar.minute = minute;
    return FromCalendar(calendar);
}

} // namespace

uint32_t GetSeconds()
{
    return static_cast<uint32_t>(Scale(ReadTicks(), State().secondsPerTick));
}

uint32_t GetMilliseconds()
{
    return static_cast<uint32_t>(Scale(ReadTicks(), State().millisecondsPerTick));
}

uint64_t GetMicroseconds()
{
    return Scale(ReadTicks(), State().microsecondsPerTick);
}

uint64_t GetNanoseconds()
{
    return Scale(ReadTicks(), State().nanosecondsPerTick);
}

Timestamp GetTimestamp()
{
    const ClockState& state = State();
    const uint64_t elapsed = ReadTicks() - state.startTicks;
    return state.startWallClock + static_cast<int64_t>(Scale(elapsed, state.nanosecondsPerTick));
}

Timestamp FromCalendar(const Calendar& calendar)
{
    // The same normalisation as timegm, done in 64-bit arithmetic: months
    // beyond 1-12 move the year, and days, hours, minutes and seconds out of
    // range simply add up.
    const int64_t monthIndex = static_cast<int64_t>(calendar.month) - 1;
    const int64_t year = static_cast<int64_t>(calendar.year) + FloorDivide(monthIndex, 12);
    const int64_t month = monthIndex - FloorDivide(monthIndex, 12) * 12 + 1;
    const int64_t days = DaysFromCivil(year, month, 1) + (static_cast<int64_t>(calendar.day) - 1);
    const int64_t seconds = days * 86400 + static_cast<int64_t>(calendar.hour) * 3600 +
                            static_cast<int64_t>(calendar.minute) * 60 + calendar.second;

    // Instants outside the Timestamp's range saturate at its ends.
    int64_t result = 0;
    if (__builtin_mul_overflow(seconds - k_unixToTimestampSeconds, k_nanosecondsPerSecond, &result) ||
        __builtin_add_overflow(result, static_cast<int64_t>(calendar.nanosecond), &result)) {
        return seconds < k_unixToTimestampSeconds ? std::numeric_limits<Timestamp>::min()
                                                  : std::numeric_limits<Timestamp>::max();
    }
    return result;
}

void ToCalendar(Timestamp timestamp, Calendar& calendar)
{
    int64_t nanosecond = timestamp % k_nanosecondsPerSecond;
    if (nanosecond < 0)
        nanosecond += k_nanosecondsPerSecond;
    // Whole seconds rounded down (so that an instant before 1970 is not moved
    // a second later), counted from 1970. time_t is 64-bit here: every
    // Timestamp's instant breaks down to its own fields, with no 32-bit clamp.
    const time_t seconds =
        static_cast<time_t>(FloorDivide(timestamp, k_nanosecondsPerSecond) + k_unixToTimestampSeconds);
    tm fields{};
    if (!gmtime_r(&seconds, &fields)) {
        calendar = Calendar{};
        return;
    }
    calendar.year = fields.tm_year + 1900;
    calendar.month = fields.tm_mon + 1;
    calendar.day = fields.tm_mday;
    calendar.hour = fields.tm_hour;
    calendar.minute = fields.tm_min;
    calendar.second = fields.tm_sec;
    calendar.nanosecond = static_cast<int32_t>(nanosecond);
    calendar.weekday = fields.tm_wday;
    calendar.dayOfYear = fields.tm_yday;
}

Timestamp ParseTimeOfDay(const char* text)
{
    int32_t hour = 0;
    int32_t minute = 0;
    if (text && ParseNumber(text, hour) && *text == ':') {
        ++text;
        ParseNumber(text, minute);
    }
    return TimeOfDay(hour, minute);
}

Timestamp GetTimeOfDay()
{
    Calendar now;
    ToCalendar(GetTimestamp(), now);
    return TimeOfDay(now.hour, now.minute);
}

namespace {
std::once_flag s_stopwatchOnce;
std::atomic<Timestamp> s_stopwatchStart{0};
std::atomic<int64_t> s_lastInterval{0};
} // namespace

void MeasureElapsed(bool start)
{
    std::call_once(s_stopwatchOnce, [] { s_stopwatchStart.store(GetTimestamp()); });
    if (!start)
        s_lastInterval.store(GetTimestamp() - s_stopwatchStart.load());
}

int64_t GetLastMeasuredInterval()
{
    return s_lastInterval.load();
}

} // namespace Tarvolin::Time

namespace Tarvolin::Random {

namespace {
std::once_flag s_seedOnce;
// Stepped without a lock: two threads drawing at once may get the same
// number, which is acceptable; the atomic only keeps that well-defined.
std::atomic<uint32_t> s_state{0};

inline uint32_t Step(uint32_t state)
{
    return state * 1103515245u + 12345u;
}
} // namespace

uint32_t Next()
{
    std::call_once(s_seedOnce, [] { s_state.store(Time::GetMilliseconds(), std::memory_order_relaxed); });
    const uint32_t first = Step(s_state.load(std::memory_order_relaxed));
    const uint32_t second = Step(first);
    s_state.store(second, std::memory_order_relaxed);
    return (first & 0xFFFF0000u) | (second >> 16);
}

} // namespace Tarvolin::Random
