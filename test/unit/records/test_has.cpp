#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "locate_model.h"
#include "readable.h"
#include "records/has.h"
#include "records/marks.h"
#include "scan_paths.h"

namespace {

bool has(const std::string &r, int32_t f, const std::string &value)
{
    return mvHasValue(r.data(), static_cast<int32_t>(r.size()), f, value.data(), static_cast<int32_t>(value.size()));
}

// The values of a field as the model splits them: none for an empty or
// absent field, as kavrin_split gives {} there.
std::vector<std::string> modelValues(const std::string &r, int32_t f)
{
    const int32_t n = static_cast<int32_t>(r.size());
    const ModelRange field = modelLocate(r.data(), n, f == 0 ? 1 : f, 0, 0);
    std::vector<std::string> values;
    if (field.length == 0)
        return values;
    for (const ModelRange &part : modelSplit(r.data(), field, kValueMark))
        values.emplace_back(r, part.start, part.length);
    return values;
}

struct HasCase {
    const char *record;
    int32_t f;
    const char *value;
    bool expected;
};

const HasCase kHasCases[] = {
    {"A^B1]B2\\B2b]^^D", 2, "B1", true},
    {"A^B1]B2\\B2b]^^D", 2, "B2\\B2b", true}, // a value with its subvalues, whole
    {"A^B1]B2\\B2b]^^D", 2, "B2", false},     // a subvalue is not a value
    {"A^B1]B2\\B2b]^^D", 2, "", true},        // the empty third value
    {"A^B1]B2\\B2b]^^D", 2, "B", false},      // a prefix
    {"A^B1]B2\\B2b]^^D", 2, "1", false},      // a suffix
    {"A^B1]B2\\B2b]^^D", 2, "B1]B2", false},  // across a value mark
    {"A^B1]B2\\B2b]^^D", 1, "A", true},
    {"A^B1]B2\\B2b]^^D", 0, "A", true}, // field 0 counts as 1
    {"A^B1]B2\\B2b]^^D", 1, "A^B1", false},
    {"A^B1]B2\\B2b]^^D", 3, "", false}, // an empty field holds no value
    {"A^B1]B2\\B2b]^^D", 4, "D", true}, // the last field, to the end
    {"A^B1]B2\\B2b]^^D", 5, "", false}, // absent
    {"A^B1]B2\\B2b]^^D", -1, "A", false},
    {"A^B1]B2\\B2b]^^D", INT_MAX, "", false},
    {"", 1, "", false},
    {"]", 1, "", true}, // two empty values
    {"x]", 1, "", true},
    {"]x", 1, "x", true},
    {"x]xx]xxx", 1, "xx", true},
    {"xx]xxx", 1, "x", false},
};

TEST(MvHasValue, TableOfCases)
{
    onEachScanPath([] {
        for (const HasCase &c : kHasCases) {
            SCOPED_TRACE(::testing::Message() << c.record << " " << c.f << " " << c.value);
            EXPECT_EQ(has(mv(c.record), c.f, mv(c.value)), c.expected);
        }
    });
}

// Every value of every field is found, and nothing else is: its pieces, its
// neighbours joined, other fields' values, on records of every shape and of
// lengths that cross the scanner's blocks.
TEST(MvHasValue, AgreesWithTheModelOnGeneratedRecords)
{
    onEachScanPath([] {
        std::mt19937 rng(11);
        const char alphabet[] = {'a', 'b', '\x00', '\xFF', '\xFC', '\xFD', '\xFE'};
        std::uniform_int_distribution<int> pick(0, sizeof alphabet - 1);
        std::uniform_int_distribution<int> size(0, 150);
        for (int round = 0; round < 2000; ++round) {
            std::string r;
            for (int i = size(rng); i > 0; --i)
                r.push_back(alphabet[pick(rng)]);
            std::vector<std::string> needles{"", "a", "ab", mv("a\\b"), mv("a]b")};
            const int32_t fields =
                static_cast<int32_t>(modelSplit(r.data(), {0, static_cast<int32_t>(r.size())}, kFieldMark).size());
            for (int32_t f = 1; f <= fields; ++f)
                for (const std::string &value : modelValues(r, f)) {
                    needles.push_back(value);
                    if (!value.empty()) {
                        needles.push_back(value.substr(1));
                        needles.push_back(value.substr(0, value.size() - 1));
                    }
                }
            for (int32_t f = -1; f <= fields + 1; ++f) {
                const std::vector<std::string> values = modelValues(r, f);
                for (const std::string &needle : needles) {
                    bool expected = false;
                    for (const std::string &value : values)
                        expected = expected || value == needle;
                    ASSERT_EQ(has(r, f, needle), expected) << "round " << round << " field " << f;
                }
            }
        }
    });
}

} // namespace
