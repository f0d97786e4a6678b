/*
 * Turns a stored day number into a date and back, both ways walking the same list of format items
 * from first to last. Going out, the number is read and range-checked, split into year, month and
 * day, and each item then writes its field. Coming back, one cursor moves through the text as each
 * item takes its bytes, and the text must end where the items do. The fields are checked as a date
 * only after that, so a refused value leaves the output untouched in both directions.
 */
#include "convert/dates.h"

#include "convert/calendar.h"

namespace {

// Lower case is the base form: showing raises letters as the item's case asks, reading lowers the
// input before comparing.
const char *const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

const char *const kStoredForm = "date shows a stored day number: digits with an optional sign.";
const char *const kRange = "A day number shows as a date from 0001-01-01 (day -718430) to 9999-12-31 (day 2933628).";
const char *const kShownForm = "The date is not written as the conversion's format writes one.";
const char *const kNoSuchDate = "There is no such date: the month is 1 to 12, the day one of its month, the year "
                                "0001 to 9999.";

char lowered(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char raised(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Reads one to `most` digits at p[*i], at least `least`.
bool readDigits(const char *p, int32_t n, int32_t *i, int least, int most, int32_t *value)
{
    int count = 0;
    int32_t v = 0;
    // Stopping at `most` lets fields stand side by side: without separators 19991231 is read as
    // 1999, 12 and 31.
    while (*i < n && count < most && mvIsDigit(p[*i])) {
        v = v * 10 + (p[(*i)++] - '0');
        ++count;
    }
    *value = v;
    return count >= least;
}

// A field of one or two digits may have one only where no digit can follow.
int leastDigits(const MvConversion &c, int32_t item)
{
    if (item + 1 == c.itemCount)
        return 1;
    // Before another digit field one digit would be ambiguous: 111 could be 1 and 11 or 11 and 1,
    // so both are required.
    const MvDateItemKind next = c.items[item + 1].kind;
    return next == MvDateItemKind::literal || next == MvDateItemKind::monthName ? 1 : 2;
}

} // namespace

MvPieceResult mvReadDayNumber(const char *p, int32_t n, int32_t *dayNumber)
{
    int64_t value = 0;
    bool tooLong = false;
    // Ten significant digits cannot overflow int64_t. A longer number is still well formed, so it
    // gets the range error, not the syntax one.
    if (!mvReadStoredInteger(p, n, 10, &value, &tooLong))
        return mvPieceFails(tooLong ? MvConvertStatus::dateRange : MvConvertStatus::syntax,
                            tooLong ? kRange : kStoredForm);
    // Must come before the cast below, which these bounds keep from losing anything.
    if (value < kFirstDayNumber || value > kLastDayNumber)
        return mvPieceFails(MvConvertStatus::dateRange, kRange);
    *dayNumber = static_cast<int32_t>(value);
    return mvPieceOk();
}

MvPieceResult mvDateShown(const MvConversion &c, const char *p, int32_t n, MvOutput *out)
{
    int32_t dayNumber = 0;
    const MvPieceResult read = mvReadDayNumber(p, n, &dayNumber);
    if (read.status != MvConvertStatus::ok)
        return read;
    const MvCivilDate date = mvCivilDate(dayNumber);
    for (int32_t i = 0; i < c.itemCount; ++i) {
        const MvDateItem &item = c.items[i];
        switch (item.kind) {
        case MvDateItemKind::year:
            out->digits(date.year, 4);
            break;
        case MvDateItemKind::month:
            out->digits(date.month, 2);
            break;
        case MvDateItemKind::day:
            out->digits(date.day, 2);
            break;
        case MvDateItemKind::monthName: {
            const char *name = kMonths[date.month - 1];
            for (int k = 0; k < 3; ++k) {
                const bool upper =
                    item.nameCase == MvNameCase::upper || (k == 0 && item.nameCase == MvNameCase::capital);
                out->put(upper ? raised(name[k]) : name[k]);
            }
            break;
        }
        case MvDateItemKind::literal:
            out->put(item.literal);
            break;
        }
    }
    return mvPieceOk();
}

MvPieceResult mvDateStored(const MvConversion &c, const char *p, int32_t n, MvOutput *out)
{
    // A field that no item of the format fills stays 0 and is refused by the check at the end.
    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    int32_t i = 0;
    for (int32_t item = 0; item < c.itemCount; ++item) {
        bool ok = true;
        switch (c.items[item].kind) {
        case MvDateItemKind::year:
            ok = readDigits(p, n, &i, 4, 4, &year);
            break;
        case MvDateItemKind::month:
            ok = readDigits(p, n, &i, leastDigits(c, item), 2, &month);
            break;
        case MvDateItemKind::day:
            ok = readDigits(p, n, &i, leastDigits(c, item), 2, &day);
            break;
        case MvDateItemKind::monthName:
            ok = false;
            // Three bytes must be left, since the comparison reads up to p[i + 2].
            if (n - i >= 3) {
                for (int32_t m = 0; m < 12 && !ok; ++m)
                    if (lowered(p[i]) == kMonths[m][0] && lowered(p[i + 1]) == kMonths[m][1] &&
                        lowered(p[i + 2]) == kMonths[m][2]) {
                        month = m + 1;
                        ok = true;
                    }
                i += 3;
            }
            break;
        case MvDateItemKind::literal:
            ok = i < n && p[i] == c.items[item].literal;
            ++i;
            break;
        }
        if (!ok)
            return mvPieceFails(MvConvertStatus::syntax, kShownForm);
    }
    if (i != n)
        return mvPieceFails(MvConvertStatus::syntax, kShownForm);
    // The month is tested before mvDaysInMonth is asked about it. Text of the right form that
    // names no date, such as day 31 of month 4, ends here as dateRange, not as syntax.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > mvDaysInMonth(year, month))
        return mvPieceFails(MvConvertStatus::dateRange, kNoSuchDate);
    const int64_t dayNumber = mvDayNumber(year, month, day);
    // digits() takes values from 0 only, so the sign is written apart: -5 becomes '-' and then 5.
    // Width 1 adds no leading zeros.
    if (dayNumber < 0) {
        out->put('-');
        out->digits(-dayNumber, 1);
    } else {
        out->digits(dayNumber, 1);
    }
    return mvPieceOk();
}
