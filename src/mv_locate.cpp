#include "mv_locate.h"

#include <cstring>

namespace {

// Moves *pos past `count` marks inside [*pos, end). False when fewer remain,
// so a huge number stops as soon as the marks run out.
bool skipMarks(const char *data, int32_t end, unsigned char mark, int32_t count, int32_t *pos)
{
    int32_t p = *pos;
    for (; count > 0; --count) {
        const void *hit = std::memchr(data + p, mark, static_cast<size_t>(end - p));
        if (hit == nullptr)
            return false;
        p = static_cast<int32_t>(static_cast<const char *>(hit) - data) + 1;
    }
    *pos = p;
    return true;
}

// The end of the part that begins at `from`: the next mark before `end`, or `end`.
int32_t partEnd(const char *data, int32_t from, int32_t end, unsigned char mark)
{
    const void *hit = std::memchr(data + from, mark, static_cast<size_t>(end - from));
    return hit == nullptr ? end : static_cast<int32_t>(static_cast<const char *>(hit) - data);
}

// Narrows [*from, *end) to its part number `number` (1-based) at one level.
bool narrow(const char *data, unsigned char mark, int32_t number, int32_t *from, int32_t *end)
{
    int32_t p = *from;
    if (!skipMarks(data, *end, mark, number - 1, &p))
        return false;
    *end = partEnd(data, p, *end, mark);
    *from = p;
    return true;
}

} // namespace

void mvLocate(const char *data, int32_t n, int32_t field, int32_t value, int32_t subvalue,
              int32_t *start, int32_t *length)
{
    *start = 0;
    *length = 0;
    if (field < 0 || value < 0 || subvalue < 0 || n <= 0)
        return;
    if (field == 0 && value == 0 && subvalue == 0) {
        *length = n;
        return;
    }

    int32_t from = 0;
    int32_t end = n;
    if (!narrow(data, kFieldMark, field == 0 ? 1 : field, &from, &end))
        return;
    if (value != 0 || subvalue != 0) {
        if (!narrow(data, kValueMark, value == 0 ? 1 : value, &from, &end))
            return;
        if (subvalue != 0 && !narrow(data, kSubvalueMark, subvalue, &from, &end))
            return;
    }
    *start = from;
    *length = end - from;
}
