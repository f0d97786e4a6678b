// Conversions in the frame, and the SQL functions kavrin_shown and
// kavrin_stored. The parsed conversion of a call site is kept in fn_extra
// while its text stays the same, so a query converting row after row reads
// it once.

#include "convert/conversion.h"
#include "convert/convert.h"
#include "records/show.h"

#include "convert.h"

extern "C" {
#include "mb/pg_wchar.h"
#include "utils/builtins.h"
#include "utils/memutils.h"

PG_FUNCTION_INFO_V1(kavrin_shown);
PG_FUNCTION_INFO_V1(kavrin_stored);
}

#include <cstring>

namespace {

// The longest stretch of a value an error quotes.
constexpr int32 kQuotedLimit = 64;
// The most a first pass over a value takes before it knows the length.
constexpr int64 kFirstGuessLimit = 1 << 20;

enum class Direction { shown, stored };

// A value as an error may quote it in any encoding: in the shown notation
// (marks as ^ ] \, control and stray bytes escaped), cut after kQuotedLimit
// bytes.
const char *quotedValue(Bytes value)
{
    const bool cut = value.length > kQuotedLimit;
    const int32 n = cut ? kQuotedLimit : value.length;
    const MvShowHighBytes high = GetDatabaseEncoding() == PG_UTF8 ? MvShowHighBytes::utf8 : MvShowHighBytes::escaped;
    const int64 length = mvShownLength(value.data, n, high);
    char *text = static_cast<char *>(palloc(length + 4));
    mvWriteShown(value.data, n, high, text);
    std::memcpy(text + length, cut ? "..." : "", cut ? 4 : 1);
    return text;
}

const char *ofSubject(const char *subject)
{
    return subject == nullptr ? "" : psprintf(" of %s", subject);
}

void raiseFailure(const MvConversion &c, const MvConverted &r, Bytes part, Direction direction, const char *subject)
{
    const char *value = quotedValue(Bytes{part.data + r.valueStart, r.valueLength});
    const char *conversion = conversionText(c);
    const char *stored = direction == Direction::shown ? "stored " : "";
    switch (r.status) {
    case MvConvertStatus::syntax:
        ereport(ERROR, (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                        errmsg("invalid %svalue \"%s\" for conversion \"%s\"%s", stored, value, conversion,
                               ofSubject(subject)),
                        errdetail("%s", r.detail)));
        break;
    case MvConvertStatus::range:
        ereport(ERROR, (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                        errmsg("%svalue \"%s\" is out of range for conversion \"%s\"%s", stored, value, conversion,
                               ofSubject(subject)),
                        errdetail("%s", r.detail)));
        break;
    case MvConvertStatus::dateRange:
        ereport(ERROR, (errcode(ERRCODE_DATETIME_VALUE_OUT_OF_RANGE),
                        errmsg("%svalue \"%s\" is out of range for conversion \"%s\"%s", stored, value, conversion,
                               ofSubject(subject)),
                        errdetail("%s", r.detail)));
        break;
    case MvConvertStatus::notWritable:
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                        errmsg("conversion \"%s\"%s cannot be written back", conversion, ofSubject(subject)),
                        errdetail("%s", r.detail)));
        break;
    case MvConvertStatus::ok:
        break;
    }
}

MvConverted run(const MvConversion &c, Bytes part, Direction direction, char *out, int64 capacity)
{
    return direction == Direction::shown ? mvShown(c, part.data, part.length, databaseCharLengths(), out, capacity)
                                         : mvStored(c, part.data, part.length, out, capacity);
}

void refuseLength(const MvConversion &c, int64 length)
{
    ereport(ERROR,
            (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED), errmsg("conversion \"%s\" would make a value of %lld bytes",
                                                             conversionText(c), static_cast<long long>(length))));
}

// Converts into buffer, growing it when the first pass says it is short.
Bytes converted(const MvConversion &c, Bytes part, Direction direction, ConvertBuffer *buffer, const char *subject)
{
    MvConverted r = run(c, part, direction, buffer->data, buffer->capacity);
    if (r.status != MvConvertStatus::ok)
        raiseFailure(c, r, part, direction, subject);
    if (r.length > buffer->capacity || buffer->data == nullptr) {
        const int64 guess = mvConvertedCapacity(c, part.length);
        const int64 want = r.length > guess ? r.length : guess;
        if (!AllocSizeIsValid(want))
            refuseLength(c, want);
        if (buffer->data != nullptr)
            pfree(buffer->data);
        buffer->data = static_cast<char *>(MemoryContextAlloc(buffer->context, want > 0 ? want : 1));
        buffer->capacity = want;
        r = run(c, part, direction, buffer->data, buffer->capacity);
    }
    return Bytes{buffer->data, static_cast<int32>(r.length)};
}

struct ConversionCache {
    int32 length;
    char text[kMaxConversionText * 2]; // a longer text is read every call
    MvConversion conversion;
};

// The conversion argument of this call, read once while it stays the same.
const MvConversion &conversionArgument(FunctionCallInfo fcinfo, int argument)
{
    const Bytes text = argumentBytes(fcinfo, argument);
    ConversionCache *cache = static_cast<ConversionCache *>(fcinfo->flinfo->fn_extra);
    if (cache != nullptr && cache->length == text.length && std::memcmp(cache->text, text.data, text.length) == 0)
        return cache->conversion;
    const MvConversion conversion = readConversion(text.data, text.length);
    if (cache == nullptr) {
        cache = static_cast<ConversionCache *>(MemoryContextAlloc(fcinfo->flinfo->fn_mcxt, sizeof(ConversionCache)));
        fcinfo->flinfo->fn_extra = cache;
    }
    cache->conversion = conversion;
    cache->length = text.length <= static_cast<int32>(sizeof cache->text) ? text.length : -1;
    std::memcpy(cache->text, text.data, cache->length > 0 ? cache->length : 0);
    return cache->conversion;
}

// A buffer of the size a value mostly needs, for a first pass.
ConvertBuffer firstBuffer(const MvConversion &c, Bytes part)
{
    const int64 guess = mvConvertedCapacity(c, part.length);
    const int64 first = guess < kFirstGuessLimit ? guess : kFirstGuessLimit;
    return ConvertBuffer{CurrentMemoryContext, static_cast<char *>(palloc(first > 0 ? first : 1)), first};
}

Datum convertArgument(FunctionCallInfo fcinfo, Direction direction)
{
    // A first pass into a result of a likely size, a second only when that
    // was short.
    const char *function = direction == Direction::shown ? "kavrin_shown" : "kavrin_stored";
    const MvConversion &c = conversionArgument(fcinfo, 1);
    const Bytes part = argumentBytes(fcinfo, 0);
    const int64 guess = mvConvertedCapacity(c, part.length);
    const int64 first = guess < kFirstGuessLimit ? guess : kFirstGuessLimit;
    varlena *result = allocateResult(first, function);
    MvConverted r = run(c, part, direction, VARDATA(result), first);
    if (r.status != MvConvertStatus::ok)
        raiseFailure(c, r, part, direction, nullptr);
    if (r.length > first) {
        pfree(result);
        result = allocateResult(r.length, function);
        r = run(c, part, direction, VARDATA(result), r.length);
    }
    SET_VARSIZE(result, r.length + VARHDRSZ);
    PG_RETURN_POINTER(result);
}

} // namespace

MvConversion readConversion(const char *text, int32 length)
{
    MvConversion conversion;
    const char *why = mvParseConversion(text, length, &conversion);
    if (why != nullptr)
        ereport(ERROR, (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                        errmsg("invalid conversion \"%s\"", quotedValue(Bytes{text, length})), errdetail("%s", why)));
    return conversion;
}

ConvertedPosition readConvertedPosition(const char *text, int32 length)
{
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    int32 end = 0;
    while (end < length && !isSpace(text[end]))
        ++end;
    int32 conversion = end;
    while (conversion < length && isSpace(text[conversion]))
        ++conversion;
    ConvertedPosition read{};
    MvPosition position;
    // White space with nothing after it is no conversion, and no position either.
    if (!mvParsePosition(text, end, &position) || (end < length && conversion == length))
        ereport(ERROR, (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                        errmsg("invalid position \"%s\"", pnstrdup(text, length)),
                        errdetail("A position is F, F.V or F.V.S: one to three dot-separated integers "
                                  "from 0 to 2147483647, and may be followed by a space and a conversion.")));
    read.position = mvCanonicalPosition(position);
    if (conversion < length) {
        read.converted = true;
        read.conversion = readConversion(text + conversion, length - conversion);
    }
    return read;
}

const char *conversionText(const MvConversion &conversion)
{
    char *text = static_cast<char *>(palloc(kConversionTextBufferSize));
    mvFormatConversion(conversion, text);
    return text;
}

const MvCharLengths *databaseCharLengths()
{
    static bool made = false;
    static MvCharLengths lengths;
    if (pg_database_encoding_max_length() == 1)
        return nullptr;
    if (!made) {
        // Every server encoding tells a character's length by its first byte;
        // the bytes after it are given so that no reading can pass the end.
        const int encoding = GetDatabaseEncoding();
        for (int b = 0; b < 256; ++b) {
            const char character[8] = {static_cast<char>(b), '\x80', '\x80', '\x80', '\x80', '\x80', '\x80', '\0'};
            const int length = pg_encoding_mblen(encoding, character);
            lengths.of[b] = static_cast<uint8_t>(length >= 1 && length <= 6 ? length : 1);
        }
        made = true;
    }
    return &lengths;
}

Bytes convertShown(const MvConversion &conversion, Bytes stored, const char *subject)
{
    ConvertBuffer buffer = firstBuffer(conversion, stored);
    return converted(conversion, stored, Direction::shown, &buffer, subject);
}

Bytes convertStored(const MvConversion &conversion, Bytes shown, const char *subject)
{
    ConvertBuffer buffer = firstBuffer(conversion, shown);
    return converted(conversion, shown, Direction::stored, &buffer, subject);
}

void raiseShownFailure(const MvConversion &conversion, const MvPieceResult &failure, Bytes value, const char *subject)
{
    const MvConverted r{failure.status, 0, 0, value.length, failure.detail};
    raiseFailure(conversion, r, value, Direction::shown, subject);
}

Bytes convertShownInto(const MvConversion &conversion, Bytes stored, ConvertBuffer *buffer, const char *subject)
{
    return converted(conversion, stored, Direction::shown, buffer, subject);
}

// (part text|bytea, conversion text) RETURNS the same type, declared strict.
extern "C" Datum kavrin_shown(PG_FUNCTION_ARGS)
{
    return convertArgument(fcinfo, Direction::shown);
}

extern "C" Datum kavrin_stored(PG_FUNCTION_ARGS)
{
    return convertArgument(fcinfo, Direction::stored);
}
