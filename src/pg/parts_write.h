// A typed value written as the bytes of its part, the inverse of the reading
// in parts_read.h: what kavrin_write (views_write.cpp) and the child views
// share. Includes the server headers, so only the SQL-callable frame
// includes it.
#ifndef ZOROVUDI_PG_PARTS_WRITE_H
#define ZOROVUDI_PG_PARTS_WRITE_H

#include "convert/conversion.h"
#include "records/positions.h"

#include "frame.h"

// How a non-NULL value becomes the bytes of its part.
enum class PartKind { bytes, date, interval, timestamp, boolean, output };

struct PartRule {
    PartKind kind;
    bool bytea;      // bytes of a bytea value, to be checked as text in a text record
    FmgrInfo output; // PartKind::output
    // PartKind::output and boolean: how a part is read back, to tell a part
    // that holds the same value in another form ("007" for 7) from a change.
    FmgrInfo input;
    Oid ioparam;
    int32 typmod;
    bool settingsDependent; // its output depends on the session's settings
};

// A column's conversion, when its position carries one ('9 decimal(2)'): the
// value's written form is its shown form, stored through the conversion. A
// date or timestamp with a date conversion, and an interval with a time
// conversion, are written as their number, as typed rows read them.
enum class Converted { no, shown, asNumber };

struct WriteColumn {
    MvPosition position; // canonical
    Converted converted;
    MvConversion conversion; // converted
    bool writable;           // not a conversion that keeps only some of the value
    int depth;
    bool array;
    PartRule rule; // the column's, or for an array its elements'
    Oid elementType;
    int16 elementLength;
    bool elementByValue;
    char elementAlign;
    unsigned char elementMark;
};

// What an error names: column `column` of the owner's, or element `element`
// (from 1) of it; nameOf gives the column's name, and is called only when an
// error is raised.
struct Subject {
    const char *(*nameOf)(const void *owner, int32 column);
    const void *owner;
    int32 column;
    int element;
};

// The column that writes values of the type (and type modifier) at the
// canonical position, its functions looked up into context.
void makeWriteColumn(Oid type, int32 typmod, MvPosition position, MemoryContext context, WriteColumn *column);

// The column's values written through a conversion from then on.
void convertWriteColumn(WriteColumn *column, const MvConversion &conversion);

// What an error names: column "name", or element N of column "name".
const char *subjectText(const Subject &subject);

// A written form (valuePart's) stored through the column's conversion, when
// it has one that shows the value (an array's element by element, between its
// marks); a conversion that keeps only some of the value is refused, naming
// the subject.
Bytes storedThrough(const WriteColumn &column, Bytes written, const Subject &subject);

// A non-NULL scalar as the bytes of its part.
Bytes scalarPart(const PartRule &rule, Datum value, bool byteaRecord, const Subject &subject);

// The value (an empty part for NULL) as the bytes of the column's part,
// refused with an error naming the subject when it holds a mark of its
// position's level or above.
Bytes valuePart(const WriteColumn &column, Datum value, bool isNull, bool byteaRecord, const Subject &subject);

// Settings under which every output function writes one form, for a value
// whose output depends on the session's (rule.settingsDependent). Set at a
// new GUC nest level, which the caller ends with AtEOXact_GUC.
void fixSettings();

#endif
