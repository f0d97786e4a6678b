#include "records/notation.h"

#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

constexpr int64_t kSecondsPerDay = kUsecsPerDay / kUsecsPerSecond;
// The server's DAYS_PER_MONTH.
constexpr int64_t kSecondsPerMonth = 30 * kSecondsPerDay;

} // namespace

bool mvReadDatetime(const char *text, int64_t *usecs)
{
    const double days = std::trunc(std::atof(text) - static_cast<double>(kDayOffset));
    // Beyond this many days either way the microsecond count leaves 64 bits;
    // the comparison is false for NaN too.
    const double limit = static_cast<double>(INT64_MAX / kUsecsPerDay);
    if (!(std::fabs(days) <= limit))
        return false;
    *usecs = static_cast<int64_t>(days) * kUsecsPerDay;
    return true;
}

bool mvSecondsOfInterval(int64_t time, int32_t days, int32_t months, int32_t *seconds)
{
    // No term leaves 64 bits: |time| / 10^6 < 2^44, the calendar part < 2^53.
    const int64_t calendar =
        static_cast<int64_t>(months) * kSecondsPerMonth + static_cast<int64_t>(days) * kSecondsPerDay;
    int64_t whole = time / kUsecsPerSecond + calendar;
    // The fraction of a second has the sign of time; where the whole seconds
    // have the other sign, it takes one second off toward zero.
    const int64_t fraction = time % kUsecsPerSecond;
    if (whole > 0 && fraction < 0)
        --whole;
    else if (whole < 0 && fraction > 0)
        ++whole;
    if (whole < INT32_MIN || whole > INT32_MAX)
        return false;
    *seconds = static_cast<int32_t>(whole);
    return true;
}
