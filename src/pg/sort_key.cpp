// kavrin_sort_key: the order of a field by its justification, as bytes that
// an index and ORDER BY compare whatever the collation.

#include "convert/sort_key.h"

#include "frame.h"

extern "C" {
#include "utils/builtins.h"

PG_FUNCTION_INFO_V1(kavrin_sort_key);
}

#include <cstring>

// (part text|bytea, justification text), declared strict.
extern "C" Datum kavrin_sort_key(PG_FUNCTION_ARGS)
{
    const Bytes justification = argumentBytes(fcinfo, 1);
    const bool right = justification.length == 1 && justification.data[0] == 'R';
    if (!right && !(justification.length == 1 && justification.data[0] == 'L'))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("invalid justification \"%s\"", text_to_cstring(PG_GETARG_TEXT_PP(1))),
                        errdetail("A field is justified 'L' (left, sorted by its bytes) or 'R' (right, its numbers "
                                  "sorted as numbers).")));
    const Bytes part = argumentBytes(fcinfo, 0);
    if (!right)
        PG_RETURN_DATUM(varlenaFrom(part));
    varlena *result = allocateResult(mvSortKeyCapacity(part.length), "kavrin_sort_key");
    SET_VARSIZE(result, VARHDRSZ + mvWriteSortKey(part.data, part.length, VARDATA(result)));
    PG_RETURN_POINTER(result);
}
