// Reading and writing records by hand: kavrin_show writes a record as text
// that reaches any client intact, kavrin_parse and kavrin_parse_text read it
// back byte for byte.

#include "records/show.h"

#include "frame.h"

extern "C" {
#include "mb/pg_wchar.h"

PG_FUNCTION_INFO_V1(kavrin_show);
PG_FUNCTION_INFO_V1(kavrin_parse);
PG_FUNCTION_INFO_V1(kavrin_parse_text);
}

namespace {

// The shown form depends on the database encoding, which is fixed for the
// life of a database, so the functions stay immutable: an index on them is
// never read in another encoding (a restore into another database rebuilds
// it there).
MvShowHighBytes highBytesOfDatabase()
{
    return GetDatabaseEncoding() == PG_UTF8 ? MvShowHighBytes::utf8 : MvShowHighBytes::escaped;
}

varlena *parsed(FunctionCallInfo fcinfo, const char *function)
{
    const Bytes shown = argumentBytes(fcinfo, 0);
    const MvParsed check = mvParsedLength(shown.data, shown.length);
    if (!check.ok)
        ereport(ERROR, (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                        errmsg("invalid escape at character %d of the record given to %s",
                               pg_mbstrlen_with_len(shown.data, check.errorOffset) + 1, function),
                        errdetail("\"~\" must be followed by two hexadecimal digits."),
                        errhint("Content is written ~5E for ^, ~5D for ], ~5C for \\ and ~7E for ~.")));
    varlena *result = allocateResult(check.length, function);
    mvWriteParsed(shown.data, shown.length, VARDATA(result));
    return result;
}

} // namespace

// (rec text|bytea), declared strict: text and bytea share their form.
extern "C" Datum kavrin_show(PG_FUNCTION_ARGS)
{
    const Bytes record = argumentBytes(fcinfo, 0);
    const MvShowHighBytes high = highBytesOfDatabase();
    varlena *result = allocateResult(mvShownLength(record.data, record.length, high), "kavrin_show");
    mvWriteShown(record.data, record.length, high, VARDATA(result));
    PG_RETURN_POINTER(result);
}

// (shown text) RETURNS bytea, declared strict.
extern "C" Datum kavrin_parse(PG_FUNCTION_ARGS)
{
    PG_RETURN_POINTER(parsed(fcinfo, "kavrin_parse"));
}

// (shown text) RETURNS text, declared strict; the record is checked as the
// extractors check text (in UTF8 a mark is invalid, in SQL_ASCII a zero byte).
extern "C" Datum kavrin_parse_text(PG_FUNCTION_ARGS)
{
    varlena *result = parsed(fcinfo, "kavrin_parse_text");
    pg_verifymbstr(VARDATA(result), VARSIZE(result) - VARHDRSZ, false);
    PG_RETURN_POINTER(result);
}
