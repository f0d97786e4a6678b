/*
 * Turns SQL arguments into byte ranges and byte ranges into new varlena values. Ranges borrow the
 * memory of the detoasted argument, so they must not outlive it; results are fresh palloc copies.
 * Text whose validity is in doubt goes through the server's encoding check, which raises an error
 * rather than returning.
 */
#include "records/locate.h"

#include "frame.h"

extern "C" {
#include "mb/pg_wchar.h"
#include "utils/memutils.h"
}

#include <cstring>

Bytes argumentBytes(FunctionCallInfo fcinfo, int argument)
{
    // The packed form may keep a one-byte header, so only the _ANY macros read it correctly. The
    // argument must not be NULL.
    varlena *value = PG_DETOAST_DATUM_PACKED(PG_GETARG_DATUM(argument));
    return Bytes{VARDATA_ANY(value), static_cast<int32>(VARSIZE_ANY_EXHDR(value))};
}

Bytes selectedPart(FunctionCallInfo fcinfo)
{
    const Bytes record = argumentBytes(fcinfo, 0);
    int32 start;
    int32 length;
    mvLocate(record.data, record.length, PG_GETARG_INT32(1), PG_GETARG_INT32(2), PG_GETARG_INT32(3), &start, &length);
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
    // Tested before palloc and in 64 bits, so an oversized length gets this error and not the
    // allocator's.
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

void checkTextResult(const varlena *result, Made made)
{
    // A bytea result passes unread.
    if (made == Made::textOfBytes || (made == Made::text && pg_database_encoding_max_length() > 1))
        pg_verifymbstr(VARDATA_ANY(result), VARSIZE_ANY_EXHDR(result), false);
}
