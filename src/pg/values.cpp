// Counting, unnesting and splitting the values of a field or the subvalues
// of a value.

#include "records/values.h"

#include "frame.h"

extern "C" {
#include "catalog/pg_type_d.h"
#include "funcapi.h"
#include "utils/array.h"

PG_FUNCTION_INFO_V1(kavrin_count);
PG_FUNCTION_INFO_V1(kavrin_values);
PG_FUNCTION_INFO_V1(kavrin_split);
PG_FUNCTION_INFO_V1(kavrin_split_bytea);
}

#include <cstring>

// Declared strict.
extern "C" Datum kavrin_count(PG_FUNCTION_ARGS)
{
    const Bytes record = argumentBytes(fcinfo, 0);
    PG_RETURN_INT32(mvCount(record.data, record.length, PG_GETARG_INT32(1), PG_GETARG_INT32(2)));
}

namespace {

// What kavrin_values keeps between the rows it returns: its own copy of the
// listed part, since the argument need not outlive the first call.
struct ValuesState {
    char *data;
    MvList list;
    MvCursor cursor;
    int32 position;
};

ValuesState *startValues(FunctionCallInfo fcinfo, FuncCallContext *funcctx)
{
    TupleDesc desc;
    if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
        elog(ERROR, "kavrin_values must be called where a set of rows is expected");
    funcctx->tuple_desc = BlessTupleDesc(desc);

    const Bytes record = argumentBytes(fcinfo, 0);
    const MvList list = mvListOf(record.data, record.length, PG_GETARG_INT32(1), PG_GETARG_INT32(2));
    ValuesState *state = static_cast<ValuesState *>(palloc(sizeof(ValuesState)));
    state->data = static_cast<char *>(palloc(list.length + 1));
    std::memcpy(state->data, record.data + list.start, list.length);
    state->list = MvList{0, list.length, list.mark};
    state->cursor = mvFirst(state->list);
    state->position = 0;
    return state;
}

} // namespace

// Declared strict. Rows of (position, value): every value of a field, or every
// subvalue of a value, in one forward pass. The value column is text or bytea
// as declared.
extern "C" Datum kavrin_values(PG_FUNCTION_ARGS)
{
    if (SRF_IS_FIRSTCALL()) {
        FuncCallContext *funcctx = SRF_FIRSTCALL_INIT();
        MemoryContext previous = MemoryContextSwitchTo(funcctx->multi_call_memory_ctx);
        funcctx->user_fctx = startValues(fcinfo, funcctx);
        MemoryContextSwitchTo(previous);
    }
    FuncCallContext *funcctx = SRF_PERCALL_SETUP();
    ValuesState *state = static_cast<ValuesState *>(funcctx->user_fctx);

    int32 start;
    int32 length;
    if (!mvNext(state->data, state->list, &state->cursor, &start, &length))
        SRF_RETURN_DONE(funcctx);
    Datum columns[2] = {Int32GetDatum(++state->position), varlenaFrom(Bytes{state->data + start, length})};
    bool nulls[2] = {false, false};
    SRF_RETURN_NEXT(funcctx, HeapTupleGetDatum(heap_form_tuple(funcctx->tuple_desc, columns, nulls)));
}

namespace {

// The elements of a list as an array of text or bytea, empty ones as empty
// strings: a GIN index leaves NULL elements out. Each element is built in one
// scratch value, since the array builder copies it.
Datum splitList(FunctionCallInfo fcinfo, Oid elementType)
{
    const Bytes record = argumentBytes(fcinfo, 0);
    const MvList list = mvListOf(record.data, record.length, PG_GETARG_INT32(1), PG_GETARG_INT32(2));

    ArrayBuildState *array = initArrayResult(elementType, CurrentMemoryContext, false);
    varlena *element = static_cast<varlena *>(palloc(static_cast<Size>(list.length) + VARHDRSZ));
    MvCursor cursor = mvFirst(list);
    int32 start;
    int32 length;
    while (mvNext(record.data, list, &cursor, &start, &length)) {
        SET_VARSIZE(element, length + VARHDRSZ);
        std::memcpy(VARDATA(element), record.data + start, length);
        accumArrayResult(array, PointerGetDatum(element), false, elementType, CurrentMemoryContext);
    }
    return makeArrayResult(array, CurrentMemoryContext);
}

} // namespace

// Declared strict. The values of a field (value 0) or the subvalues of a value
// as text[], numbered as kavrin_values numbers them.
extern "C" Datum kavrin_split(PG_FUNCTION_ARGS)
{
    return splitList(fcinfo, TEXTOID);
}

extern "C" Datum kavrin_split_bytea(PG_FUNCTION_ARGS)
{
    return splitList(fcinfo, BYTEAOID);
}
