// Replacing, inserting and deleting a field, value or subvalue of a record.
#ifndef ZOROVUDI_RECORDS_EDIT_H
#define ZOROVUDI_RECORDS_EDIT_H

#include "pure/no_server_headers.h"

#include <cstdint>

enum class MvEditKind { replace, insert, remove };

// An edit as one splice of the record: the result is data[0, cutStart), the
// created marks (field marks, then value marks, then subvalue marks), the new
// part when writesNew, markAfter when it is not 0, and data[cutEnd, n).
// Planning reads the record once up to the part; the length of the result is
// known before anything is written, so the caller allocates once.
struct MvEdit {
    int32_t cutStart;
    int32_t cutEnd;
    int64_t createdMarks[3]; // field, value, subvalue marks before the new part
    bool writesNew;
    unsigned char markAfter;
    int64_t length; // of the result; may exceed what an allocation can hold
};

// Numbers as the extractors take them (0 takes the whole of the part above,
// a 0 above a number that is not 0 counts as 1), and:
// - replace: the part becomes `part`; a part past the end is created with the
//   marks it lacks; a negative number is one past the last part of its level
//   (1 where the level has no parts), the levels under it created past the
//   end; all three 0 replace the whole record.
// - insert: `part` and a mark go in before part n; where the level has no
//   parts, `part` alone; past the end and negative numbers as for replace;
//   all three 0 insert a new field 1.
// - remove: the part goes with the mark after it, or the mark before it when
//   it is the last of its level; the only part of its level leaves an empty
//   part. An absent part, a negative number or all three 0 change nothing.
// Never fails; partLength is ignored for remove.
MvEdit mvPlanEdit(MvEditKind kind, const char *data, int32_t n, int32_t field, int32_t value, int32_t subvalue,
                  int32_t partLength);

// Writes the result of a planned edit to out, which holds edit.length bytes.
void mvWriteEdit(const MvEdit &edit, const char *data, int32_t n, const char *part, int32_t partLength, char *out);

#endif
