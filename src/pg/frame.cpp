#include "sql_frame.h"

extern "C" {
#include "datatype/timestamp.h"
#include "mb/pg_wchar.h"
#include "utils/date.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
}

#include <cstring>

#include "mv_convert.h"
#include "mv_locate.h"

Bytes argumentBytes(FunctionCallInfo fcinfo, int argument)
{
    varlena *value = PG_DETOAST_DATUM_PACKED(PG_GETARG_DATUM(argument));
    return Bytes{VARDATA_ANY(value), static_cast<int32>(VARSIZE_ANY_EXHDR(value))};
}

Bytes selectedPart(FunctionCallInfo fcinfo)
{
    const Bytes record = argumentBytes(fcinfo, 0);
    int32 start;
    int32 length;
    mvLocate(record.data, record.length, PG_GETARG_INT32(1), PG_GETARG_INT32(2), PG_GETARG_INT32(3), &start,
             &length);
    return Bytes{record.data + start, length};
}

Datum varlenaFrom(Bytes bytes)
{
    varlena *result = static_cast<varlena *>(palloc(bytes.length + VARHDRSZ));
    SET_VARSIZE(result, bytes.length + VARHDRSZ);
    std::memcpy(VARDATA(result), bytes.data, bytes.length);
    return PointerGetDatum(result);
}

varlena *allocateResult(int64 length, const char *function)
{
    // The most data bytes one text or bytea value can hold.
    constexpr int64 kMaxResultLength = MaxAllocSize - VARHDRSZ;
    if (length > kMaxResultLength)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("%s would make a value of %lld bytes, more than the %lld a value can hold", function,
                               static_cast<long long>(length), static_cast<long long>(kMaxResultLength))));
    varlena *result = static_cast<varlena *>(palloc(length + VARHDRSZ));
    SET_VARSIZE(result, length + VARHDRSZ);
    return result;
}

Datum checkedTextFrom(Bytes bytes)
{
    pg_verifymbstr(bytes.data, bytes.length, false);
    return varlenaFrom(bytes);
}

namespace {

// The part to convert as a zero-terminated text in buffer; a zero byte inside
// it ends the text early.
void copyTerminated(Bytes part, const char *routine, char buffer[kConvertBufferSize])
{
    if (part.length > kConvertLimit)
        elog(ERROR, "%s cannot convert more than %d characters to an integer", routine, kConvertLimit);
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
