/*
 * Checks the day-number calendar two ways: a walk over its whole range compares both conversions
 * with a date stepped alongside, and fixed anchors tie the numbers to known dates, leap years and
 * a separate model.
 */
#include <gtest/gtest.h>

#include "convert/calendar.h"
#include "convert_model.h"

namespace {

// Every day of years 1 to 9999 in turn: each day number is the day after the
// one before, both ways.
TEST(MvCalendar, EveryDayFollowsTheOneBefore)
{
    // Carried forward by hand below, so the walk relies on mvDaysInMonth for month ends as well as
    // on the two conversions.
    MvCivilDate want{1, 1, 1};
    for (int64_t day = kFirstDayNumber; day <= kLastDayNumber; ++day) {
        const MvCivilDate got = mvCivilDate(day);
        ASSERT_TRUE(got.year == want.year && got.month == want.month && got.day == want.day) << "day " << day;
        ASSERT_EQ(mvDayNumber(want.year, want.month, want.day), day);
        if (++want.day > mvDaysInMonth(want.year, want.month)) {
            want.day = 1;
            if (++want.month > 12) {
                want.month = 1;
                ++want.year;
            }
        }
    }
    // The step after 9999-12-31 carries into year 10000; a range ending one day early would leave
    // 9999 here.
    EXPECT_EQ(want.year, 10000);
}

TEST(MvCalendar, AgreesWithTheModelAtItsAnchors)
{
    EXPECT_EQ(mvDayNumber(1967, 12, 31), 0);
    EXPECT_EQ(mvDayNumber(1967, 12, 30), -1);
    EXPECT_EQ(mvDayNumber(2000, 1, 1), 11689); // the server's day 0
    for (const int year : {1, 4, 100, 400, 1600, 1752, 1899, 1900, 2000, 2100, 2400, 9999})
        for (const int month : {1, 2, 3, 12})
            EXPECT_EQ(mvDayNumber(year, month, 1), modelDayNumber(year, month, 1)) << year << "-" << month;
    EXPECT_EQ(kFirstDayNumber, -718430);
    EXPECT_EQ(kLastDayNumber, 2933628);
    EXPECT_EQ(mvDaysInMonth(1900, 2), 28);
    EXPECT_EQ(mvDaysInMonth(2000, 2), 29);
    EXPECT_EQ(mvDaysInMonth(2024, 2), 29);
}

} // namespace
