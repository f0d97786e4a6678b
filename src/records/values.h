// Counting and listing the values of a field or the subvalues of a value.
#ifndef ZOROVUDI_RECORDS_VALUES_H
#define ZOROVUDI_RECORDS_VALUES_H

#include "pure/no_server_headers.h"

#include <cstdint>

// A part of a record and the mark that splits it into its elements.
struct MvList {
    int32_t start;
    int32_t length; // 0: no elements
    unsigned char mark;
};

// The part whose elements kavrin_values lists: the values of field `field`
// (value 0) or the subvalues of value `value`. Numbers as for mvLocate, so
// element p is what mvLocate gives for (field, p, 0) or (field, value, p).
MvList mvListOf(const char *data, int32_t n, int32_t field, int32_t value);

// The number of elements as the application counts them: 0 for an empty or
// absent part, else its marks of that level plus 1. Field and value both 0
// count the fields of the record.
int32_t mvCount(const char *data, int32_t n, int32_t field, int32_t value);

// Steps through the elements of a list: from *cursor (start at list.start),
// gives the next element's range and moves the cursor behind it. False when
// no element is left; an empty list has none.
struct MvCursor {
    int32_t next; // offset of the next element
    bool done;
};
MvCursor mvFirst(const MvList &list);
bool mvNext(const char *data, const MvList &list, MvCursor *cursor, int32_t *start, int32_t *length);

#endif
