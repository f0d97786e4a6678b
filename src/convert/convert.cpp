/*
 * Converts a part one value at a time, from stored to shown form or back. The part is cut at its
 * marks, each stretch that is not empty goes to the converter for the conversion's kind, and the
 * marks are copied through, so the structure of the part is kept. The first value that fails ends
 * the work, and its place in the input is returned with the reason. Both directions share this
 * walk and differ only in the function called for a value.
 */
#include "convert/convert.h"

#include "convert/dates.h"
#include "convert/decimal.h"
#include "convert/times.h"
#include "records/marks.h"

namespace {

bool isMark(char c)
{
    // char may be signed, and a byte from 128 up would then compare as a negative number.
    const unsigned char b = static_cast<unsigned char>(c);
    return b == kFieldMark || b == kValueMark || b == kSubvalueMark;
}

const char *const kNotWritable = "substr and group show only a part of the value, which cannot be written back.";

MvPieceResult shownValue(const MvConversion &c, const char *p, int32_t n, const MvCharLengths *chars, MvOutput *out)
{
    switch (c.kind) {
    case MvConversionKind::decimal:
        return mvDecimalShown(c, p, n, out);
    case MvConversionKind::date:
        return mvDateShown(c, p, n, out);
    case MvConversionKind::time:
        return mvTimeShown(c, p, n, out);
    case MvConversionKind::upper:
    case MvConversionKind::lower:
        // Changing case, substr and group report no failure, so they fall through to the ok at the
        // end.
        mvCaseShown(c, p, n, out);
        break;
    case MvConversionKind::substr:
        mvSubstrShown(c, p, n, chars, out);
        break;
    case MvConversionKind::group:
        mvGroupShown(c, p, n, out);
        break;
    }
    return mvPieceOk();
}

MvPieceResult storedValue(const MvConversion &c, const char *p, int32_t n, MvOutput *out)
{
    switch (c.kind) {
    case MvConversionKind::decimal:
        return mvDecimalStored(c, p, n, out);
    case MvConversionKind::date:
        return mvDateStored(c, p, n, out);
    case MvConversionKind::time:
        return mvTimeStored(c, p, n, out);
    case MvConversionKind::upper:
    case MvConversionKind::lower:
        // Taken back in the same case: the stored form is in it.
        mvCaseShown(c, p, n, out);
        break;
    case MvConversionKind::substr:
    case MvConversionKind::group:
        return mvPieceFails(MvConvertStatus::notWritable, kNotWritable);
    }
    return mvPieceOk();
}

// Calls convert for each value between marks, with one output that the results and marks are
// appended to in order.
template <typename Convert>
MvConverted eachValue(const char *part, int32_t n, char *data, int64_t capacity, Convert convert)
{
    MvOutput out{data, capacity, 0};
    int32_t start = 0;
    // Runs to n inclusive, so that the last value, which has no mark after it, is converted too;
    // the i < n tests keep part[n] from being read.
    for (int32_t i = 0; i <= n; ++i) {
        if (i < n && !isMark(part[i]))
            continue;
        // An empty value stays empty and is not handed to the converter, so it cannot fail.
        if (i > start) {
            const MvPieceResult result = convert(part + start, i - start, &out);
            // The offset and length refer to the input. The length given for the output is 0,
            // whatever was already written.
            if (result.status != MvConvertStatus::ok)
                return MvConverted{result.status, 0, start, i - start, result.detail};
        }
        if (i < n)
            out.put(part[i]);
        start = i + 1;
    }
    return MvConverted{MvConvertStatus::ok, out.length, 0, 0, nullptr};
}

} // namespace

MvConverted mvShown(const MvConversion &c, const char *part, int32_t n, const MvCharLengths *chars, char *out,
                    int64_t capacity)
{
    return eachValue(part, n, out, capacity,
                     [&](const char *p, int32_t length, MvOutput *o) { return shownValue(c, p, length, chars, o); });
}

MvConverted mvStored(const MvConversion &c, const char *part, int32_t n, char *out, int64_t capacity)
{
    // Refused before the walk, so that even an empty part, which has no value to fail on, gets the
    // same answer.
    if (!mvConversionWritable(c))
        return MvConverted{MvConvertStatus::notWritable, 0, 0, n, kNotWritable};
    return eachValue(part, n, out, capacity,
                     [&](const char *p, int32_t length, MvOutput *o) { return storedValue(c, p, length, o); });
}

int64_t mvConvertedCapacity(const MvConversion &c, int32_t n)
{
    switch (c.kind) {
    case MvConversionKind::decimal:
        // A sign, "0.", separators and N decimals beside the digits; stored,
        // the digits less the point plus S + N zeros at most.
        return 2 * static_cast<int64_t>(n) + 2 * (c.decimals + c.scale) + 4;
    case MvConversionKind::date:
        return n > kMaxDateFormat + 12 ? n : kMaxDateFormat + 12;
    case MvConversionKind::time:
        return n > 12 ? n : 12;
    default:
        return n;
    }
}
