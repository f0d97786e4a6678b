#include "records/edit.h"

#include <cstring>

#include "records/locate.h"
#include "records/marks.h"
#include "records/steps.h"

namespace {

// Where the numbers lead: a part that exists is [start, end); otherwise start
// and end are both where the missing marks go, the end of the deepest part
// on the way that exists.
struct Target {
    bool found;
    int level; // of the part: 0 field, 1 value, 2 subvalue
    int32_t start;
    int32_t end;
    int64_t missing[3]; // marks to create at each level when not found
};

// numbers[0, depth) are not 0. One forward pass, level by level.
Target walkToTarget(const char *data, int32_t n, const int32_t numbers[3], int depth)
{
    Target t{};
    t.level = depth - 1;
    int32_t from = 0;
    int32_t end = n;
    for (int level = 0; level < depth; ++level) {
        const unsigned char mark = kMvLevelMarks[level];
        const int32_t number = numbers[level];
        if (number < 0) {
            // One past the last part; where the level has no parts, part 1.
            if (from == end)
                continue;
            t.missing[level] = 1;
        } else {
            int32_t p = from;
            const int32_t passed = static_cast<int32_t>(mvPassMarks(data, end, mark, number - 1, &p));
            if (passed == number - 1) {
                from = p;
                end = mvPartEnd(data, p, end, mark);
                continue;
            }
            t.missing[level] = static_cast<int64_t>(number - 1) - passed;
        }
        // Past the end: the levels under it are created in an empty part.
        for (int below = level + 1; below < depth; ++below)
            t.missing[below] = numbers[below] > 0 ? numbers[below] - 1 : 0;
        t.found = false;
        t.start = end;
        t.end = end;
        return t;
    }
    t.found = true;
    t.start = from;
    t.end = end;
    return t;
}

Target locateTarget(const char *data, int32_t n, const int32_t numbers[3], int depth, bool negative)
{
    // Where every number is positive the locator, which counts marks many
    // bytes at a time, finds an existing part fastest. Its (0, 0) stands for
    // an absent part and for an empty one at the start alike: the walk tells
    // them apart, and handles negative numbers.
    if (!negative) {
        int32_t start;
        int32_t length;
        mvLocate(data, n, numbers[0], depth > 1 ? numbers[1] : 0, depth > 2 ? numbers[2] : 0, &start, &length);
        if (start > 0 || length > 0)
            return Target{true, depth - 1, start, start + length, {0, 0, 0}};
    }
    return walkToTarget(data, n, numbers, depth);
}

// Inside its container a part is bounded by marks of its own level or by the
// container's ends, which are the record's ends or marks of a level above.
bool markBefore(const char *data, const Target &t)
{
    return t.start > 0 && static_cast<unsigned char>(data[t.start - 1]) == kMvLevelMarks[t.level];
}

bool markAfter(const char *data, int32_t n, const Target &t)
{
    return t.end < n && static_cast<unsigned char>(data[t.end]) == kMvLevelMarks[t.level];
}

// The found part with one mark beside it: the one after it, else the one
// before it; the only part of its level leaves an empty part.
void cutForRemove(const char *data, int32_t n, const Target &t, MvEdit *edit)
{
    edit->cutStart = t.start;
    edit->cutEnd = t.end;
    if (markAfter(data, n, t))
        edit->cutEnd = t.end + 1;
    else if (markBefore(data, t))
        edit->cutStart = t.start - 1;
}

} // namespace

MvEdit mvPlanEdit(MvEditKind kind, const char *data, int32_t n, int32_t field, int32_t value, int32_t subvalue,
                  int32_t partLength)
{
    MvEdit edit{0, 0, {0, 0, 0}, false, 0, n};
    int32_t numbers[3] = {field, value, subvalue};
    int depth = subvalue != 0 ? 3 : value != 0 ? 2 : field != 0 ? 1 : 0;
    bool negative = false;
    for (int level = 0; level < depth; ++level) {
        if (numbers[level] == 0)
            numbers[level] = 1;
        negative = negative || numbers[level] < 0;
    }

    if (depth == 0) {
        if (kind == MvEditKind::remove)
            return edit;
        if (kind == MvEditKind::replace) {
            edit.cutEnd = n;
            edit.writesNew = true;
            edit.length = partLength;
            return edit;
        }
        depth = 1; // insert: a new field 1
        numbers[0] = 1;
    }
    if (kind == MvEditKind::remove && negative)
        return edit;

    const Target t = locateTarget(data, n, numbers, depth, negative);
    if (kind == MvEditKind::remove) {
        if (!t.found)
            return edit;
        cutForRemove(data, n, t, &edit);
    } else {
        edit.writesNew = true;
        edit.cutStart = t.start;
        edit.cutEnd = t.start;
        if (t.found && kind == MvEditKind::replace)
            edit.cutEnd = t.end;
        else if (t.found && (t.start < t.end || markBefore(data, t) || markAfter(data, n, t)))
            edit.markAfter = kMvLevelMarks[t.level]; // before an existing part of a level that has parts
        for (int level = 0; level < 3; ++level)
            edit.createdMarks[level] = t.missing[level];
    }

    edit.length = static_cast<int64_t>(n) - (edit.cutEnd - edit.cutStart) + edit.createdMarks[0] +
                  edit.createdMarks[1] + edit.createdMarks[2] + (edit.writesNew ? partLength : 0) +
                  (edit.markAfter != 0 ? 1 : 0);
    return edit;
}

void mvWriteEdit(const MvEdit &edit, const char *data, int32_t n, const char *part, int32_t partLength, char *out)
{
    if (edit.cutStart > 0)
        std::memcpy(out, data, static_cast<size_t>(edit.cutStart));
    out += edit.cutStart;
    for (int level = 0; level < 3; ++level) {
        if (edit.createdMarks[level] > 0)
            std::memset(out, kMvLevelMarks[level], static_cast<size_t>(edit.createdMarks[level]));
        out += edit.createdMarks[level];
    }
    if (edit.writesNew && partLength > 0) {
        std::memcpy(out, part, static_cast<size_t>(partLength));
        out += partLength;
    }
    if (edit.markAfter != 0)
        *out++ = static_cast<char>(edit.markAfter);
    if (n > edit.cutEnd)
        std::memcpy(out, data + edit.cutEnd, static_cast<size_t>(n - edit.cutEnd));
}
