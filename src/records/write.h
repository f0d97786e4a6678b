// Writing several parts of a record at once, each at its own position, as a
// view's write does: every other byte of the record stays as it was.
#ifndef ZOROVUDI_RECORDS_WRITE_H
#define ZOROVUDI_RECORDS_WRITE_H

#include "pure/no_server_headers.h"

#include <cstdint>

#include "records/edit.h"
#include "records/positions.h"

// The level of a canonical position: 0 the whole record, 1 a field, 2 a
// value, 3 a subvalue.
int mvPositionDepth(MvPosition canonical);

// Whether one of two canonical positions holds the other (equal ones too):
// writing both would write some bytes twice.
bool mvPositionsOverlap(MvPosition a, MvPosition b);

// The offset of the first byte of part[0, n) that is a mark of the level
// `depth` or above it (a field mark at depth 1; a field or value mark at 2;
// any mark at 3), or -1. Such a mark would end the part written at a
// position of that depth; marks of the levels below make its inner parts.
// Depth 0, the whole record, may hold every mark.
int32_t mvFindMarkAtOrAbove(const char *part, int32_t n, int depth);

// One part to write at a canonical position.
struct MvWrite {
    MvPosition position;
    const char *part;
    int32_t length;
};

// A planned write of parts into a record.
struct MvWritesPlan {
    int64_t length; // of the result; may exceed what an allocation can hold
    bool unchanged; // the result is the record as it was
    MvEdit single;  // the edit, when one part is written
};

// Plans writing `count` parts into data[0, n), in record order (as
// mvPositionOrder sorts their positions), no two overlapping. Each part is
// written as kavrin_replace writes it: a part that is absent is created with
// the marks it lacks. An empty part where the record has no part leaves the
// record as it is: it reads as such a part does, and no marks are added.
// The result is what writing the parts one after another gives, in any
// order. Reads the record once; never fails.
MvWritesPlan mvPlanWrites(const char *data, int32_t n, const MvWrite *writes, int32_t count);

// Writes the planned result to out, which holds plan.length bytes.
void mvApplyWrites(const MvWritesPlan &plan, const char *data, int32_t n, const MvWrite *writes, int32_t count,
                   char *out);

// The application's day number of a timestamp in microseconds since
// 2000-01-01, which the date-time reader gives back as the same timestamp:
// only a midnight has one. False for any other time of day.
bool mvDayOfTimestamp(int64_t usecs, int32_t *day);

// Writes value in decimal to out (12 bytes hold any) and gives its length.
int32_t mvFormatInt32(int32_t value, char out[12]);

#endif
