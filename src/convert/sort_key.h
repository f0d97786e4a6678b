// The sort key of a right-justified field: bytes whose plain byte order is
// the field's order, numbers compared as numbers. A left-justified field
// sorts by its bytes as they are.
//
// The part is read as a run of items. A number is digits, with a point and
// more digits after them if any, and a minus sign in front where it starts
// the part or a value (right after a mark); every other byte is an item of
// its own. Items are compared in turn: two numbers by value (-5 < 3 < 10 <
// 10.5; 007 equals 7), a number and a byte as a digit and that byte compare
// (numbers before letters, after spaces), two bytes as bytes, so that the
// values of a multivalued part compare one by one. A part that runs out
// first sorts first.
#ifndef ZOROVUDI_CONVERT_SORT_KEY_H
#define ZOROVUDI_CONVERT_SORT_KEY_H

#include "pure/no_server_headers.h"

#include <cstdint>

// The most bytes the key of part[0, n) takes: 4 n.
int64_t mvSortKeyCapacity(int32_t n);

// Writes the key of part[0, n) to out, which holds mvSortKeyCapacity(n)
// bytes, and gives its length.
int64_t mvWriteSortKey(const char *part, int32_t n, char *out);

#endif
