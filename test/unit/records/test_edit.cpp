#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <random>
#include <string>

#include "edit_model.h"
#include "edit_properties.h"
#include "records/edit.h"
#include "records/values.h"
#include "readable.h"

namespace {

const MvEditKind kReplace = MvEditKind::replace;
const MvEditKind kInsert = MvEditKind::insert;
const MvEditKind kRemove = MvEditKind::remove;

const char *kindName(MvEditKind kind)
{
    return kind == kReplace ? "replace" : kind == kInsert ? "insert" : "delete";
}

// Plans and writes with the record in a buffer of exactly its length, into
// one of exactly the planned length, so that the sanitizers catch a read or a
// write past either.
std::string edit(MvEditKind kind, const std::string &r, int32_t f, int32_t v, int32_t s,
                 const std::string &part = std::string())
{
    const int32_t n = static_cast<int32_t>(r.size());
    const int32_t partLength = static_cast<int32_t>(part.size());
    std::unique_ptr<char[]> record(new char[r.size()]);
    r.copy(record.get(), r.size());
    const MvEdit plan = mvPlanEdit(kind, record.get(), n, f, v, s, partLength);
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(plan.length)]);
    mvWriteEdit(plan, record.get(), n, part.data(), partLength, out.get());
    return std::string(out.get(), static_cast<size_t>(plan.length));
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
        SCOPED_TRACE(::testing::Message() << kindName(c.kind) << "(" << c.record << ", " << c.f << ", " << c.v << ", "
                                          << c.s << ", '" << c.part << "')");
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

// The edits tied to the locator, at numbers around the parts of generated
// records.
TEST(MvEdit, PropertiesAgainstTheLocator)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> depthOf(0, 3);
    for (int round = 0; round < 1500; ++round) {
        const std::string r = randomRecord(rng, 24);
        for (int trial = 0; trial < 30; ++trial) {
            // Numbers from -1 to two past the parts there are.
            EditPosition asked{{0, 0, 0}, depthOf(rng)};
            for (int level = 0; level < asked.depth; ++level)
                asked.at[level] = std::uniform_int_distribution<int32_t>(-1, countOnPath(r, asked, level) + 2)(rng);
            const int32_t f = asked.at[0], v = asked.at[1], s = asked.at[2];
            const std::string part = randomPart(rng, asked.depth);
            SCOPED_TRACE(::testing::Message() << "round " << round << " at " << f << "," << v << "," << s);
            std::string fault;

            const EditPosition replaced = editPosition(r, kReplace, f, v, s);
            const std::string afterReplace = edit(kReplace, r, f, v, s, part);
            ASSERT_EQ(readAt(afterReplace, replaced.at[0], replaced.at[1], replaced.at[2]), part);
            ASSERT_TRUE(othersKept(r, afterReplace, replaced, 0, &fault)) << fault;

            const EditPosition inserted = editPosition(r, kInsert, f, v, s);
            const std::string afterInsert = edit(kInsert, r, f, v, s, part);
            ASSERT_EQ(readAt(afterInsert, inserted.at[0], inserted.at[1], inserted.at[2]), part);
            ASSERT_TRUE(othersKept(r, afterInsert, inserted, 1, &fault)) << fault;
            if (insertCreatesNothingElse(r, inserted)) {
                ASSERT_EQ(edit(kRemove, afterInsert, inserted.at[0], inserted.at[1], inserted.at[2]), r);
            }

            const std::string afterRemove = edit(kRemove, r, f, v, s);
            if (f < 0 || v < 0 || s < 0 || asked.depth == 0) {
                ASSERT_EQ(afterRemove, r);
            } else {
                ASSERT_TRUE(othersKept(r, afterRemove, editPosition(r, kRemove, f, v, s), -1, &fault)) << fault;
            }
        }
    }
}

} // namespace
