// What the SQL-callable functions share: reading record and text arguments,
// and building text and bytea results. Includes the server headers, so only
// the SQL-callable frame (src/pg) includes it.
#ifndef ZOROVUDI_PG_FRAME_H
#define ZOROVUDI_PG_FRAME_H

extern "C" {
#include "postgres.h"

#include "fmgr.h"
// The varlena macros left postgres.h in 16.
#if PG_VERSION_NUM >= 160000
#include "varatt.h"
#endif
#include "utils/guc.h"
}

// Memory for a setting's check hook to hand its assign hook: the server frees
// it with guc_free from 16 on, which only takes guc_malloc's, and with free()
// before.
inline void *gucExtraAlloc(size_t size)
{
#if PG_VERSION_NUM >= 160000
    return guc_malloc(LOG, size);
#else
    return malloc(size);
#endif
}

// A range of bytes inside a detoasted argument.
struct Bytes {
    const char *data;
    int32 length;
};

// The data bytes of a text or bytea argument. Short-header values are read in
// place; only compressed or out-of-line ones are copied by detoasting.
Bytes argumentBytes(FunctionCallInfo fcinfo, int argument);

// The part of argument 0 that arguments 1 to 3 select.
Bytes selectedPart(FunctionCallInfo fcinfo);

// A new text or bytea value holding the bytes; both share this form.
Datum varlenaFrom(Bytes bytes);

// The one allocation of a text or bytea result of `length` data bytes, its
// header set; a length over what a value holds is an error naming function.
varlena *allocateResult(int64 length, const char *function);

// Text made from a bytea record must be valid in the database encoding:
// anything else would be corrupt data in its column.
Datum checkedTextFrom(Bytes bytes);

// What a record result is: a bytea record, a text record made of text, or a
// text record made with bytea parts (as a driver sends bytes).
enum class Made { bytea, text, textOfBytes };

// Marks are bytes 0xFC to 0xFE: valid in every single-byte encoding, but in a
// multibyte one (UTF8) they, or a part cut out of a character, make invalid
// text, which the column would then hold. The server's own error refuses it.
// In a single-byte encoding text from text stays valid, so nothing is read;
// bytes are checked as the extractors check text (in SQL_ASCII a zero byte
// is the only invalid one).
void checkTextResult(const varlena *result, Made made);

#endif
