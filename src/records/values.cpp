/*
 * Describes a field or value as a byte range with the mark that splits it, then counts its
 * elements or steps a cursor through them in place.
 */
#include "records/values.h"

#include "records/locate.h"
#include "records/marks.h"
#include "records/scan.h"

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
    const int32_t end = list.start + list.length;
    // Empty elements count too: a part of just two marks gives 3.
    return mvCountMarks(data, end, list.start, end, list.mark) + 1;
}

MvCursor mvFirst(const MvList &list)
{
    return MvCursor{list.start, list.length == 0};
}

bool mvNext(const char *data, const MvList &list, MvCursor *cursor, int32_t *start, int32_t *length)
{
    if (cursor->done)
        return false;
    // The list's bytes are all the scanner may read.
    const int32_t end = list.start + list.length;
    int32_t stop = end;
    // Part 1 needs no mark before it, so this cannot fail and the result is ignored.
    mvPart(data, end, cursor->next, end, list.mark, 1, start, &stop);
    *length = stop - *start;
    cursor->next = stop + 1;
    // After a trailing mark, next equals end but done stays false, so one last empty element is
    // still given, matching mvCount.
    cursor->done = stop == end;
    return true;
}
