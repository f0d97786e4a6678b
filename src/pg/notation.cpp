// The application's notation as server values: parts read as dates, times
// and timestamps, and dates and times written as its numbers.

#include "records/int32.h"
#include "records/notation.h"
#include "records/show.h"

#include "notation.h"

extern "C" {
#include "datatype/timestamp.h"
#include "utils/date.h"
#include "utils/timestamp.h"

PG_FUNCTION_INFO_V1(kavrin_date_number);
PG_FUNCTION_INFO_V1(kavrin_time_number);
}

#include <cstring>

namespace {

// The part to convert as a zero-terminated text in buffer; a zero byte inside
// it ends the text early.
void copyTerminated(Bytes part, const char *routine, char buffer[kConvertBufferSize])
{
    if (part.length > kConvertLimit) {
        // Quote at most what could be a number and a little more: a part may
        // be megabytes long.
        constexpr int kQuoted = 2 * kConvertLimit;
        const int32 quoted = part.length > kQuoted ? kQuoted : part.length;
        // In the shown form, which any client takes.
        char *shown = static_cast<char *>(palloc(mvShownLength(part.data, quoted, MvShowHighBytes::escaped) + 1));
        mvWriteShown(part.data, quoted, MvShowHighBytes::escaped, shown);
        shown[mvShownLength(part.data, quoted, MvShowHighBytes::escaped)] = '\0';
        ereport(ERROR, (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                        errmsg("%s cannot convert more than %d characters to an integer", routine, kConvertLimit),
                        errdetail("The part is \"%s%s\" (%d bytes).", shown, quoted < part.length ? "..." : "",
                                  part.length)));
    }
    std::memcpy(buffer, part.data, part.length);
    buffer[part.length] = '\0';
}

int32 readInt32OrError(const char *text)
{
    int32 value = 0;
    switch (mvReadInt32(text, '.', &value)) {
    case IntReadStatus::ok:
        break;
    case IntReadStatus::syntax:
        ereport(ERROR, (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                        errmsg("invalid input syntax for integer: \"%s\"", text)));
        break;
    case IntReadStatus::range:
        ereport(ERROR, (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                        errmsg("value \"%s\" is out of range for type integer", text)));
        break;
    }
    return value;
}

} // namespace

Datum dateFromPart(Bytes part)
{
    char buffer[kConvertBufferSize];
    copyTerminated(part, "mvExtractDate", buffer);
    const int64 day = static_cast<int64>(readInt32OrError(buffer)) - kDayOffset;
    if (!IS_VALID_DATE(day))
        ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE), errmsg("date out of range")));
    return DateADTGetDatum(static_cast<DateADT>(day));
}

Datum intervalFromPart(Bytes part)
{
    char buffer[kConvertBufferSize];
    copyTerminated(part, "mvExtractTime", buffer);
    const int32 seconds = readInt32OrError(buffer);
    Interval *result = static_cast<Interval *>(palloc(sizeof(Interval)));
    result->time = static_cast<int64>(seconds) * kUsecsPerSecond;
    result->day = 0;
    result->month = 0;
    return IntervalPGetDatum(result);
}

Datum timestampFromPart(Bytes part)
{
    char buffer[kConvertBufferSize];
    copyTerminated(part, "mvExtractDatetime", buffer);
    int64 usecs = 0;
    if (!mvReadDatetime(buffer, &usecs) || !IS_VALID_TIMESTAMP(usecs))
        ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE), errmsg("timestamp out of range")));
    return TimestampGetDatum(usecs);
}

// Declared strict. The day number of a date: day 0 is 1967-12-31. Every
// finite date has one, and the date extractor reads it back.
extern "C" Datum kavrin_date_number(PG_FUNCTION_ARGS)
{
    const DateADT date = PG_GETARG_DATEADT(0);
    if (DATE_NOT_FINITE(date))
        ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE), errmsg("date out of range"),
                        errdetail("An infinite date has no day number.")));
    PG_RETURN_INT32(static_cast<int32>(date + kDayOffset));
}

// Declared strict. The whole seconds of an interval, which the time
// extractor reads back.
extern "C" Datum kavrin_time_number(PG_FUNCTION_ARGS)
{
    const Interval *interval = PG_GETARG_INTERVAL_P(0);
    int32 seconds;
    if (!mvSecondsOfInterval(interval->time, interval->day, interval->month, &seconds))
        ereport(ERROR, (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE), errmsg("integer out of range"),
                        errdetail("The interval holds more seconds than an integer.")));
    PG_RETURN_INT32(seconds);
}
