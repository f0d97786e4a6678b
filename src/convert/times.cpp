/*
 * Turns seconds since midnight into clock text and back. Both directions check everything before
 * they write, so a refused value leaves the output untouched. Text of the wrong form fails as
 * syntax, while a well-formed time that no clock shows fails as dateRange.
 */
#include "convert/times.h"

namespace {

const char *const kStoredForm = "time shows stored seconds: digits with an optional sign.";
const char *const kRange = "A time of day is 0 to 86399 seconds.";
const char *const kShownForm = "The time is not written as the conversion writes one: hh:mm:ss, or hh:mm with "
                               "time(hh:mm).";
const char *const kNoSuchTime = "There is no such time of day: the hour is 0 to 23, the minute and second 0 to 59.";

bool readTwo(const char *p, int32_t n, int32_t *i, int least, int32_t *value)
{
    int count = 0;
    int32_t v = 0;
    while (*i < n && count < 2 && mvIsDigit(p[*i])) {
        v = v * 10 + (p[(*i)++] - '0');
        ++count;
    }
    *value = v;
    return count >= least;
}

} // namespace

MvPieceResult mvReadSeconds(const char *p, int32_t n, int32_t *seconds)
{
    int64_t value = 0;
    bool tooLong = false;
    // Ten digits fit int64_t with room to spare; a longer number is well formed but too large,
    // hence the range error.
    if (!mvReadStoredInteger(p, n, 10, &value, &tooLong))
        return mvPieceFails(tooLong ? MvConvertStatus::dateRange : MvConvertStatus::syntax,
                            tooLong ? kRange : kStoredForm);
    if (value < 0 || value >= kSecondsPerDay)
        return mvPieceFails(MvConvertStatus::dateRange, kRange);
    *seconds = static_cast<int32_t>(value);
    return mvPieceOk();
}

MvPieceResult mvTimeShown(const MvConversion &c, const char *p, int32_t n, MvOutput *out)
{
    int32_t seconds = 0;
    const MvPieceResult read = mvReadSeconds(p, n, &seconds);
    if (read.status != MvConvertStatus::ok)
        return read;
    out->digits(seconds / 3600, 2);
    out->put(':');
    // For 45296 the three fields are 12, 754 % 60 = 34 and 56.
    out->digits(seconds / 60 % 60, 2);
    if (c.seconds) {
        out->put(':');
        out->digits(seconds % 60, 2);
    }
    return mvPieceOk();
}

MvPieceResult mvTimeStored(const MvConversion &c, const char *p, int32_t n, MvOutput *out)
{
    int32_t i = 0;
    int32_t hours = 0;
    int32_t minutes = 0;
    int32_t seconds = 0;
    // Each step runs only if the one before it succeeded, and i < n guards each read of p[i++].
    // The minute needs both digits: 9:05 is taken, 9:5 is not.
    bool ok = readTwo(p, n, &i, 1, &hours) && i < n && p[i++] == ':' && readTwo(p, n, &i, 2, &minutes);
    if (ok && c.seconds)
        ok = i < n && p[i++] == ':' && readTwo(p, n, &i, 2, &seconds);
    // Text left over is refused too, such as the seconds of 12:34:56 under hh:mm.
    if (!ok || i != n)
        return mvPieceFails(MvConvertStatus::syntax, kShownForm);
    if (hours > 23 || minutes > 59 || seconds > 59)
        return mvPieceFails(MvConvertStatus::dateRange, kNoSuchTime);
    // Without a seconds field, seconds is still 0 here. 9:05 gives 32400 + 300 = 32700, and
    // midnight a single 0.
    out->digits(static_cast<int64_t>(hours) * 3600 + minutes * 60 + seconds, 1);
    return mvPieceOk();
}
