// kavrin_agg: rows' parts joined into a field, value or subvalue list, with
// its support functions.

#include "records/marks.h"

#include "frame.h"

extern "C" {
#include "lib/stringinfo.h"
#include "utils/memutils.h"

PG_FUNCTION_INFO_V1(kavrin_agg_transfn);
PG_FUNCTION_INFO_V1(kavrin_agg_finalfn);
PG_FUNCTION_INFO_V1(kavrin_agg_bytea_finalfn);
PG_FUNCTION_INFO_V1(kavrin_agg_combinefn);
PG_FUNCTION_INFO_V1(kavrin_agg_serialfn);
PG_FUNCTION_INFO_V1(kavrin_agg_deserialfn);
}

#include <cstring>

// kavrin_agg. The state is a buffer in the aggregate's memory context that
// holds every part so far, each behind the mark of its row's level; the final
// function drops the first mark. So two states join by concatenation, which
// makes partial (parallel) aggregation sound: without ORDER BY the order of
// the rows is unspecified anyway, and with ORDER BY the server never
// aggregates in parts.

namespace {

MemoryContext aggregateContext(FunctionCallInfo fcinfo, const char *function)
{
    MemoryContext context;
    if (!AggCheckCallContext(fcinfo, &context))
        elog(ERROR, "%s called outside an aggregate", function);
    return context;
}

StringInfo newState(MemoryContext context)
{
    const MemoryContext previous = MemoryContextSwitchTo(context);
    StringInfo state = makeStringInfo();
    MemoryContextSwitchTo(previous);
    return state;
}

unsigned char markOfLevel(FunctionCallInfo fcinfo)
{
    // kavrin_agg(part) joins values.
    if (PG_NARGS() < 3)
        return kValueMark;
    if (PG_ARGISNULL(2))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("the level of kavrin_agg must not be NULL"),
                        errhint("1 joins fields, 2 values, 3 subvalues.")));
    switch (PG_GETARG_INT32(2)) {
    case 1:
        return kFieldMark;
    case 2:
        return kValueMark;
    case 3:
        return kSubvalueMark;
    }
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("the level of kavrin_agg must be 1, 2 or 3, not %d", PG_GETARG_INT32(2)),
                    errhint("1 joins fields, 2 values, 3 subvalues.")));
    return 0;
}

// The state's parts without the first mark; NULL for no rows.
Datum finalResult(FunctionCallInfo fcinfo, bool text)
{
    aggregateContext(fcinfo, "kavrin_agg_finalfn");
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    const StringInfo state = reinterpret_cast<StringInfo>(PG_GETARG_POINTER(0));
    varlena *result = allocateResult(state->len - 1, "kavrin_agg");
    memcpy(VARDATA(result), state->data + 1, state->len - 1);
    checkTextResult(result, text ? Made::text : Made::bytea);
    PG_RETURN_POINTER(result);
}

} // namespace

// (state, part text|bytea[, level]); declared not strict: a NULL part is an
// empty part, and the first row makes the state.
extern "C" Datum kavrin_agg_transfn(PG_FUNCTION_ARGS)
{
    const MemoryContext context = aggregateContext(fcinfo, "kavrin_agg_transfn");
    const unsigned char mark = markOfLevel(fcinfo);
    StringInfo state = PG_ARGISNULL(0) ? newState(context) : reinterpret_cast<StringInfo>(PG_GETARG_POINTER(0));
    // The buffer was made in the aggregate's context and grows there.
    appendStringInfoChar(state, static_cast<char>(mark));
    if (!PG_ARGISNULL(1)) {
        const Bytes part = argumentBytes(fcinfo, 1);
        appendBinaryStringInfo(state, part.data, part.length);
    }
    PG_RETURN_POINTER(state);
}

extern "C" Datum kavrin_agg_finalfn(PG_FUNCTION_ARGS)
{
    return finalResult(fcinfo, true);
}

extern "C" Datum kavrin_agg_bytea_finalfn(PG_FUNCTION_ARGS)
{
    return finalResult(fcinfo, false);
}

// Declared not strict. The second state may live in a shorter context (a
// deserialized one does), so its bytes are copied into the first.
extern "C" Datum kavrin_agg_combinefn(PG_FUNCTION_ARGS)
{
    const MemoryContext context = aggregateContext(fcinfo, "kavrin_agg_combinefn");
    StringInfo first = PG_ARGISNULL(0) ? nullptr : reinterpret_cast<StringInfo>(PG_GETARG_POINTER(0));
    const StringInfo second = PG_ARGISNULL(1) ? nullptr : reinterpret_cast<StringInfo>(PG_GETARG_POINTER(1));
    if (second == nullptr) {
        if (first == nullptr)
            PG_RETURN_NULL();
        PG_RETURN_POINTER(first);
    }
    if (first == nullptr)
        first = newState(context);
    appendBinaryStringInfo(first, second->data, second->len);
    PG_RETURN_POINTER(first);
}

// Declared strict: a state as bytea and back, for parallel workers.
extern "C" Datum kavrin_agg_serialfn(PG_FUNCTION_ARGS)
{
    aggregateContext(fcinfo, "kavrin_agg_serialfn");
    const StringInfo state = reinterpret_cast<StringInfo>(PG_GETARG_POINTER(0));
    return varlenaFrom(Bytes{state->data, state->len});
}

extern "C" Datum kavrin_agg_deserialfn(PG_FUNCTION_ARGS)
{
    aggregateContext(fcinfo, "kavrin_agg_deserialfn");
    const Bytes bytes = argumentBytes(fcinfo, 0);
    StringInfo state = makeStringInfo();
    appendBinaryStringInfo(state, bytes.data, bytes.length);
    PG_RETURN_POINTER(state);
}
