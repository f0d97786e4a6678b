// A part of a record read as a value of a column's type, exactly as
// kavrin_to_record reads it: what typed rows (rows.cpp) and the lines of an
// association (lines.cpp, child views) share. Includes the server headers,
// so only the SQL-callable frame includes it.
#ifndef ZOROVUDI_PG_PARTS_READ_H
#define ZOROVUDI_PG_PARTS_READ_H

#include "convert/conversion.h"
#include "records/positions.h"

#include "convert.h"
#include "frame.h"

extern "C" {
#include "utils/palloc.h"
}

// How a non-empty part becomes a value of one type.
enum class Conversion { text, bytea, date, interval, timestamp, input };

// How a part with a conversion is read: its shown form read as a part is,
// or, for a date or timestamp column with a date conversion and an interval
// column with a time one, the stored number itself, which holds the value
// whatever format it is shown in (a server's DateStyle could misread a
// shown 10/12/1815).
enum class ConvertedRead { none, shown, dayNumber, seconds };

struct ValueRule {
    Conversion conversion;
    Oid base;
    ConvertedRead read;
    MvConversion shownBy; // read is not none
    const char *subject;  // for errors: column "name"
    int32 typmod;
    FmgrInfo input; // Conversion::input: the type's input function
    Oid ioparam;
    bool coerced; // a type modifier applied by the type's length coercion
    FmgrInfo coercion;
    Oid domain; // a domain whose constraints the value must meet, or InvalidOid
    void *domainCache;
};

struct ColumnRule {
    int attribute; // index into the tuple's values
    bool array;
    ValueRule value; // the column's rule, or for an array its elements'
    // Arrays only.
    unsigned char elementMark;
    Oid elementType;
    int16 elementLength;
    bool elementByValue;
    char elementAlign;
    Oid arrayDomain;
    void *arrayDomainCache;
};

// What the conversions reuse from part to part, in a memory context that
// lives as long as the rules.
struct PartReader {
    MemoryContext context;
    bool byteaRecord;
    Datum *elementValues;
    bool *elementNulls;
    int32 elementCapacity;
    char *text;
    int32 textCapacity;
    ConvertBuffer shown; // a converted part's shown form
};

// The rule of a column of the type (and type modifier), its functions looked
// up into context; elementMark is left for the caller to set.
void makeColumnRule(Oid type, int32 typmod, MemoryContext context, ColumnRule *column);

// The column's part is converted before it is typed (an array's, element by
// element); name is the column's, for errors.
void convertColumnRule(ColumnRule *column, const char *name, const MvConversion &conversion);

// Whether the column is a text or bytea scalar, whose value a caller may have
// built in a buffer of its own (see partValue).
bool bytesColumn(const ColumnRule &column);

// A scalar part as a value of the rule's type; an empty part is NULL (then the
// domain's constraints are checked on the NULL). scratch: where a text or
// bytea value goes, advanced past it, or null to allocate it.
Datum partValue(PartReader *reader, ValueRule *rule, Bytes part, char **scratch, bool *isNull);

// The part [range.start, range.start + range.length) of the record split one
// level below its position (the column's elementMark), each element converted
// by the element type's rule; as many elements as kavrin_count gives. The
// scans may read the whole record.
Datum partArray(PartReader *reader, ColumnRule *column, Bytes record, MvRange range);

#endif
