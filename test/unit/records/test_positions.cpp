/*
 * Checks the parsing of dotted positions, their canonical form with its element mark, and the
 * location of a whole set of positions in one call. That last call takes canonical positions and
 * an order prepared by mvPositionOrder, and its ranges are held against separate mvLocate calls
 * for the same positions. Generated records repeat this comparison on each scan path the processor
 * supports.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "records/locate.h"
#include "records/marks.h"
#include "records/positions.h"
#include "readable.h"
#include "scan_paths.h"

// Found by argument lookup, so outside the unnamed namespace.
static bool operator==(const MvPosition &a, const MvPosition &b)
{
    return a.field == b.field && a.value == b.value && a.subvalue == b.subvalue;
}

static std::ostream &operator<<(std::ostream &os, const MvPosition &p)
{
    return os << p.field << "." << p.value << "." << p.subvalue;
}

namespace {

struct ParseCase {
    const char *text;
    bool valid;
    MvPosition expected;
};

// Leading zeros are accepted and read as decimal, so 007.08 is field 7, value 8. Each number must
// fit in int32_t by itself; empty numbers, signs and spaces are refused.
const ParseCase kParseCases[] = {
    {"4", true, {4, 0, 0}},
    {"2.1", true, {2, 1, 0}},
    {"3.1.2", true, {3, 1, 2}},
    {"0", true, {0, 0, 0}},
    {"0.0.0", true, {0, 0, 0}},
    {"007.08", true, {7, 8, 0}},
    {"2147483647.2147483647.2147483647", true, {INT_MAX, INT_MAX, INT_MAX}},
    {"", false, {}},
    {"2147483648", false, {}},
    {"99999999999999999999", false, {}},
    {"1.2.3.4", false, {}},
    {"1.", false, {}},
    {".1", false, {}},
    {"1..2", false, {}},
    {"-1", false, {}},
    {"+1", false, {}},
    {" 1", false, {}},
    {"1 ", false, {}},
    {"1e3", false, {}},
    {"x", false, {}},
    {"1,2", false, {}},
};

TEST(MvPositions, ParsesPositions)
{
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.text);
        // Starts at -1 so that the numbers a text leaves out must be stored as 0: "4" has to give
        // {4, 0, 0}.
        MvPosition got{-1, -1, -1};
        EXPECT_EQ(mvParsePosition(c.text, static_cast<int32_t>(std::strlen(c.text)), &got), c.valid);
        if (c.valid) {
            EXPECT_EQ(got, c.expected);
        }
    }
    // The length given is the text: a zero byte or what follows is not read.
    MvPosition got{};
    // The literal is in two pieces because \0 followed directly by 2 would be read as one octal
    // escape. The three bytes are 1, zero and 2, and the zero byte makes the text invalid.
    EXPECT_FALSE(mvParsePosition("1\0"
                                 "2",
                                 3, &got));
    EXPECT_TRUE(mvParsePosition("12", 1, &got));
    EXPECT_EQ(got, (MvPosition{1, 0, 0}));
}

struct CanonicalCase {
    MvPosition given;
    MvPosition canonical;
    unsigned char elementMark;
};

// A 0 above a number that is not 0 becomes 1, so {0, 0, 5} turns into {1, 1, 5}, while trailing
// zeros stay. The element mark is the one that splits the part: field marks for the whole record,
// value marks for a field, subvalue marks for a value. A subvalue has no lower level and keeps the
// subvalue mark.
const CanonicalCase kCanonicalCases[] = {
    {{0, 0, 0}, {0, 0, 0}, kFieldMark},    {{3, 0, 0}, {3, 0, 0}, kValueMark},    {{0, 2, 0}, {1, 2, 0}, kSubvalueMark},
    {{3, 2, 0}, {3, 2, 0}, kSubvalueMark}, {{0, 0, 5}, {1, 1, 5}, kSubvalueMark}, {{3, 0, 5}, {3, 1, 5}, kSubvalueMark},
    {{0, 2, 5}, {1, 2, 5}, kSubvalueMark}, {{3, 2, 5}, {3, 2, 5}, kSubvalueMark},
};

TEST(MvPositions, CanonicalPositionsAndTheirElementMarks)
{
    for (const CanonicalCase &c : kCanonicalCases) {
        SCOPED_TRACE(::testing::Message() << c.given);
        EXPECT_EQ(mvCanonicalPosition(c.given), c.canonical);
        EXPECT_EQ(mvElementMark(c.canonical), c.elementMark);
    }
}

// Every position of a set, in any order and with repeats, gets exactly what
// the locator gives for it alone (a present empty part keeps its offset).
void expectSplitAgreesWithLocator(const std::string &r, const std::vector<MvPosition> &given)
{
    std::vector<MvPosition> canonical;
    for (const MvPosition &p : given)
        canonical.push_back(mvCanonicalPosition(p));
    const int32_t count = static_cast<int32_t>(canonical.size());
    std::vector<int32_t> order(canonical.size());
    // Differs from the filler in want below, so a position that either call leaves unwritten is
    // seen.
    std::vector<MvRange> ranges(canonical.size(), MvRange{-9, -9});
    // The order must be filled before the location call reads it. The ranges are expected at the
    // index of the given position, not in sorted order.
    mvPositionOrder(canonical.data(), count, order.data());
    mvLocatePositions(r.data(), static_cast<int32_t>(r.size()), canonical.data(), order.data(), count, ranges.data());
    for (int32_t i = 0; i < count; ++i) {
        MvRange want{-1, -1};
        // The locator gets the position as given, not the canonical one, so this also checks that
        // the canonical form means the same part.
        mvLocate(r.data(), static_cast<int32_t>(r.size()), given[i].field, given[i].value, given[i].subvalue,
                 &want.start, &want.length);
        ASSERT_TRUE(ranges[i].start == want.start && ranges[i].length == want.length)
            << "position " << given[i] << ": split (" << ranges[i].start << ", " << ranges[i].length << "), locator ("
            << want.start << ", " << want.length << ")";
    }
}

TEST(MvPositions, WorkedRecord)
{
    const std::string r = mv("A^B1]B2\\B2b]^^D");
    expectSplitAgreesWithLocator(r, {{4, 0, 0},
                                     {2, 2, 2},
                                     {0, 0, 0},
                                     {2, 0, 0},
                                     {2, 3, 1},
                                     {2, 2, 0},
                                     {1, 0, 0},
                                     {9, 0, 0},
                                     {2, 2, 1},
                                     {2, 2, 3},
                                     {2, 4, 0},
                                     {3, 0, 0},
                                     {2, 1, 0},
                                     {2, 2, 2},
                                     {0, 2, 0},
                                     {0, 0, 1},
                                     {4, 0, 2},
                                     {INT_MAX, 0, 0},
                                     {2, INT_MAX, 1}});
    expectSplitAgreesWithLocator("", {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {2, 0, 0}});
    expectSplitAgreesWithLocator(mv("^"), {{1, 0, 0}, {2, 0, 0}, {2, 1, 1}, {3, 0, 0}});
}

// Records of every shape, short ones with any byte and long ones with marks
// near and far apart, against random sets of positions on each scan path.
TEST(MvPositions, AgreesWithTheLocatorOnGeneratedRecords)
{
    onEachScanPath([] {
        // Seeded inside the body, so each scan path gets the same records and positions.
        std::mt19937 rng(99);
        const char bytes[] = {'a', '\x00', '\xFB', '\xFF', '\xFC', '\xFD', '\xFE'};
        std::uniform_int_distribution<int> pick(0, sizeof bytes - 1);
        for (int round = 0; round < 3000; ++round) {
            const bool longRecord = round % 4 == 0;
            std::uniform_int_distribution<int> size(0, longRecord ? 1500 : 40);
            // Short records draw a mark for about half their bytes; long ones range from nothing
            // but marks to one in 57.
            std::uniform_int_distribution<int> isMark(1, longRecord ? 1 + round % 60 : 2);
            std::string r;
            for (int i = size(rng); i > 0; --i)
                r.push_back(isMark(rng) == 1 ? bytes[4 + pick(rng) % 3] : bytes[pick(rng) % 4]);
            std::uniform_int_distribution<int32_t> number(0, longRecord ? 60 : 6);
            std::uniform_int_distribution<int> positions(1, 12);
            std::vector<MvPosition> given;
            for (int k = positions(rng); k > 0; --k)
                given.push_back(
                    MvPosition{number(rng), number(rng) / (longRecord ? 10 : 1), number(rng) / (longRecord ? 20 : 1)});
            SCOPED_TRACE(round);
            expectSplitAgreesWithLocator(r, given);
            // A failed ASSERT_TRUE in the helper leaves only the helper, so the loop has to stop
            // itself here.
            if (HasFatalFailure())
                return;
        }
    });
}

} // namespace
