// kavrin_replace, kavrin_insert and kavrin_delete: a part of a record
// replaced, inserted or taken out.

#include "records/edit.h"

#include "frame.h"

extern "C" {
PG_FUNCTION_INFO_V1(kavrin_replace);
PG_FUNCTION_INFO_V1(kavrin_replace_bytea);
PG_FUNCTION_INFO_V1(kavrin_replace_text_bytea);
PG_FUNCTION_INFO_V1(kavrin_insert);
PG_FUNCTION_INFO_V1(kavrin_insert_bytea);
PG_FUNCTION_INFO_V1(kavrin_insert_text_bytea);
PG_FUNCTION_INFO_V1(kavrin_delete);
PG_FUNCTION_INFO_V1(kavrin_delete_bytea);
}

namespace {

// Stands in for a NULL argument. Its pointer is not null, so code given a length of 0 still gets
// an address it may hold.
const Bytes kEmpty{"", 0};

// Declared not strict: a NULL record is an empty record and a NULL part an
// empty part, so that an UPDATE never turns a record into NULL; a NULL
// number names no position and is an error.
Datum editRecord(FunctionCallInfo fcinfo, MvEditKind kind, const char *function, Made made)
{
    static const char *const kNumberNames[3] = {"field", "value", "subvalue"};
    int32 numbers[3];
    for (int i = 0; i < 3; ++i) {
        // The record is argument 0, so number i sits in argument i + 1: a NULL in argument 2 is
        // reported as the value number. The test comes before the read, because the datum of a
        // NULL argument means nothing.
        if (PG_ARGISNULL(i + 1))
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                            errmsg("the %s number of %s must not be NULL", kNumberNames[i], function),
                            errhint("0 takes the whole of the part above.")));
        numbers[i] = PG_GETARG_INT32(i + 1);
    }
    const Bytes record = PG_ARGISNULL(0) ? kEmpty : argumentBytes(fcinfo, 0);
    // The kind is tested first, so a removal never looks at argument 4, not even to ask whether it
    // is NULL.
    const Bytes part = kind == MvEditKind::remove || PG_ARGISNULL(4) ? kEmpty : argumentBytes(fcinfo, 4);

    // Planning needs only the length of the part and settles the size of the result, so one exact
    // allocation is made before any byte is written.
    const MvEdit edit = mvPlanEdit(kind, record.data, record.length, numbers[0], numbers[1], numbers[2], part.length);
    varlena *result = allocateResult(edit.length, function);
    mvWriteEdit(edit, record.data, record.length, part.data, part.length, VARDATA(result));
    // Checked only once written, since joining or cutting bytes can break a character that was
    // whole in the inputs. An error here abandons the result to its memory context.
    checkTextResult(result, made);
    PG_RETURN_POINTER(result);
}

} // namespace

extern "C" Datum kavrin_replace(PG_FUNCTION_ARGS)
{
    return editRecord(fcinfo, MvEditKind::replace, "kavrin_replace", Made::text);
}

extern "C" Datum kavrin_replace_bytea(PG_FUNCTION_ARGS)
{
    // Errors name the SQL function without the suffix; only the check of the result differs.
    return editRecord(fcinfo, MvEditKind::replace, "kavrin_replace", Made::bytea);
}

extern "C" Datum kavrin_replace_text_bytea(PG_FUNCTION_ARGS)
{
    // This kind has the result verified in single-byte encodings too.
    return editRecord(fcinfo, MvEditKind::replace, "kavrin_replace", Made::textOfBytes);
}

extern "C" Datum kavrin_insert(PG_FUNCTION_ARGS)
{
    return editRecord(fcinfo, MvEditKind::insert, "kavrin_insert", Made::text);
}

extern "C" Datum kavrin_insert_bytea(PG_FUNCTION_ARGS)
{
    return editRecord(fcinfo, MvEditKind::insert, "kavrin_insert", Made::bytea);
}

extern "C" Datum kavrin_insert_text_bytea(PG_FUNCTION_ARGS)
{
    return editRecord(fcinfo, MvEditKind::insert, "kavrin_insert", Made::textOfBytes);
}

extern "C" Datum kavrin_delete(PG_FUNCTION_ARGS)
{
    return editRecord(fcinfo, MvEditKind::remove, "kavrin_delete", Made::text);
}

extern "C" Datum kavrin_delete_bytea(PG_FUNCTION_ARGS)
{
    return editRecord(fcinfo, MvEditKind::remove, "kavrin_delete", Made::bytea);
}
