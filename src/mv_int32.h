// Reading the application's date, time and date-time notation.
#ifndef ZOROVUDI_MV_CONVERT_H
#define ZOROVUDI_MV_CONVERT_H

#include <cstdint>

// Longest selected part that is converted, and the buffer that holds it.
constexpr int32_t kConvertLimit = 20;
constexpr int kConvertBufferSize = kConvertLimit + 1;

// The application's day 0 is 1967-12-31; the server's is 2000-01-01.
constexpr int32_t kDayOffset = 11689;

constexpr int64_t kUsecsPerSecond = 1000000;
constexpr int64_t kUsecsPerDay = INT64_C(86400000000);

enum class IntReadStatus { ok, syntax, range };

// Reads a signed 32-bit integer as the server's old pg_atoi(text, 4, terminator)
// did: leading white space and one sign, trailing white space, and nothing but
// the end or the terminator after it (what follows the terminator is not read).
IntReadStatus mvReadInt32(const char *text, char terminator, int32_t *out);

// Reads a decimal number of days (atof: leading number, rest ignored, no number
// gives 0) and gives the timestamp at midnight of that day, in microseconds since
// 2000-01-01; the fraction of the day difference is truncated toward zero.
// False when the number is infinite, not a number, or leaves the 64-bit range.
bool mvReadDatetime(const char *text, int64_t *usecs);

#endif
