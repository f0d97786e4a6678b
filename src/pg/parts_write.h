// A typed value written as the bytes of its part, the inverse of the reading
// in parts_read.h: what kavrin_write (views_write.cpp) and the child views
// share. Includes the server headers, so only the SQL-callable frame
// includes it.
#ifndef ZOROVUDI_PG_PARTS_WRITE_H
#define ZOROVUDI_PG_PARTS_WRITE_H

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

struct WriteColumn {
    MvPosition position; // canonical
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
