// The application's date, time and date-time notation, read and written: a
// date is a day number (day 0 = 1967-12-31), a time of day a number of
// seconds, a date-time a decimal day number. The numbers themselves are read
// by records/int32.h.
#ifndef ZOROVUDI_RECORDS_NOTATION_H
#define ZOROVUDI_RECORDS_NOTATION_H

#include "pure/no_server_headers.h"

#include <cstdint>

// Longest selected part that is converted, and the buffer that holds it.
constexpr int32_t kConvertLimit = 20;
constexpr int kConvertBufferSize = kConvertLimit + 1;

// The application's day 0 is 1967-12-31; the server's is 2000-01-01.
constexpr int32_t kDayOffset = 11689;

constexpr int64_t kUsecsPerSecond = 1000000;
constexpr int64_t kUsecsPerDay = INT64_C(86400000000);

// Reads a decimal number of days (atof: leading number, rest ignored, no number
// gives 0) and gives the timestamp at midnight of that day, in microseconds since
// 2000-01-01; the fraction of the day difference is truncated toward zero.
// False when the number is infinite, not a number, or leaves the 64-bit range.
bool mvReadDatetime(const char *text, int64_t *usecs);

// The whole seconds of an interval (time in microseconds, days, months),
// truncated toward zero, a day counted as 86,400 s and a month as 30 days, as
// the server compares intervals: the time reader's interval of that many
// seconds equals the one given, to the second. False when they leave the
// 32-bit range.
bool mvSecondsOfInterval(int64_t time, int32_t days, int32_t months, int32_t *seconds);

#endif
