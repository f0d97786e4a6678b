// Taking many parts of a record in one forward pass, for typed rows.
#ifndef ZOROVUDI_RECORDS_POSITIONS_H
#define ZOROVUDI_RECORDS_POSITIONS_H

#include "pure/no_server_headers.h"

#include <cstdint>

// A position F, F.V or F.V.S in the extractors' numbering.
struct MvPosition {
    int32_t field;
    int32_t value;
    int32_t subvalue;
};

// Reads a position written as one to three dot-separated integers from 0 to
// 2147483647 (digits only). False when the text is not one.
bool mvParsePosition(const char *text, int32_t length, MvPosition *out);

// The same selection with every 0 below the top level that the extractors
// count as 1 made 1, so that equal selections are equal positions and they
// sort in the order of the record: (0, 0, 0) the whole record, (F, 0, 0)
// a field, (F, V, 0) a value, (F, V, S) a subvalue.
MvPosition mvCanonicalPosition(MvPosition position);

// The mark that splits the part at a canonical position into its elements,
// one level below it: the record into fields, a field into values, a value
// into subvalues. A subvalue holds no mark of any level, so splitting it at
// the subvalue mark gives the subvalue itself.
unsigned char mvElementMark(MvPosition canonical);

struct MvRange {
    int32_t start;
    int32_t length;
};

// Fills order[0, count) with the indexes of the canonical positions sorted
// in the order of the record, for mvLocatePositions. Done once for many records.
void mvPositionOrder(const MvPosition *canonical, int32_t count, int32_t *order);

// ranges[i] = what mvLocate gives for canonical[i], for all of them in one
// forward pass over data[0, n) that visits them in `order` and reads no
// further than the end of the last part present. Never fails.
void mvLocatePositions(const char *data, int32_t n, const MvPosition *canonical, const int32_t *order, int32_t count,
                       MvRange *ranges);

#endif
