/*
 * Checks the byte range that mvLocate reports for field, value and subvalue numbers, first against
 * hand-written cases and then against a splitting model on generated records. Both sides are
 * brought to the same Range type, so they can be compared whole. Starts count bytes from 0; an
 * absent part is {0, 0}, while a part that is present but empty keeps its own start with length 0.
 * The generators use fixed seeds, so a failing round comes up again when the same build is rerun.
 */
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "locate_model.h"
#include "records/locate.h"
#include "readable.h"

namespace {

struct Range {
    int32_t start;
    int32_t length;
    bool operator==(const Range &o) const { return start == o.start && length == o.length; }
};

// Without this, gtest would print a failing Range as raw bytes.
std::ostream &operator<<(std::ostream &os, const Range &r)
{
    return os << "(" << r.start << ", " << r.length << ")";
}

Range locate(const std::string &record, int32_t f, int32_t v, int32_t s)
{
    // -99 is neither a start nor a length the locator can give, so an output it left unwritten
    // shows up as a mismatch.
    Range r{-99, -99};
    mvLocate(record.data(), static_cast<int32_t>(record.size()), f, v, s, &r.start, &r.length);
    return r;
}

struct Case {
    // Written readably and turned into bytes by mv() one character for one, so offsets can be
    // counted on the text as it stands.
    const char *record;
    int32_t f, v, s;
    Range expected;
};

// In the worked record field 2 starts at 2, its value 2 at 5 and that value's subvalue 2 at 8,
// three bytes long: {8, 3}. Value 3 is the empty one after the last value mark, {12, 0}, while
// value 4 does not exist and gives {0, 0}. An empty part at the very start, such as field 1 of
// "^", is {0, 0} as well, so the range alone cannot tell it from an absent one.
const Case kCases[] = {
    // The worked record: A^B1]B2\B2b]^^D
    {"A^B1]B2\\B2b]^^D", 0, 0, 0, {0, 15}},
    {"A^B1]B2\\B2b]^^D", 1, 0, 0, {0, 1}},
    {"A^B1]B2\\B2b]^^D", 2, 0, 0, {2, 10}},
    {"A^B1]B2\\B2b]^^D", 2, 1, 0, {2, 2}},
    {"A^B1]B2\\B2b]^^D", 2, 2, 0, {5, 6}},
    {"A^B1]B2\\B2b]^^D", 2, 2, 1, {5, 2}},
    {"A^B1]B2\\B2b]^^D", 2, 2, 2, {8, 3}},
    {"A^B1]B2\\B2b]^^D", 2, 2, 3, {0, 0}},
    {"A^B1]B2\\B2b]^^D", 2, 3, 0, {12, 0}},
    {"A^B1]B2\\B2b]^^D", 2, 3, 1, {12, 0}},
    {"A^B1]B2\\B2b]^^D", 2, 4, 0, {0, 0}},
    {"A^B1]B2\\B2b]^^D", 3, 0, 0, {13, 0}},
    {"A^B1]B2\\B2b]^^D", 4, 0, 0, {14, 1}},
    {"A^B1]B2\\B2b]^^D", 4, 1, 1, {14, 1}},
    {"A^B1]B2\\B2b]^^D", 4, 0, 2, {0, 0}},
    {"A^B1]B2\\B2b]^^D", 5, 0, 0, {0, 0}},
    {"A^B1]B2\\B2b]^^D", 0, 0, 1, {0, 1}},
    {"A^B1]B2\\B2b]^^D", 0, 2, 0, {0, 0}},
    {"A^B1]B2\\B2b]^^D", 2, 0, 2, {0, 0}},
    {"A^B1]B2\\B2b]^^D", -1, 0, 0, {0, 0}},
    {"A^B1]B2\\B2b]^^D", 1, -1, 0, {0, 0}},
    {"A^B1]B2\\B2b]^^D", 1, 0, -1, {0, 0}},
    {"A^B1]B2\\B2b]^^D", INT_MAX, 0, 0, {0, 0}},
    {"A^B1]B2\\B2b]^^D", 2, INT_MAX, 0, {0, 0}},
    {"A^B1]B2\\B2b]^^D", 2, 2, INT_MAX, {0, 0}},
    {"A^B1]B2\\B2b]^^D", INT_MIN, INT_MIN, INT_MIN, {0, 0}},
    // Empty record.
    {"", 0, 0, 0, {0, 0}},
    {"", 1, 0, 0, {0, 0}},
    {"", 1, 1, 1, {0, 0}},
    {"", 2, 0, 0, {0, 0}},
    // Leading, trailing and lone marks.
    {"^", 0, 0, 0, {0, 1}},
    {"^", 1, 0, 0, {0, 0}},
    {"^", 2, 0, 0, {1, 0}},
    {"^", 3, 0, 0, {0, 0}},
    {"A^", 2, 0, 0, {2, 0}},
    {"A^", 3, 0, 0, {0, 0}},
    {"^A", 1, 0, 0, {0, 0}},
    {"^A", 2, 0, 0, {1, 1}},
    {"A]", 1, 0, 0, {0, 2}},
    {"A]", 1, 2, 0, {2, 0}},
    {"A]", 1, 3, 0, {0, 0}},
    {"A\\B", 1, 1, 0, {0, 3}},
    {"A\\B", 1, 1, 1, {0, 1}},
    {"A\\B", 1, 1, 2, {2, 1}},
    {"\\", 1, 1, 0, {0, 1}},
    {"\\", 1, 1, 2, {1, 0}},
    // A lower level never reaches past the part above.
    {"A]B^C", 1, 1, 2, {0, 0}},
    {"A^B]C", 1, 2, 0, {0, 0}},
    {"A\\x]B\\y^C", 1, 2, 2, {6, 1}},
    // No marks at all.
    {"plain", 1, 0, 0, {0, 5}},
    {"plain", 1, 1, 1, {0, 5}},
    {"plain", 2, 0, 0, {0, 0}},
};

TEST(MvLocate, TableOfCases)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(::testing::Message() << "record " << c.record << " numbers " << c.f << "," << c.v << "," << c.s);
        EXPECT_EQ(locate(mv(c.record), c.f, c.v, c.s), c.expected);
    }
}

TEST(MvLocate, ZeroAndHighBytesAreContent)
{
    // The length is passed because the record begins with a zero byte, where a constructor given
    // only the pointer would stop. The field mark at offset 3 ends field 1 as {0, 3} and puts
    // field 2 at {4, 2}.
    const std::string record("\x00\xFB\xFF\xFE\xFF\x00", 6);
    EXPECT_EQ(locate(record, 1, 0, 0), (Range{0, 3}));
    EXPECT_EQ(locate(record, 2, 1, 1), (Range{4, 2}));
}

Range model(const std::string &record, int32_t f, int32_t v, int32_t s)
{
    const ModelRange m = modelLocate(record.data(), static_cast<int32_t>(record.size()), f, v, s);
    return {m.start, m.length};
}

// Compared exactly: a present empty part keeps its own position.
TEST(MvLocate, AgreesWithSplittingModelOnGeneratedRecords)
{
    std::mt19937 rng(20261222);
    const char alphabet[] = {'a', 'b', '\x00', '\xFB', '\xFF', '\xFC', '\xFD', '\xFE'};
    std::uniform_int_distribution<int> pick(0, sizeof alphabet - 1);
    std::uniform_int_distribution<int> size(0, 48);
    std::uniform_int_distribution<int> number(-1, 7);

    for (int round = 0; round < 20000; ++round) {
        std::string record;
        for (int i = size(rng); i > 0; --i)
            record.push_back(alphabet[pick(rng)]);
        for (int k = 0; k < 8; ++k) {
            const int32_t f = number(rng), v = number(rng), s = number(rng);
            const Range got = locate(record, f, v, s);
            ASSERT_EQ(got, model(record, f, v, s)) << "round " << round << " numbers " << f << "," << v << "," << s;
            ASSERT_GE(got.length, 0);
            ASSERT_LE(got.start + got.length, static_cast<int32_t>(record.size()));
        }
    }
}

// Long records with marks now dense, now far apart, so that runs of content
// longer and shorter than the blocks the locator scans at a time all occur.
TEST(MvLocate, AgreesWithSplittingModelOnLongRecords)
{
    std::mt19937 rng(42);
    const char marks[] = {'\xFC', '\xFD', '\xFE'};
    std::uniform_int_distribution<int> pickMark(0, 2);
    std::uniform_int_distribution<int> size(0, 1200);
    std::uniform_int_distribution<int> density(1, 200);
    std::uniform_int_distribution<int> number(0, 40);

    for (int round = 0; round < 2000; ++round) {
        // A density of 1 makes every byte a mark; 200 leaves about six marks in a record of 1200
        // bytes.
        const int oneIn = density(rng);
        std::uniform_int_distribution<int> isMark(1, oneIn);
        std::string record;
        for (int i = size(rng); i > 0; --i)
            record.push_back(isMark(rng) == 1 ? marks[pickMark(rng)] : 'x');
        for (int k = 0; k < 8; ++k) {
            // The divisions keep values within 0 to 10 and subvalues within 0 to 5, while fields
            // go up to 40.
            const int32_t f = number(rng), v = number(rng) / 4, s = number(rng) / 8;
            ASSERT_EQ(locate(record, f, v, s), model(record, f, v, s))
                << "round " << round << " numbers " << f << "," << v << "," << s;
        }
    }
}

} // namespace
