/*
 * Tests counting and listing the elements of a record's fields and values. The expected counts
 * come from a table, the lists from a few written cases, and then random records tie three things
 * together: the list, the count and the position the locator gives for the same element. Records
 * in the tables are written with readable marks, which mv turns into the real mark bytes before a
 * call.
 */
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "records/locate.h"
#include "records/values.h"
#include "readable.h"

namespace {

int32_t count(const std::string &r, int32_t f, int32_t v)
{
    return mvCount(r.data(), static_cast<int32_t>(r.size()), f, v);
}

// Walks the list with a cursor until mvNext returns false, copying each element out of the record
// by its start and length.
std::vector<std::string> listed(const std::string &r, int32_t f, int32_t v)
{
    const MvList list = mvListOf(r.data(), static_cast<int32_t>(r.size()), f, v);
    MvCursor cursor = mvFirst(list);
    std::vector<std::string> out;
    int32_t start, length;
    while (mvNext(r.data(), list, &cursor, &start, &length))
        out.emplace_back(r, start, length);
    return out;
}

struct CountCase {
    const char *record;
    int32_t f, v;
    int32_t expected;
};

// With f and v both 0 the fields are counted, with v alone 0 the values of field f, otherwise the
// subvalues of value v. An empty record, field or value counts 0, yet a single mark makes two
// elements, so "^" has two fields.
const CountCase kCountCases[] = {
    {"A^B1]B2\\B2b]^^D", 0, 0, 4}, // fields
    {"A^B1]B2\\B2b]^^D", 2, 0, 3}, // values, the empty third one included
    {"A^B1]B2\\B2b]^^D", 2, 2, 2}, // subvalues
    {"A^B1]B2\\B2b]^^D", 2, 3, 0}, // an empty value
    {"A^B1]B2\\B2b]^^D", 3, 0, 0}, // an empty field
    {"A^B1]B2\\B2b]^^D", 5, 0, 0}, // absent
    {"A^B1]B2\\B2b]^^D", 0, 1, 1}, // field 0 counts as 1
    {"A^B1]B2\\B2b]^^D", -1, 0, 0},
    {"A^B1]B2\\B2b]^^D", 2, -1, 0},
    {"A^B1]B2\\B2b]^^D", INT_MAX, 0, 0},
    {"", 0, 0, 0},
    {"", 1, 0, 0},
    {"^", 0, 0, 2},
    {"]", 1, 0, 2},
    {"plain", 1, 1, 1},
};

TEST(MvCount, TableOfCases)
{
    for (const CountCase &c : kCountCases) {
        SCOPED_TRACE(::testing::Message() << c.record << " " << c.f << "," << c.v);
        EXPECT_EQ(count(mv(c.record), c.f, c.v), c.expected);
    }
}

TEST(MvValues, ListsEmptyElementsInOrder)
{
    EXPECT_EQ(listed(mv("A^B1]B2\\B2b]^^D"), 2, 0), (std::vector<std::string>{"B1", mv("B2\\B2b"), ""}));
    EXPECT_EQ(listed(mv("A^B1]B2\\B2b]^^D"), 2, 2), (std::vector<std::string>{"B2", "B2b"}));
    // Field 2 is there but empty, so it lists nothing, while the empty third value above is listed
    // because a mark precedes it.
    EXPECT_TRUE(listed(mv("A^^B"), 2, 0).empty());
    EXPECT_TRUE(listed(mv("A^B"), -1, 0).empty());
}

// Element p of a list is what the locator gives for that position, and the
// count is the number of elements, on records of every shape.
TEST(MvValues, AgreesWithTheLocatorOnGeneratedRecords)
{
    std::mt19937 rng(7);
    // 'a', 0x00 and 0xFF are content and the other three are marks, so about half the bytes divide
    // the record and empty elements are common.
    const char alphabet[] = {'a', '\x00', '\xFF', '\xFC', '\xFD', '\xFE'};
    std::uniform_int_distribution<int> pick(0, sizeof alphabet - 1);
    std::uniform_int_distribution<int> size(0, 30);
    for (int round = 0; round < 3000; ++round) {
        std::string r;
        for (int i = size(rng); i > 0; --i)
            r.push_back(alphabet[pick(rng)]);
        const int32_t n = static_cast<int32_t>(r.size());
        // Runs from field 0 to one past the last field, so an absent field is tried for each
        // record: "A^B" gives 0 to 3.
        for (int32_t f = 0; f <= count(r, 0, 0) + 1; ++f) {
            for (int32_t v = 0; v <= 4; ++v) {
                const std::vector<std::string> elements = listed(r, f, v);
                // (0, 0) counts fields but lists the values of field 1.
                const int32_t expected = f == 0 && v == 0 ? count(r, 1, 0) : count(r, f, v);
                // Must hold before the elements are compared, since the loop below visits only
                // those that were listed.
                ASSERT_EQ(static_cast<int32_t>(elements.size()), expected) << round;
                for (size_t p = 0; p < elements.size(); ++p) {
                    int32_t start, length;
                    // List indexes start at 0 and positions at 1. Without a value number, element
                    // p is value p + 1 of the field; with one, it is subvalue p + 1 of that value.
                    if (v == 0)
                        mvLocate(r.data(), n, f, static_cast<int32_t>(p + 1), 0, &start, &length);
                    else
                        mvLocate(r.data(), n, f, v, static_cast<int32_t>(p + 1), &start, &length);
                    ASSERT_EQ(elements[p], r.substr(start, length)) << round;
                }
            }
        }
    }
}

} // namespace
