// A part converted between its stored and its shown form. A part that holds
// marks is converted value by value: each run of bytes between marks on its
// own, the marks kept, an empty value left empty. No conversion depends on
// the server's locale, time zone or settings.
//
// `kavrin_stored(kavrin_shown(x, c), c) = x` for every stored value x in its
// normal form: for decimal, date and time an integer without leading zeros,
// plus or minus zero, for decimal with scale(S) a multiple of 10^S and for
// time(hh:mm) of 60; for upper and lower a text already in that case.
#ifndef ZOROVUDI_CONVERT_CONVERT_H
#define ZOROVUDI_CONVERT_CONVERT_H

#include "pure/no_server_headers.h"

#include "convert/conversion.h"
#include "convert/piece.h"
#include "convert/text_parts.h"

struct MvConverted {
    MvConvertStatus status;
    // ok: the length of the whole result, which was written only when it
    // fits the capacity given; else call again with this capacity.
    int64_t length;
    // not ok: the value that failed (the whole part for notWritable) and why.
    int32_t valueStart;
    int32_t valueLength;
    const char *detail;
};

// The shown form of the stored part[0, n) into out[0, capacity). chars gives
// the database encoding's character lengths for substr, or null where every
// byte is a character.
MvConverted mvShown(const MvConversion &conversion, const char *part, int32_t n, const MvCharLengths *chars, char *out,
                    int64_t capacity);

// The stored form of the shown part[0, n), the same way; notWritable for
// substr and group.
MvConverted mvStored(const MvConversion &conversion, const char *part, int32_t n, char *out, int64_t capacity);

// A capacity that holds the result for a part without marks (and mostly
// for one with them).
int64_t mvConvertedCapacity(const MvConversion &conversion, int32_t n);

#endif
