/*
 * Counts and walks the parts of a list inside a record without copying: mvListOf finds the list
 * and its mark, mvFirst sets a cursor and mvNext moves it. Offsets count from data, so a walk
 * needs the same data and list throughout.
 */
#include "mv_values.h"

#include <cstring>

#include "mv_locate.h"

MvList mvListOf(const char *data, int32_t n, int32_t field, int32_t value)
{
    MvList list{0, 0, value == 0 ? kValueMark : kSubvalueMark};
    if (field < 0 || value < 0)
        return list;
    // Field 0 counts as 1 here too: (0, 0, 0) would take the whole record.
    mvLocate(data, n, field == 0 ? 1 : field, value, 0, &list.start, &list.length);
    return list;
}

int32_t mvCount(const char *data, int32_t n, int32_t field, int32_t value)
{
    MvList list = field == 0 && value == 0 ? MvList{0, n > 0 ? n : 0, kFieldMark} : mvListOf(data, n, field, value);
    if (list.length == 0)
        return 0;
    // Two marks make three parts, empty ones included.
    int32_t count = 1;
    const char *p = data + list.start;
    const char *end = p + list.length;
    while ((p = static_cast<const char *>(std::memchr(p, list.mark, static_cast<size_t>(end - p)))) != nullptr) {
        ++count;
        ++p;
    }
    return count;
}

MvCursor mvFirst(const MvList &list)
{
    return MvCursor{list.start, list.length == 0};
}

bool mvNext(const char *data, const MvList &list, MvCursor *cursor, int32_t *start, int32_t *length)
{
    if (cursor->done)
        return false;
    const int32_t end = list.start + list.length;
    const void *hit = std::memchr(data + cursor->next, list.mark, static_cast<size_t>(end - cursor->next));
    const int32_t stop = hit == nullptr ? end : static_cast<int32_t>(static_cast<const char *>(hit) - data);
    *start = cursor->next;
    *length = stop - cursor->next;
    // A mark at the list's end leaves next equal to end, and one more call gives the empty last
    // part. Without a hit, next lies past the end and done stops its use.
    cursor->next = stop + 1;
    cursor->done = hit == nullptr;
    return true;
}
