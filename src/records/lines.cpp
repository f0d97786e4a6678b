/*
 * Treats parallel multivalued parts of a record as columns of one table, where line i is the i-th
 * element of each part. A walk is set up once over the ranges and then stepped line by line, each
 * column keeping its own cursor, so columns may differ in length. Separately, a batch of line
 * changes is checked and sorted in place into an order in which they can be applied one after
 * another.
 */
#include "records/lines.h"

#include <algorithm>

#include "records/marks.h"
#include "records/scan.h"
#include "records/steps.h"

bool mvHoldsLines(MvPosition p)
{
    return p.field > 0 && p.subvalue == 0;
}

MvPosition mvLinePosition(MvPosition p, int32_t line)
{
    return p.value == 0 ? MvPosition{p.field, line, 0} : MvPosition{p.field, p.value, line};
}

void mvBeginLines(const MvRange *ranges, const unsigned char *marks, MvLineWalk *walk)
{
    // walk->count must be set beforehand.
    for (int32_t i = 0; i < walk->count; ++i) {
        walk->lists[i] = MvList{ranges[i].start, ranges[i].length, marks[i]};
        walk->cursors[i] = mvFirst(walk->lists[i]);
    }
}

// A line's element is short, a quantity or a price: the next mark is found
// by memchr, which the block scanner's setup for each element would outweigh.
bool mvNextLine(const char *data, MvLineWalk *walk, MvRange *parts, bool *present)
{
    bool any = false;
    for (int32_t i = 0; i < walk->count; ++i) {
        MvCursor &cursor = walk->cursors[i];
        // Tells a column that has run out from one whose element is empty; both give length 0.
        present[i] = !cursor.done;
        if (cursor.done) {
            parts[i] = MvRange{0, 0};
            continue;
        }
        const MvList &list = walk->lists[i];
        const int32_t end = list.start + list.length;
        const int32_t stop = mvPartEnd(data, cursor.next, end, list.mark);
        parts[i] = MvRange{cursor.next, stop - cursor.next};
        cursor.next = stop + 1;
        // Compares stop, not next, with the end: a list that ends in a mark still has one empty
        // element to give.
        cursor.done = stop == end;
        any = true;
    }
    return any;
}

int32_t mvLineCount(const char *data, int32_t n, const MvRange *ranges, const unsigned char *marks, int32_t count)
{
    int32_t lines = 0;
    for (int32_t i = 0; i < count; ++i) {
        // An empty range has no lines, though counting marks plus one would give it 1.
        if (ranges[i].length == 0)
            continue;
        const int32_t end = ranges[i].start + ranges[i].length;
        const int32_t elements = mvCountMarks(data, n, ranges[i].start, end, marks[i]) + 1;
        lines = std::max(lines, elements);
    }
    return lines;
}

MvLinePlan mvPlanLineChanges(MvLineChange *changes, int32_t count, int32_t *kept)
{
    *kept = count;
    if (count == 0)
        return MvLinePlan::ordered;
    const MvLineChangeKind kind = changes[0].kind;
    for (int32_t i = 1; i < count; ++i) {
        if (changes[i].kind != kind)
            return MvLinePlan::kindsMixed;
        if (kind == MvLineChangeKind::insert && changes[i].appended != changes[0].appended)
            return MvLinePlan::insertsMixed;
    }
    // Ties keep the order the statement made them in.
    const auto byLine = [](const MvLineChange &a, const MvLineChange &b) {
        return a.line != b.line ? a.line < b.line : a.change < b.change;
    };
    switch (kind) {
    case MvLineChangeKind::update:
        std::sort(changes, changes + count, byLine);
        return MvLinePlan::ordered;
    case MvLineChangeKind::insert:
        std::sort(changes, changes + count, byLine);
        for (int32_t i = 1; i < count; ++i)
            if (changes[i].line == changes[i - 1].line)
                return MvLinePlan::lineTaken;
        return MvLinePlan::ordered;
    case MvLineChangeKind::remove: {
        std::sort(changes, changes + count, [&byLine](const MvLineChange &a, const MvLineChange &b) {
            return a.line != b.line ? a.line > b.line : byLine(a, b);
        });
        int32_t out = 1;
        for (int32_t i = 1; i < count; ++i)
            if (changes[i].line != changes[out - 1].line)
                changes[out++] = changes[i];
        *kept = out;
        return MvLinePlan::ordered;
    }
    }
    return MvLinePlan::ordered;
}
