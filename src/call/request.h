// The request record that kavrin_call sends to the application server: a
// total length, four length-prefixed segments and two integers, all 32-bit
// little-endian words, packed with no gaps and no alignment.
#ifndef ZOROVUDI_CALL_REQUEST_H
#define ZOROVUDI_CALL_REQUEST_H

#include "pure/no_server_headers.h"

#include <cstddef>
#include <cstdint>

constexpr int kCallSegmentCount = 4;
// The length words and the two integers: an empty request is this long.
constexpr uint32_t kCallRequestFixedBytes = 28;

struct CallSegment {
    const char *data;
    uint32_t length;
};

// A decoded record; the segment data point into the decoded bytes.
struct CallRequestView {
    CallSegment segments[kCallSegmentCount];
    int32_t integer1;
    int32_t integer2;
};

// Size of the packed record, computed in 64 bits so that four huge segments
// cannot wrap.
uint64_t callRequestSize(const CallSegment segments[kCallSegmentCount]);

// Writes the record into out (callRequestSize bytes) and returns the number of
// bytes written; the totalLength word written is the size cut to 32 bits, so a
// caller that compares the two sees a record too large for its length word.
uint64_t packCallRequest(char *out, const CallSegment segments[kCallSegmentCount], int32_t integer1, int32_t integer2);

// Reads a record in place; false when the lengths do not add up to totalLength
// or totalLength differs from size. Safe on arbitrary bytes: reads nothing at
// or beyond data + size.
bool decodeCallRequest(const char *data, size_t size, CallRequestView *out);

#endif
