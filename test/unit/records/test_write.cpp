#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "records/write.h"
#include "readable.h"
#include "write_model.h"

namespace {

// Plans and writes with the record in a buffer of exactly its length, into
// one of exactly the planned length, so that the sanitizers catch a read or
// a write past either. The writes are put in record order first.
std::string written(const std::string &r, std::vector<ModelWrite> writes, bool *unchanged = nullptr)
{
    modelInRecordOrder(&writes);
    std::vector<MvWrite> parts;
    for (const ModelWrite &w : writes)
        parts.push_back(MvWrite{w.position, w.part.data(), static_cast<int32_t>(w.part.size())});
    const int32_t n = static_cast<int32_t>(r.size());
    std::unique_ptr<char[]> record(new char[r.size() + 1]);
    r.copy(record.get(), r.size());
    const MvWritesPlan plan = mvPlanWrites(record.get(), n, parts.data(), static_cast<int32_t>(parts.size()));
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(plan.length) + 1]);
    mvApplyWrites(plan, record.get(), n, parts.data(), static_cast<int32_t>(parts.size()), out.get());
    if (unchanged != nullptr)
        *unchanged = plan.unchanged;
    return std::string(out.get(), static_cast<size_t>(plan.length));
}

MvPosition at(int32_t f, int32_t v = 0, int32_t s = 0)
{
    return MvPosition{f, v, s};
}

struct WriteCase {
    const char *record; // readable: ^ field mark, ] value mark, \ subvalue mark
    std::vector<ModelWrite> writes;
    const char *expected;
};

const char *const kR = "A^B1]B2\\B2b]^^D";

TEST(MvWrite, WritesEachPartWhereItsPositionReads)
{
    const WriteCase cases[] = {
        {kR, {{at(1), "X"}, {at(4), "Y"}}, "X^B1]B2\\B2b]^^Y"},
        {kR, {{at(2, 1), "X"}, {at(2, 2, 2), "Y"}}, "A^X]B2\\Y]^^D"},
        {kR, {{at(2, 3), "X"}, {at(3, 2), "Y"}}, "A^B1]B2\\B2b]X^]Y^D"},
        // Past the end, one part after another: each creates what it lacks.
        {kR, {{at(6), "X"}, {at(8, 2), "Y"}}, "A^B1]B2\\B2b]^^D^^X^^]Y"},
        {kR, {{at(5, 2), "X"}, {at(5, 4, 2), "Y"}}, "A^B1]B2\\B2b]^^D^]X]]\\Y"},
        {"", {{at(1), "N"}, {at(2, 2), "P"}, {at(4), "15000"}}, "N^]P^^15000"},
        // Empty parts: they replace parts that are there, and add nothing
        // where there is none, however deep.
        {kR, {{at(2, 2, 2), ""}, {at(4), ""}}, "A^B1]B2\\]^^"},
        {kR, {{at(3, 2), ""}, {at(7), ""}, {at(2, 2, 5), ""}}, kR},
        {kR, {{at(5), ""}, {at(7), "X"}}, "A^B1]B2\\B2b]^^D^^^X"},
        // Lower marks inside a part make its inner parts.
        {kR, {{at(2), "P]Q"}, {at(3, 1, 2), "R"}}, "A^P]Q^\\R^D"},
        {kR, {{at(0), "whole"}}, "whole"},
    };
    for (const WriteCase &c : cases) {
        std::vector<ModelWrite> writes = c.writes;
        for (ModelWrite &w : writes)
            w.part = mv(w.part);
        const std::string got = written(mv(c.record), writes);
        EXPECT_EQ(got, mv(c.expected)) << c.record;
        EXPECT_EQ(got, modelWrites(mv(c.record), writes)) << c.record;
    }
}

TEST(MvWrite, TellsWhenNothingIsWritten)
{
    bool unchanged = false;
    EXPECT_EQ(written(mv(kR), {{at(9), ""}}, &unchanged), mv(kR));
    EXPECT_TRUE(unchanged);
    EXPECT_EQ(written(mv(kR), {{at(9), ""}, {at(3, 4), ""}}, &unchanged), mv(kR));
    EXPECT_TRUE(unchanged);
    written(mv(kR), {{at(3), ""}, {at(9), ""}}, &unchanged);
    EXPECT_FALSE(unchanged); // field 3 is there, and empty
    written(mv(kR), {{at(9), "X"}}, &unchanged);
    EXPECT_FALSE(unchanged);
}

TEST(MvWrite, HugeNumbersCostNoMoreThanTheMarksThereAre)
{
    const std::string r = mv(kR);
    std::vector<MvWrite> parts{{at(1), "X", 1}, {at(INT_MAX, INT_MAX), "Y", 1}};
    const MvWritesPlan plan = mvPlanWrites(r.data(), static_cast<int32_t>(r.size()), parts.data(), 2);
    EXPECT_EQ(plan.length, static_cast<int64_t>(r.size()) + (INT_MAX - 4) + (INT_MAX - 1) + 1);
}

// Random records and random sets of positions that do not overlap, with
// parts that hold only the marks their level may: the one pass gives what
// writing them one by one, in a random order, gives.
TEST(MvWrite, AgreesWithWritingOneByOne)
{
    std::mt19937 random(20261226);
    const char alphabet[] = {'a', 'b', static_cast<char>(kFieldMark), static_cast<char>(kValueMark),
                             static_cast<char>(kSubvalueMark)};
    for (int round = 0; round < 20000; ++round) {
        std::string record;
        for (int i = static_cast<int>(random() % 24); i > 0; --i)
            record.push_back(alphabet[random() % 5]);
        std::vector<ModelWrite> writes;
        for (int i = static_cast<int>(random() % 5); i > 0; --i) {
            const int depth = 1 + static_cast<int>(random() % 3);
            const MvPosition p{1 + static_cast<int32_t>(random() % 5),
                               depth > 1 ? 1 + static_cast<int32_t>(random() % 4) : 0,
                               depth > 2 ? 1 + static_cast<int32_t>(random() % 3) : 0};
            bool overlaps = false;
            for (const ModelWrite &w : writes)
                overlaps = overlaps || mvPositionsOverlap(w.position, p);
            if (overlaps)
                continue;
            std::string part;
            for (int j = static_cast<int>(random() % 4); j > 0; --j) {
                const char c = alphabet[random() % 5];
                if (mvFindMarkAtOrAbove(&c, 1, depth) < 0)
                    part.push_back(c);
            }
            writes.push_back({p, part});
        }
        std::shuffle(writes.begin(), writes.end(), random);
        ASSERT_EQ(written(record, writes), modelWrites(record, writes)) << "round " << round;
    }
}

TEST(MvWrite, Overlaps)
{
    EXPECT_TRUE(mvPositionsOverlap(at(2), at(2)));
    EXPECT_TRUE(mvPositionsOverlap(at(2), at(2, 1)));
    EXPECT_TRUE(mvPositionsOverlap(at(2, 1, 3), at(2)));
    EXPECT_TRUE(mvPositionsOverlap(at(2, 1), at(2, 1, 1)));
    EXPECT_TRUE(mvPositionsOverlap(at(0), at(7, 1)));
    EXPECT_FALSE(mvPositionsOverlap(at(2), at(3)));
    EXPECT_FALSE(mvPositionsOverlap(at(2, 1), at(2, 2)));
    EXPECT_FALSE(mvPositionsOverlap(at(2, 1, 1), at(2, 1, 2)));
    EXPECT_FALSE(mvPositionsOverlap(at(2, 1, 1), at(2, 2)));
}

TEST(MvWrite, FindsTheMarksALevelMayNotHold)
{
    const std::string withAll = mv("a\\b]c^d");
    EXPECT_EQ(mvFindMarkAtOrAbove(withAll.data(), 7, 0), -1);
    EXPECT_EQ(mvFindMarkAtOrAbove(withAll.data(), 7, 1), 5);
    EXPECT_EQ(mvFindMarkAtOrAbove(withAll.data(), 7, 2), 3);
    EXPECT_EQ(mvFindMarkAtOrAbove(withAll.data(), 7, 3), 1);
    const std::string content("\xFF\xFB\x00x", 4);
    EXPECT_EQ(mvFindMarkAtOrAbove(content.data(), 4, 3), -1); // 0xFF, 0xFB and 0x00 are content
}

TEST(MvWrite, DayNumbersOfTimestamps)
{
    constexpr int64_t kDay = INT64_C(86400000000);
    int32_t day = 0;
    EXPECT_TRUE(mvDayOfTimestamp(0, &day));
    EXPECT_EQ(day, 11689); // 2000-01-01
    EXPECT_TRUE(mvDayOfTimestamp(-11689 * kDay, &day));
    EXPECT_EQ(day, 0); // 1967-12-31
    EXPECT_TRUE(mvDayOfTimestamp(-20000 * kDay, &day));
    EXPECT_EQ(day, -8311);
    EXPECT_FALSE(mvDayOfTimestamp(kDay / 2, &day));
    EXPECT_FALSE(mvDayOfTimestamp(-1, &day));
}

TEST(MvWrite, FormatsIntegers)
{
    char out[12];
    for (int32_t value : {0, 7, -55538, INT_MAX, INT_MIN})
        EXPECT_EQ(std::string(out, static_cast<size_t>(mvFormatInt32(value, out))), std::to_string(value));
}

} // namespace
