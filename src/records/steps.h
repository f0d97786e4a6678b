// Steps over the parts of one level of a record, shared by the edits and the
// writes of several parts: passing marks, and finding where a part ends.
#ifndef ZOROVUDI_RECORDS_STEPS_H
#define ZOROVUDI_RECORDS_STEPS_H

#include "pure/no_server_headers.h"

#include <cstdint>
#include <cstring>

#include "records/marks.h"

// The mark that splits a part of each level into its parts: 0 the record
// into fields, 1 a field into values, 2 a value into subvalues.
constexpr unsigned char kMvLevelMarks[3] = {kFieldMark, kValueMark, kSubvalueMark};

// Moves *pos past up to `count` marks inside [*pos, end) and gives how many
// it passed: fewer when they run out, so a huge number costs no more than
// the marks there are.
inline int64_t mvPassMarks(const char *data, int32_t end, unsigned char mark, int64_t count, int32_t *pos)
{
    int32_t p = *pos;
    int64_t passed = 0;
    while (passed < count) {
        const void *hit = std::memchr(data + p, mark, static_cast<size_t>(end - p));
        if (hit == nullptr)
            break;
        p = static_cast<int32_t>(static_cast<const char *>(hit) - data) + 1;
        ++passed;
    }
    *pos = p;
    return passed;
}

// The end of the part that begins at `from`: the next mark before `end`, or `end`.
inline int32_t mvPartEnd(const char *data, int32_t from, int32_t end, unsigned char mark)
{
    const void *hit = std::memchr(data + from, mark, static_cast<size_t>(end - from));
    return hit == nullptr ? end : static_cast<int32_t>(static_cast<const char *>(hit) - data);
}

#endif
