#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <random>
#include <string>

#include "edit_model.h"
#include "mv_edit.h"
#include "mv_locate.h"
#include "mv_values.h"
#include "readable.h"

namespace {

const MvEditKind kReplace = MvEditKind::replace;
const MvEditKind kInsert = MvEditKind::insert;
const MvEditKind kRemove = MvEditKind::remove;

const char *kindName(MvEditKind kind)
{
    return kind == kReplace ? "replace" : kind == kInsert ? "insert" : "delete";
}

// Plans, then writes into a buffer of exactly the planned length, so that the
// sanitizers catch a write past it.
std::string edit(MvEditKind kind, const std::string &r, int32_t f, int32_t v, int32_t s,
                 const std::string &part = std::string())
{
    const int32_t n = static_cast<int32_t>(r.size());
    const int32_t partLength = static_cast<int32_t>(part.size());
    const MvEdit plan = mvPlanEdit(kind, r.data(), n, f, v, s, partLength);
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(plan.length)]);
    mvWriteEdit(plan, r.data(), n, part.data(), partLength, out.get());
    return std::string(out.get(), static_cast<size_t>(plan.length));
}

std::string readAt(const std::string &r, int32_t f, int32_t v, int32_t s)
{
    int32_t start, length;
    mvLocate(r.data(), static_cast<int32_t>(r.size()), f, v, s, &start, &length);
    return r.substr(static_cast<size_t>(start), static_cast<size_t>(length));
}

struct EditCase {
    MvEditKind kind;
    const char *record; // readable: ^ field mark, ] value mark, \ subvalue mark
    int32_t f, v, s;
    const char *part;
    const char *expected;
};

const char *const kR = "A^B1]B2\\B2b]^^D";

// The worked cases on A^B1]B2\B2b]^^D that the edits were designed from.
const EditCase kWorkedCases[] = {
    {kReplace, kR, 1, 0, 0, "X", "X^B1]B2\\B2b]^^D"},
    {kReplace, kR, 2, 2, 2, "X", "A^B1]B2\\X]^^D"},
    {kReplace, kR, 3, 2, 0, "X", "A^B1]B2\\B2b]^]X^D"},
    {kReplace, kR, 6, 0, 0, "X", "A^B1]B2\\B2b]^^D^^X"},
    {kReplace, kR, 4, 1, 3, "X", "A^B1]B2\\B2b]^^D\\\\X"},
    {kReplace, kR, -1, 0, 0, "X", "A^B1]B2\\B2b]^^D^X"},
    {kReplace, kR, 2, -1, 0, "X", "A^B1]B2\\B2b]]X^^D"},
    {kReplace, kR, 3, -1, 0, "X", "A^B1]B2\\B2b]^X^D"},
    {kReplace, "", 2, 0, 0, "X", "^X"},
    {kInsert, kR, 2, 0, 0, "X", "A^X^B1]B2\\B2b]^^D"},
    {kInsert, kR, 2, 2, 0, "X", "A^B1]X]B2\\B2b]^^D"},
    {kInsert, kR, 3, 1, 0, "X", "A^B1]B2\\B2b]^X^D"},
    {kInsert, kR, 4, 1, -1, "X", "A^B1]B2\\B2b]^^D\\X"},
    {kInsert, "", 1, 0, 0, "X", "X"},
    {kRemove, kR, 1, 0, 0, "", "B1]B2\\B2b]^^D"},
    {kRemove, kR, 2, 3, 0, "", "A^B1]B2\\B2b^^D"},
    {kRemove, kR, 2, 2, 1, "", "A^B1]B2b]^^D"},
    {kRemove, kR, 4, 0, 0, "", "A^B1]B2\\B2b]^"},
    {kRemove, kR, 9, 0, 0, "", kR},
    {kRemove, "A", 1, 0, 0, "", ""},
};

// The rules the worked cases leave open, decided as the extractors read back.
const EditCase kFurtherCases[] = {
    // All three 0: the whole record, a new field 1, nothing.
    {kReplace, kR, 0, 0, 0, "X]Y", "X]Y"},
    {kInsert, kR, 0, 0, 0, "X", "X^A^B1]B2\\B2b]^^D"},
    {kInsert, "", 0, 0, 0, "X", "X"},
    {kRemove, kR, 0, 0, 0, "", kR},
    // A 0 above a number that is not 0 counts as 1.
    {kReplace, kR, 0, 2, 0, "X", "A]X^B1]B2\\B2b]^^D"},
    {kReplace, kR, 2, 0, 2, "X", "A^B1\\X]B2\\B2b]^^D"},
    {kInsert, kR, 2, 0, 1, "X", "A^X\\B1]B2\\B2b]^^D"},
    {kRemove, kR, 0, 1, 0, "", "^B1]B2\\B2b]^^D"},
    // Negative numbers: the levels under one are created past the end, and a
    // negative number under a created part is part 1.
    {kReplace, kR, -1, 2, 3, "X", "A^B1]B2\\B2b]^^D^]\\\\X"},
    {kReplace, kR, -1, -1, -1, "X", "A^B1]B2\\B2b]^^D^X"},
    {kReplace, kR, 2, 2, -1, "X", "A^B1]B2\\B2b\\X]^^D"},
    {kReplace, kR, INT_MIN, 0, 0, "X", "A^B1]B2\\B2b]^^D^X"},
    {kInsert, kR, -1, 0, 0, "X", "A^B1]B2\\B2b]^^D^X"},
    {kInsert, "", -1, -1, 0, "X", "X"},
    {kRemove, kR, 2, -1, 0, "", kR},
    {kRemove, kR, -1, 1, 1, "", kR},
    // Insert before an existing empty part; at 2 of a level with no parts.
    {kInsert, kR, 3, 0, 0, "X", "A^B1]B2\\B2b]^X^^D"},
    {kInsert, kR, 2, 3, 0, "X", "A^B1]B2\\B2b]X]^^D"},
    {kInsert, kR, 3, 2, 0, "X", "A^B1]B2\\B2b]^]X^D"},
    {kInsert, kR, 6, 2, 0, "X", "A^B1]B2\\B2b]^^D^^]X"},
    // Delete: the first and the last of several, under an absent part, an
    // empty part in an empty field.
    {kRemove, kR, 2, 1, 0, "", "A^B2\\B2b]^^D"},
    {kRemove, kR, 2, 2, 2, "", "A^B1]B2]^^D"},
    {kRemove, kR, 3, 0, 0, "", "A^B1]B2\\B2b]^D"},
    {kRemove, kR, 3, 1, 0, "", kR},
    {kRemove, kR, 9, 1, 1, "", kR},
    {kRemove, kR, 2, 4, 0, "", kR},
    {kRemove, "", 1, 0, 0, "", ""},
    {kRemove, "^", 2, 0, 0, "", ""},
    // New parts holding marks are written as they are, of any level.
    {kReplace, kR, 2, 0, 0, "P]Q\\R", "A^P]Q\\R^^D"},
    {kReplace, kR, 4, 2, 0, "P^Q", "A^B1]B2\\B2b]^^D]P^Q"},
    {kInsert, kR, 1, 0, 0, "", "^A^B1]B2\\B2b]^^D"},
    // Content bytes that look like nothing special stay content.
    {kReplace, "a\xFB^\xFF\x01", 2, 1, 2, "\xFF", "a\xFB^\xFF\x01\\\xFF"},
};

void checkCases(const EditCase *cases, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const EditCase &c = cases[i];
        SCOPED_TRACE(::testing::Message() << kindName(c.kind) << "(" << c.record << ", " << c.f << ", " << c.v
                                          << ", " << c.s << ", '" << c.part << "')");
        EXPECT_EQ(edit(c.kind, mv(c.record), c.f, c.v, c.s, mv(c.part)), mv(c.expected));
        // The model that the generated records are checked against agrees.
        EXPECT_EQ(modelEdit(c.kind, mv(c.record), c.f, c.v, c.s, mv(c.part)), mv(c.expected));
    }
}

TEST(MvEdit, WorkedCases)
{
    checkCases(kWorkedCases, sizeof kWorkedCases / sizeof kWorkedCases[0]);
}

TEST(MvEdit, FurtherCases)
{
    checkCases(kFurtherCases, sizeof kFurtherCases / sizeof kFurtherCases[0]);
}

// Huge numbers are planned from the marks there are, never walked one by
// one; the length says what the caller would have to allocate.
TEST(MvEdit, PlansHugeNumbersByTheMarksThereAre)
{
    const std::string r = mv(kR);
    const int32_t n = static_cast<int32_t>(r.size());
    EXPECT_EQ(mvPlanEdit(kReplace, r.data(), n, INT_MAX, 0, 0, 1).length, int64_t{n} + (INT_MAX - 4) + 1);
    EXPECT_EQ(mvPlanEdit(kInsert, "", 0, INT_MAX, INT_MAX, INT_MAX, 2).length, 3 * (int64_t{INT_MAX} - 1) + 2);
    EXPECT_EQ(mvPlanEdit(kRemove, r.data(), n, INT_MAX, INT_MAX, INT_MAX, 0).length, n);
    EXPECT_EQ(mvPlanEdit(kReplace, r.data(), n, 2, INT_MAX, 0, 0).length, int64_t{n} + (INT_MAX - 3));
}

// Records of every shape: empty parts, leading and trailing marks, and the
// content bytes 0x00, 0xFB and 0xFF.
std::string randomRecord(std::mt19937 &rng, int maxLength)
{
    static const char kAlphabet[] = {'a', 'b', '\x00', '\xFB', '\xFF', '\xFC', '\xFD', '\xFE'};
    std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 1);
    std::uniform_int_distribution<int> size(0, maxLength);
    std::string r;
    for (int i = size(rng); i > 0; --i)
        r.push_back(kAlphabet[pick(rng)]);
    return r;
}

// A new part holding content and the marks of the levels under `depth` only,
// so that the extractor at its numbers reads all of it.
std::string randomPart(std::mt19937 &rng, int depth)
{
    static const char kBytes[] = {'X', '\x00', '\xFF', '\xFC', '\xFD', '\xFE'};
    // Marks of the levels under depth, the lowest first; the whole record (0)
    // takes no field mark, since an insert there makes it field 1.
    const int marks = depth == 0 ? 2 : 3 - depth;
    std::uniform_int_distribution<int> pick(0, 2 + marks);
    std::uniform_int_distribution<int> size(0, 4);
    std::string part;
    for (int i = size(rng); i > 0; --i)
        part.push_back(kBytes[pick(rng)]);
    return part;
}

TEST(MvEdit, AgreesWithTheModelOnGeneratedRecords)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 1000; ++round) {
        const std::string r = randomRecord(rng, 20);
        const std::string part = randomRecord(rng, 4);
        for (int32_t f = -1; f <= mvCount(r.data(), static_cast<int32_t>(r.size()), 0, 0) + 2; ++f) {
            for (int32_t v = -1; v <= 4; ++v) {
                for (int32_t s = -1; s <= 3; ++s) {
                    for (MvEditKind kind : {kReplace, kInsert, kRemove}) {
                        const std::string want = modelEdit(kind, r, f, v, s, part);
                        ASSERT_EQ(edit(kind, r, f, v, s, part), want)
                            << kindName(kind) << " round " << round << " at " << f << "," << v << "," << s;
                    }
                }
            }
        }
    }
}

// A position with the numbers it stands for: a 0 above a number that is not
// 0 made 1, a negative number made the one past the last part of its level
// in the record as it was, all three 0 of an insert made field 1.
struct Position {
    int32_t asked[3];
    int32_t at[3];
    int depth; // levels named: 0 the whole record
};

Position resolve(const std::string &r, MvEditKind kind, int32_t f, int32_t v, int32_t s)
{
    Position p{{f, v, s}, {f, v, s}, s != 0 ? 3 : v != 0 ? 2 : f != 0 ? 1 : 0};
    if (p.depth == 0 && kind == kInsert) {
        p.depth = 1;
        p.at[0] = 1;
    }
    const int32_t n = static_cast<int32_t>(r.size());
    for (int level = 0; level < p.depth; ++level) {
        if (p.at[level] == 0) {
            p.at[level] = 1;
        } else if (p.at[level] < 0) {
            const int32_t count = level == 0 ? mvCount(r.data(), n, 0, 0)
                                  : level == 1 ? mvCount(r.data(), n, p.at[0], 0)
                                               : mvCount(r.data(), n, p.at[0], p.at[1]);
            p.at[level] = count + 1;
        }
    }
    return p;
}

// The part at number i of `level` on the position's path.
std::string readOnPath(const std::string &r, const Position &p, int level, int32_t i)
{
    return level == 0 ? readAt(r, i, 0, 0) : level == 1 ? readAt(r, p.at[0], i, 0) : readAt(r, p.at[0], p.at[1], i);
}

// Every part beside the path keeps its content; at the edited level the parts
// from the edited one on are shifted by `shift`: after an insert part i is
// found at i + 1, after a delete part i + 1 at i.
void checkOthersKept(const std::string &before, const std::string &after, const Position &p, int shift)
{
    const int32_t last = static_cast<int32_t>(before.size() + after.size()) + 2;
    for (int level = 0; level < p.depth; ++level) {
        const int32_t at = p.at[level];
        const bool edited = level == p.depth - 1;
        for (int32_t i = 1; i <= last; ++i) {
            int32_t from = i;
            int32_t to = i;
            if (edited && shift > 0 && i >= at)
                to = i + 1;
            else if (edited && shift < 0 && i >= at)
                from = i + 1;
            else if (i == at)
                continue;
            ASSERT_EQ(readOnPath(after, p, level, to), readOnPath(before, p, level, from))
                << "level " << level << " part " << from << " read at " << to;
        }
    }
}

// The edits tied to the locator: the part read back after a replace or an
// insert is the new one; every other part keeps its content, those after an
// inserted or deleted part shifted by one; a delete after an insert at the
// same numbers gives the record back where the insert created no empty parts.
TEST(MvEdit, PropertiesAgainstTheLocator)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> depthOf(0, 3);
    for (int round = 0; round < 1500; ++round) {
        const std::string r = randomRecord(rng, 24);
        const int32_t n = static_cast<int32_t>(r.size());
        for (int trial = 0; trial < 30; ++trial) {
            const int depth = depthOf(rng);
            int32_t numbers[3] = {0, 0, 0};
            for (int level = 0; level < depth; ++level) {
                const int32_t count = level == 0 ? mvCount(r.data(), n, 0, 0)
                                      : level == 1 ? mvCount(r.data(), n, numbers[0], 0)
                                                   : mvCount(r.data(), n, numbers[0], numbers[1]);
                numbers[level] = std::uniform_int_distribution<int32_t>(-1, count + 2)(rng);
            }
            const int32_t f = numbers[0], v = numbers[1], s = numbers[2];
            const std::string part = randomPart(rng, depth);
            SCOPED_TRACE(::testing::Message() << "round " << round << " at " << f << "," << v << "," << s);

            const Position replaced = resolve(r, kReplace, f, v, s);
            const std::string afterReplace = edit(kReplace, r, f, v, s, part);
            ASSERT_EQ(readAt(afterReplace, replaced.at[0], replaced.at[1], replaced.at[2]), part);
            checkOthersKept(r, afterReplace, replaced, 0);

            const Position inserted = resolve(r, kInsert, f, v, s);
            const std::string afterInsert = edit(kInsert, r, f, v, s, part);
            ASSERT_EQ(readAt(afterInsert, inserted.at[0], inserted.at[1], inserted.at[2]), part);
            checkOthersKept(r, afterInsert, inserted, 1);

            // The parts above exist and the new one is at most one past the
            // last, counting an empty level as one empty part.
            bool withinReach = true;
            for (int level = 0; level < inserted.depth; ++level) {
                const int32_t count = level == 0 ? mvCount(r.data(), n, 0, 0)
                                      : level == 1 ? mvCount(r.data(), n, inserted.at[0], 0)
                                                   : mvCount(r.data(), n, inserted.at[0], inserted.at[1]);
                const int32_t parts = count == 0 ? 1 : count;
                withinReach = withinReach && inserted.at[level] <= parts + (level == inserted.depth - 1 ? 1 : 0);
            }
            if (withinReach) {
                ASSERT_EQ(edit(kRemove, afterInsert, inserted.at[0], inserted.at[1], inserted.at[2]), r);
            }

            const std::string afterRemove = edit(kRemove, r, f, v, s);
            if (f < 0 || v < 0 || s < 0 || depth == 0) {
                ASSERT_EQ(afterRemove, r);
            } else {
                checkOthersKept(r, afterRemove, resolve(r, kRemove, f, v, s), -1);
            }
        }
    }
}

} // namespace
