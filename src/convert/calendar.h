// The proleptic Gregorian calendar in the application's day numbers (day 0 =
// 1967-12-31, day -1 the day before), for years 1 to 9999: the dates that a
// four-digit year writes.
#ifndef ZOROVUDI_CONVERT_CALENDAR_H
#define ZOROVUDI_CONVERT_CALENDAR_H

#include "pure/no_server_headers.h"

#include <cstdint>

struct MvCivilDate {
    int32_t year;
    int32_t month; // 1 to 12
    int32_t day;   // 1 to 31
};

// Days from 1970-01-01 to the application's day 0.
constexpr int64_t kEpochToDayZero = 732;

// The day number of a date; the date need not exist (2024-02-31 is 2024-03-02).
constexpr int64_t mvDayNumber(int64_t year, int64_t month, int64_t day)
{
    // Howard Hinnant's days_from_civil, on a year that starts in March.
    const int64_t y = year - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468 + kEpochToDayZero;
}

// The first and last day numbers that show as a date.
constexpr int64_t kFirstDayNumber = mvDayNumber(1, 1, 1);
constexpr int64_t kLastDayNumber = mvDayNumber(9999, 12, 31);

// The date of a day number from kFirstDayNumber to kLastDayNumber.
MvCivilDate mvCivilDate(int64_t dayNumber);

// The days of a month, 1 to 12, of a year.
int32_t mvDaysInMonth(int32_t year, int32_t month);

#endif
