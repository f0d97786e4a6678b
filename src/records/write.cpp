#include "records/write.h"

#include <charconv>
#include <cstring>

#include "records/marks.h"
#include "records/notation.h"
#include "records/steps.h"

namespace {

int32_t numberAt(const MvPosition &p, int level)
{
    return level == 0 ? p.field : level == 1 ? p.value : p.subvalue;
}

// What a pass over the record does with what it keeps and makes: counts it
// for the plan, or writes it.
struct Counter {
    int64_t length = 0;
    int32_t written = 0;
    void copy(const char *, int64_t n) { length += n; }
    void marks(unsigned char, int64_t count) { length += count; }
};

struct Writer {
    char *out;
    int32_t written = 0;
    void copy(const char *from, int64_t n)
    {
        if (n > 0)
            std::memcpy(out, from, static_cast<size_t>(n));
        out += n;
    }
    void marks(unsigned char mark, int64_t count)
    {
        if (count > 0)
            std::memset(out, mark, static_cast<size_t>(count));
        out += count;
    }
};

bool allEmpty(const MvWrite *writes, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        if (writes[i].length > 0)
            return false;
    return true;
}

// Writes the parts of writes[0, count), all inside the part [start, end) at
// `level` (0: the record, whose parts are fields), as the result of writing
// them one by one. A part that the container lacks is created, as an empty
// one, with the marks it lacks; the group of writes that would go inside a
// created part is left out when all its parts are empty, since it would
// change nothing but add marks. Created parts come at the container's end,
// where an empty range stands for them.
template <class Sink>
void writeInside(const char *data, int32_t start, int32_t end, int level, const MvWrite *writes, int32_t count,
                 Sink *sink)
{
    const unsigned char mark = kMvLevelMarks[level];
    int32_t pos = start; // copied up to here: the start, or the end of part `at`
    int64_t at = 1;      // the part that ends at pos (or begins there, at the start)
    bool ranOut = false; // the container has no parts past `at`
    int32_t i = 0;
    while (i < count) {
        const int32_t number = numberAt(writes[i].position, level);
        int32_t j = i + 1;
        while (j < count && numberAt(writes[j].position, level) == number)
            ++j;
        int32_t partStart = end;
        int32_t partStop = end;
        int64_t missing = number - at;
        if (!ranOut) {
            int32_t p = pos;
            const int64_t passed = mvPassMarks(data, end, mark, missing, &p);
            missing -= passed;
            if (missing == 0) {
                partStart = p;
                partStop = mvPartEnd(data, p, end, mark);
            }
        }
        if (missing > 0 && allEmpty(writes + i, j - i)) {
            i = j;
            continue;
        }
        sink->copy(data + pos, partStart - pos);
        if (missing > 0) {
            ranOut = true;
            sink->marks(mark, missing);
        }
        if (mvPositionDepth(writes[i].position) == level + 1) {
            sink->copy(writes[i].part, writes[i].length);
            ++sink->written;
        } else {
            writeInside(data, partStart, partStop, level + 1, writes + i, j - i, sink);
        }
        pos = partStop;
        at = number;
        i = j;
    }
    sink->copy(data + pos, end - pos);
}

} // namespace

int mvPositionDepth(MvPosition canonical)
{
    return canonical.subvalue != 0 ? 3 : canonical.value != 0 ? 2 : canonical.field != 0 ? 1 : 0;
}

bool mvPositionsOverlap(MvPosition a, MvPosition b)
{
    const int shallower = mvPositionDepth(a) < mvPositionDepth(b) ? mvPositionDepth(a) : mvPositionDepth(b);
    for (int level = 0; level < shallower; ++level)
        if (numberAt(a, level) != numberAt(b, level))
            return false;
    return true;
}

int32_t mvFindMarkAtOrAbove(const char *part, int32_t n, int depth)
{
    if (depth <= 0)
        return -1;
    // The marks of levels 1 to depth are the bytes from 0xFF - depth to 0xFE.
    const unsigned char lowest = static_cast<unsigned char>(0xFF - depth);
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(part[i]);
        if (b >= lowest && b <= kFieldMark)
            return i;
    }
    return -1;
}

MvWritesPlan mvPlanWrites(const char *data, int32_t n, const MvWrite *writes, int32_t count)
{
    MvWritesPlan plan{n, true, MvEdit{0, 0, {0, 0, 0}, false, 0, n}};
    if (count == 0)
        return plan;
    if (count == 1) {
        // One part: the edit, which finds an existing part with the locator.
        const MvPosition &p = writes[0].position;
        const MvEdit edit = mvPlanEdit(MvEditKind::replace, data, n, p.field, p.value, p.subvalue, writes[0].length);
        const int64_t created = edit.createdMarks[0] + edit.createdMarks[1] + edit.createdMarks[2];
        if (writes[0].length == 0 && created > 0)
            return plan; // an empty part where there is none
        plan.single = edit;
        plan.length = edit.length;
        plan.unchanged = false;
        return plan;
    }
    Counter counter;
    writeInside(data, 0, n, 0, writes, count, &counter);
    plan.length = counter.length;
    plan.unchanged = counter.written == 0;
    return plan;
}

void mvApplyWrites(const MvWritesPlan &plan, const char *data, int32_t n, const MvWrite *writes, int32_t count,
                   char *out)
{
    if (plan.unchanged) {
        if (n > 0)
            std::memcpy(out, data, static_cast<size_t>(n));
        return;
    }
    if (count == 1) {
        mvWriteEdit(plan.single, data, n, writes[0].part, writes[0].length, out);
        return;
    }
    Writer writer{out};
    writeInside(data, 0, n, 0, writes, count, &writer);
}

bool mvDayOfTimestamp(int64_t usecs, int32_t *day)
{
    if (usecs % kUsecsPerDay != 0)
        return false;
    const int64_t number = usecs / kUsecsPerDay + kDayOffset;
    if (number < INT32_MIN || number > INT32_MAX)
        return false;
    *day = static_cast<int32_t>(number);
    return true;
}

int32_t mvFormatInt32(int32_t value, char out[12])
{
    const std::to_chars_result result = std::to_chars(out, out + 12, value);
    return static_cast<int32_t>(result.ptr - out);
}
