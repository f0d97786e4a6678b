// The six extractors: one part of a record as text, bytea, date, interval or
// timestamp.

#include "frame.h"
#include "notation.h"

extern "C" {
PG_FUNCTION_INFO_V1(kavrin_extract_text);
PG_FUNCTION_INFO_V1(kavrin_extract_text_of_bytea);
PG_FUNCTION_INFO_V1(kavrin_extract_text2);
PG_FUNCTION_INFO_V1(kavrin_extract_text2_of_bytea);
PG_FUNCTION_INFO_V1(kavrin_extract_bytea);
PG_FUNCTION_INFO_V1(kavrin_extract_date);
PG_FUNCTION_INFO_V1(kavrin_extract_time);
PG_FUNCTION_INFO_V1(kavrin_extract_datetime);
}

namespace {

bool anyNumberNull(FunctionCallInfo fcinfo)
{
    return PG_ARGISNULL(1) || PG_ARGISNULL(2) || PG_ARGISNULL(3);
}

} // namespace

// NULL record gives an empty text; so does a NULL number, which selects nothing.
extern "C" Datum kavrin_extract_text(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0) || anyNumberNull(fcinfo))
        return varlenaFrom(Bytes{"", 0});
    return varlenaFrom(selectedPart(fcinfo));
}

extern "C" Datum kavrin_extract_text_of_bytea(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0) || anyNumberNull(fcinfo))
        return varlenaFrom(Bytes{"", 0});
    return checkedTextFrom(selectedPart(fcinfo));
}

// Declared strict: an empty or absent part gives NULL.
extern "C" Datum kavrin_extract_text2(PG_FUNCTION_ARGS)
{
    const Bytes part = selectedPart(fcinfo);
    if (part.length == 0)
        PG_RETURN_NULL();
    return varlenaFrom(part);
}

extern "C" Datum kavrin_extract_text2_of_bytea(PG_FUNCTION_ARGS)
{
    const Bytes part = selectedPart(fcinfo);
    if (part.length == 0)
        PG_RETURN_NULL();
    return checkedTextFrom(part);
}

// Declared strict, for text and bytea records alike.
extern "C" Datum kavrin_extract_bytea(PG_FUNCTION_ARGS)
{
    return varlenaFrom(selectedPart(fcinfo));
}

// The three below are declared strict; an empty or absent part gives NULL.

extern "C" Datum kavrin_extract_date(PG_FUNCTION_ARGS)
{
    const Bytes part = selectedPart(fcinfo);
    if (part.length == 0)
        PG_RETURN_NULL();
    return dateFromPart(part);
}

extern "C" Datum kavrin_extract_time(PG_FUNCTION_ARGS)
{
    const Bytes part = selectedPart(fcinfo);
    if (part.length == 0)
        PG_RETURN_NULL();
    return intervalFromPart(part);
}

extern "C" Datum kavrin_extract_datetime(PG_FUNCTION_ARGS)
{
    const Bytes part = selectedPart(fcinfo);
    if (part.length == 0)
        PG_RETURN_NULL();
    return timestampFromPart(part);
}
