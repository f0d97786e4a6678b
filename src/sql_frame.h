// What the SQL-callable functions share: reading record and text arguments,
// building text and bytea results, and the application's number notation.
// Includes the server headers, so only the SQL-callable frame includes it.
#ifndef ZOROVUDI_SQL_FRAME_H
#define ZOROVUDI_SQL_FRAME_H

extern "C" {
#include "postgres.h"

#include "fmgr.h"
// The varlena macros left postgres.h in 16.
#if PG_VERSION_NUM >= 160000
#include "varatt.h"
#endif
#include "utils/guc.h"
}

// Memory for a setting's check hook to hand its assign hook: the server frees
// it with guc_free from 16 on, which only takes guc_malloc's, and with free()
// before.
inline void *gucExtraAlloc(size_t size)
{
#if PG_VERSION_NUM >= 160000
    return guc_malloc(LOG, size);
#else
    return malloc(size);
#endif
}

// A range of bytes inside a detoasted argument.
struct Bytes {
    const char *data;
    int32 length;
};

// The data bytes of a text or bytea argument. Short-header values are read in
// place; only compressed or out-of-line ones are copied by detoasting.
Bytes argumentBytes(FunctionCallInfo fcinfo, int argument);

// The part of argument 0 that arguments 1 to 3 select.
Bytes selectedPart(FunctionCallInfo fcinfo);

// A new text or bytea value holding the bytes; both share this form.
Datum varlenaFrom(Bytes bytes);

// The one allocation of a text or bytea result of `length` data bytes, its
// header set; a length over what a value holds is an error naming function.
varlena *allocateResult(int64 length, const char *function);

// Text made from a bytea record must be valid in the database encoding:
// anything else would be corrupt data in its column.
Datum checkedTextFrom(Bytes bytes);

// The application's notation, read from a non-empty part: a day number as a
// date, seconds as an interval, a decimal day number as a timestamp. Errors
// name the routine (mvExtractDate, mvExtractTime, mvExtractDatetime).
Datum dateFromPart(Bytes part);
Datum intervalFromPart(Bytes part);
Datum timestampFromPart(Bytes part);

#endif
