// kavrin_record and kavrin_record_text: a record built from its fields.

#include "records/marks.h"

#include "frame.h"

extern "C" {
#include "catalog/pg_type.h"
#include "utils/array.h"

PG_FUNCTION_INFO_V1(kavrin_record);
PG_FUNCTION_INFO_V1(kavrin_record_bytea);
PG_FUNCTION_INFO_V1(kavrin_record_text);
}

#include <cstring>

namespace {

const Bytes kEmpty{"", 0};

// The parts of a text[] or bytea[] joined with field marks, a NULL part as an
// empty field; a NULL array, like an empty one, gives the empty record.
Datum joinParts(FunctionCallInfo fcinfo, const char *function, Made made)
{
    if (PG_ARGISNULL(0))
        return varlenaFrom(kEmpty);
    ArrayType *array = PG_GETARG_ARRAYTYPE_P(0);
    Datum *parts;
    bool *nulls;
    int count;
    // text and bytea: variable length, by reference, int-aligned.
    deconstruct_array(array, ARR_ELEMTYPE(array), -1, false, TYPALIGN_INT, &parts, &nulls, &count);

    int64 length = count > 0 ? count - 1 : 0;
    for (int i = 0; i < count; ++i) {
        if (nulls[i])
            continue;
        parts[i] = PointerGetDatum(PG_DETOAST_DATUM_PACKED(parts[i]));
        length += VARSIZE_ANY_EXHDR(DatumGetPointer(parts[i]));
    }
    varlena *result = allocateResult(length, function);
    char *out = VARDATA(result);
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            *out++ = static_cast<char>(kFieldMark);
        if (nulls[i])
            continue;
        const varlena *part = reinterpret_cast<const varlena *>(DatumGetPointer(parts[i]));
        memcpy(out, VARDATA_ANY(part), VARSIZE_ANY_EXHDR(part));
        out += VARSIZE_ANY_EXHDR(part);
    }
    checkTextResult(result, made);
    PG_RETURN_POINTER(result);
}

} // namespace

extern "C" Datum kavrin_record(PG_FUNCTION_ARGS)
{
    return joinParts(fcinfo, "kavrin_record", Made::text);
}

extern "C" Datum kavrin_record_bytea(PG_FUNCTION_ARGS)
{
    return joinParts(fcinfo, "kavrin_record", Made::bytea);
}

// A text record from bytea parts: the record a driver sends as bytes, whole
// (one part) or in fields.
extern "C" Datum kavrin_record_text(PG_FUNCTION_ARGS)
{
    return joinParts(fcinfo, "kavrin_record_text", Made::textOfBytes);
}
