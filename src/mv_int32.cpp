/*
 * Both readers turn text into a number and write their result only on success, so a failure leaves
 * the caller's variable as it was.
 */
#include "mv_convert.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

IntReadStatus mvReadInt32(const char *text, char terminator, int32_t *out)
{
    if (*text == '\0')
        return IntReadStatus::syntax;

    char *end = nullptr;
    // strtol never clears errno, so an ERANGE left from earlier would reject a good number.
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text)
        return IntReadStatus::syntax;
    if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX)
        return IntReadStatus::range;

    // The terminator is tested before isspace, so that one which is itself white space still ends
    // the skip.
    while (*end != '\0' && *end != terminator && std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    if (*end != '\0' && *end != terminator)
        return IntReadStatus::syntax;

    *out = static_cast<int32_t>(parsed);
    return IntReadStatus::ok;
}

bool mvReadDatetime(const char *text, int64_t *usecs)
{
    // 11690.75 leaves 1.75, cut to day 1; 11688.5 leaves -0.5, cut to day 0.
    const double days = std::trunc(std::atof(text) - static_cast<double>(kDayOffset));
    // Beyond this many days either way the microsecond count leaves 64 bits;
    // the comparison is false for NaN too.
    const double limit = static_cast<double>(INT64_MAX / kUsecsPerDay);
    if (!(std::fabs(days) <= limit))
        return false;
    *usecs = static_cast<int64_t>(days) * kUsecsPerDay;
    return true;
}
