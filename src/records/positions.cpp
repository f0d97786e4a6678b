/*
 * Parses positions, brings them to a canonical form, sorts them and finds the byte ranges of many
 * of them in one forward pass over a record. The pass relies on the earlier steps: positions must
 * be canonical and `order` must list them ascending, because its cursors only move forward. Three
 * nested levels hold the current field, value and subvalue; reaching a new field restarts the
 * value level, and reaching a new value restarts the subvalue level.
 */
#include "records/positions.h"

#include <algorithm>

#include "records/marks.h"
#include "records/scan_blocks.h"

bool mvParsePosition(const char *text, int32_t length, MvPosition *out)
{
    int32_t numbers[3] = {0, 0, 0};
    int count = 0;
    int32_t i = 0;
    while (true) {
        // Tested where a number must begin, so empty text, a leading or trailing dot, two dots in
        // a row and a fourth number all fail here.
        if (count == 3 || i == length || text[i] < '0' || text[i] > '9')
            return false;
        int64_t number = 0;
        for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
            number = number * 10 + (text[i] - '0');
            // Tested after each digit, so the 64-bit number never passes 2147483647 * 10 + 9,
            // however many digits follow.
            if (number > INT32_MAX)
                return false;
        }
        numbers[count++] = static_cast<int32_t>(number);
        if (i == length)
            break;
        if (text[i] != '.')
            return false;
        ++i;
    }
    *out = MvPosition{numbers[0], numbers[1], numbers[2]};
    return true;
}

MvPosition mvCanonicalPosition(MvPosition p)
{
    // (0, 0, 3) becomes (1, 1, 3) and (2, 0, 3) becomes (2, 1, 3); below, (0, 4, 0) becomes (1, 4,
    // 0).
    if (p.subvalue != 0)
        return MvPosition{std::max(p.field, 1), std::max(p.value, 1), p.subvalue};
    if (p.value != 0)
        return MvPosition{std::max(p.field, 1), p.value, 0};
    return p;
}

unsigned char mvElementMark(MvPosition canonical)
{
    // Testing the field alone is enough: a canonical position with field 0 has value and subvalue
    // 0 too.
    if (canonical.field == 0)
        return kFieldMark;
    return canonical.value == 0 ? kValueMark : kSubvalueMark;
}

void mvPositionOrder(const MvPosition *canonical, int32_t count, int32_t *order)
{
    for (int32_t i = 0; i < count; ++i)
        order[i] = i;
    // Equal positions may end up in either order; the second finds its number already reached in
    // moveTo and gets the same range.
    std::sort(order, order + count, [canonical](int32_t a, int32_t b) {
        const MvPosition &x = canonical[a];
        const MvPosition &y = canonical[b];
        if (x.field != y.field)
            return x.field < y.field;
        if (x.value != y.value)
            return x.value < y.value;
        return x.subvalue < y.subvalue;
    });
}

namespace {

// The part one level stands on, inside [from, stop) of the level above: its
// number (0 before the first) and range. Later parts are reached by passing
// on over the marks of that level from where the current one ends.
template <class Kernel>
struct Level {
    int32_t from;
    int32_t stop;
    int32_t number;
    int32_t start;
    int32_t end;
    bool exhausted; // a number at or below the wanted one is absent
    mvscan::MarkStream<Kernel> marks;

    void begin(int32_t within, int32_t until)
    {
        from = within;
        stop = until;
        number = 0;
        start = within;
        end = within;
        exhausted = false;
    }

    // Moves to part `wanted`, not below the current one.
    bool moveTo(const char *data, int32_t n, unsigned char mark, int32_t wanted)
    {
        if (wanted == number)
            return true;
        // Later positions want no lower number at this level, so one absent part settles them
        // without another scan.
        if (exhausted)
            return false;
        // From part 2 to part 5 this is 2: the mark closing part 2 was passed when its end was
        // found, which leaves those closing parts 3 and 4.
        int32_t toPass = wanted - number - 1; // marks between the current part's end and the wanted one
        int32_t begins;
        if (number == 0) {
            marks.start(data, n, from, stop, mark);
            begins = from;
        } else if (end == stop) {
            // An end at stop means that no closing mark was found, so no part follows. A mark on
            // the last byte leaves end at stop - 1 instead, and an empty last part is still found.
            exhausted = true;
            return false;
        } else {
            begins = end + 1;
        }
        if (toPass > 0) {
            const int32_t at = marks.pass(toPass);
            if (at < 0) {
                exhausted = true;
                return false;
            }
            begins = at + 1;
        }
        const int32_t closing = marks.pass(1);
        start = begins;
        end = closing < 0 ? stop : closing;
        number = wanted;
        return true;
    }
};

template <class Kernel>
inline void split(const char *data, int32_t n, const MvPosition *canonical, const int32_t *order, int32_t count,
                  MvRange *ranges)
{
    Level<Kernel> field{};
    Level<Kernel> value{};
    Level<Kernel> subvalue{};
    field.begin(0, n);
    value.begin(0, 0);
    subvalue.begin(0, 0);
    for (int32_t k = 0; k < count; ++k) {
        const MvPosition &p = canonical[order[k]];
        MvRange &range = ranges[order[k]];
        // Absent parts leave the loop body through a continue, so the empty range has to be
        // written first.
        range = MvRange{0, 0};
        if (n <= 0)
            continue;
        if (p.field == 0) {
            range = MvRange{0, n};
            continue;
        }
        const int32_t fieldBefore = field.number;
        if (!field.moveTo(data, n, kFieldMark, p.field))
            continue;
        // Restarting only when the field changed keeps the value level's progress for further
        // positions in the same field.
        if (field.number != fieldBefore)
            value.begin(field.start, field.end);
        if (p.value == 0) {
            range = MvRange{field.start, field.end - field.start};
            continue;
        }
        // Read after a possible restart, so it is 0 in a new field, and value 1 there counts as a
        // change even if the previous field also stood on value 1.
        const int32_t valueBefore = value.number;
        if (!value.moveTo(data, n, kValueMark, p.value))
            continue;
        if (value.number != valueBefore || field.number != fieldBefore)
            subvalue.begin(value.start, value.end);
        if (p.subvalue == 0) {
            range = MvRange{value.start, value.end - value.start};
            continue;
        }
        if (!subvalue.moveTo(data, n, kSubvalueMark, p.subvalue))
            continue;
        range = MvRange{subvalue.start, subvalue.end - subvalue.start};
    }
}

__attribute__((flatten)) void splitSse2(const char *data, int32_t n, const MvPosition *canonical, const int32_t *order,
                                        int32_t count, MvRange *ranges)
{
    split<mvscan::Sse2Kernel>(data, n, canonical, order, count, ranges);
}

MV_AVX2_TARGET __attribute__((flatten)) void splitAvx2(const char *data, int32_t n, const MvPosition *canonical,
                                                       const int32_t *order, int32_t count, MvRange *ranges)
{
    split<mvscan::Avx2Kernel>(data, n, canonical, order, count, ranges);
}

} // namespace

void mvLocatePositions(const char *data, int32_t n, const MvPosition *canonical, const int32_t *order, int32_t count,
                       MvRange *ranges)
{
    if (mvActiveScanPath == MvScanPath::avx2)
        splitAvx2(data, n, canonical, order, count, ranges);
    else
        splitSse2(data, n, canonical, order, count, ranges);
}
