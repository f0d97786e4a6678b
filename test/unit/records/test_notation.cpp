/*
 * Checks two conversions against tables: an interval of microseconds, days and months into whole
 * seconds, and a text holding a day number into the microseconds of that day's midnight. Each call
 * also reports whether the result fits, and only then is the number compared. Both tables have
 * rows just inside and just outside the limits.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "records/notation.h"

namespace {

struct IntervalCase {
    int64_t time; // microseconds
    int32_t days, months;
    bool fits;
    int32_t seconds;
};

constexpr int64_t kSecond = 1000000;

// A month counts as 30 days and a day as 86400 seconds. So 828 months make 2146176000 seconds,
// which fits in int32_t, and 829 make 2148768000, which is past 2147483647.
const IntervalCase kIntervalCases[] = {
    {0, 0, 0, true, 0},
    {5400 * kSecond, 0, 0, true, 5400},
    {1500000, 0, 0, true, 1}, // truncated toward zero
    {-1500000, 0, 0, true, -1},
    {-500000, 1, 0, true, 86399}, // 1 day -0.5 s
    {500000, -1, 0, true, -86399},
    {0, 1, 0, true, 86400},
    {0, 0, 1, true, 30 * 86400},
    {0, 0, 12, true, 360 * 86400}, // not 365.25 days, as extract(epoch) counts a year
    {0, 0, -13, true, -390 * 86400},
    {0, 0, 828, true, 828 * 30 * 86400},
    {0, 0, 829, false, 0},
    {INT64_C(2147483647) * kSecond + 999999, 0, 0, true, INT_MAX},
    {INT64_C(2147483648) * kSecond, 0, 0, false, 0},
    {INT64_C(-2147483648) * kSecond - 999999, 0, 0, true, INT_MIN},
    {INT64_C(-2147483649) * kSecond, 0, 0, false, 0},
    {0, 24855, 0, true, 24855 * 86400},
    {0, 24856, 0, false, 0},
    {-86400 * kSecond, 24856, 0, true, 24855 * 86400}, // fits only once the time is counted
    {INT64_MAX, 0, 0, false, 0},
    {INT64_MIN, INT_MIN, INT_MIN, false, 0},
    {INT64_MAX, INT_MAX, INT_MAX, false, 0},
};

TEST(MvNotation, SecondsOfAnInterval)
{
    for (const IntervalCase &c : kIntervalCases) {
        SCOPED_TRACE(::testing::Message() << c.time << " us, " << c.days << " days, " << c.months << " months");
        int32_t seconds = 0;
        ASSERT_EQ(mvSecondsOfInterval(c.time, c.days, c.months, &seconds), c.fits);
        if (c.fits) {
            EXPECT_EQ(seconds, c.seconds);
        }
    }
}

constexpr int64_t kDay = kUsecsPerDay;

struct DatetimeCase {
    const char *text;
    bool ok;
    int64_t usecs;
};

// Day 11689 is the zero point, so 15000.75 loses its fraction and gives 15000 - 11689 = 3311 days.
// Text with no leading number reads as day 0, which is -11689 days.
const DatetimeCase kDatetimeCases[] = {
    {"11689", true, 0},
    {"15000.75", true, 3311 * kDay},
    {"11000.5", true, -688 * kDay}, // truncated toward zero: the midnight after day 11000
    {"15000abc", true, 3311 * kDay},
    {"abc", true, -11689 * kDay},
    {"", true, -11689 * kDay},
    {"  11690", true, kDay},
    {"-0.5", true, -11689 * kDay},
    {"106763680", true, 106751991 * kDay}, // the last day whose microseconds fit
    {"106763681", false, 0},
    {"-106740302", true, -106751991 * kDay},
    {"-106740303", false, 0},
    {"1e300", false, 0},
    {"-1e300", false, 0},
    {"inf", false, 0},
    {"-infinity", false, 0},
    {"nan", false, 0},
    {"9999999999", false, 0},
};

TEST(MvReadDatetime, MidnightOfTheDayAndNoOverflow)
{
    for (const DatetimeCase &c : kDatetimeCases) {
        SCOPED_TRACE(c.text);
        // No row expects 42, so an ok without a stored result is caught.
        int64_t usecs = 42;
        EXPECT_EQ(mvReadDatetime(c.text, &usecs), c.ok);
        if (c.ok) {
            EXPECT_EQ(usecs, c.usecs);
        }
    }
}

} // namespace
