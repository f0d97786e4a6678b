#include "mv_locate.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)
// Blocks without a mark in a row after which a run of content is left to
// memchr: parts of up to 128 bytes are crossed block by block, where a call
// of memchr for each would cost more than the bytes.
constexpr int kBlocksBeforeMemchr = 8;

// Passes marks of a block of 16 bytes at data + p, counting *count down.
// True when the last of them lies in this block: *pos is then behind it.
bool passMarksInBlock(unsigned bits, int32_t p, int32_t *count, int32_t *pos)
{
    for (; bits != 0; bits &= bits - 1) {
        if (--*count == 0) {
            *pos = p + __builtin_ctz(bits) + 1;
            return true;
        }
    }
    return false;
}
#endif

// Moves *pos past `count` marks inside [*pos, end). False when fewer remain,
// so a huge number stops as soon as the marks run out. memchr crosses long
// runs of content; where marks stand a few bytes apart, a call for each would
// cost more than the bytes, so they are counted 16 bytes at a time.
bool skipMarks(const char *data, int32_t end, unsigned char mark, int32_t count, int32_t *pos)
{
    int32_t p = *pos;
    while (count > 0) {
        const void *hit = std::memchr(data + p, mark, static_cast<size_t>(end - p));
        if (hit == nullptr)
            return false;
        p = static_cast<int32_t>(static_cast<const char *>(hit) - data) + 1;
        --count;
#if defined(__SSE2__)
        const __m128i marks = _mm_set1_epi8(static_cast<char>(mark));
        int emptyBlocks = 0;
        for (; count > 0 && end - p >= 16 && emptyBlocks < kBlocksBeforeMemchr; p += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + p));
            const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, marks)));
            emptyBlocks = bits == 0 ? emptyBlocks + 1 : 0;
            if (passMarksInBlock(bits, p, &count, pos))
                return true;
        }
#endif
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
