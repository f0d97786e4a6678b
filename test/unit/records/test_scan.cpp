/*
 * Compares the record scanner with plain byte-by-byte loops over seeded random records, so a
 * failing run repeats with the same data. Each record is searched in random subranges, and both
 * the mark count and the bounds of single parts must equal what the loops give. A second test
 * looks at which scan path is in use; since that choice is shared state, it puts the first choice
 * back at the end.
 */
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

#include "records/scan.h"
#include "scan_paths.h"

namespace {

struct Part {
    bool found;
    int32_t start;
    int32_t stop;
    bool operator==(const Part &o) const { return found == o.found && start == o.start && stop == o.stop; }
};

std::ostream &operator<<(std::ostream &os, const Part &p)
{
    return p.found ? os << "[" << p.start << ", " << p.stop << ")" : os << "absent";
}

Part scanned(const std::string &r, int32_t from, int32_t end, unsigned char mark, int32_t number)
{
    // The reference returns the same -7 pair for an absent part and equality compares the bounds
    // too, so mvPart must leave both outputs untouched when it finds nothing.
    Part p{false, -7, -7};
    p.found = mvPart(r.data(), static_cast<int32_t>(r.size()), from, end, mark, number, &p.start, &p.stop);
    return p;
}

// One byte at a time, the obvious way.
Part reference(const std::string &r, int32_t from, int32_t end, unsigned char mark, int32_t number)
{
    // Part n starts after n - 1 marks. In "a^b" with number 2, one mark is skipped, begin becomes
    // 2 and stop 3.
    int32_t begin = from;
    for (int32_t seen = 1; seen < number; ++seen) {
        while (begin < end && static_cast<unsigned char>(r[begin]) != mark)
            ++begin;
        // The range ran out before enough marks were seen. A mark in the last byte is different:
        // begin then steps to end, and the part is found but empty.
        if (begin == end)
            return Part{false, -7, -7};
        ++begin;
    }
    int32_t stop = begin;
    while (stop < end && static_cast<unsigned char>(r[stop]) != mark)
        ++stop;
    return Part{true, begin, stop};
}

int32_t referenceCount(const std::string &r, int32_t from, int32_t end, unsigned char mark)
{
    int32_t count = 0;
    for (int32_t i = from; i < end; ++i)
        count += static_cast<unsigned char>(r[i]) == mark;
    return count;
}

// Records of every length around the block size and its multiples, marks
// dense and sparse, searched in subranges that start and end anywhere, so
// that the reads near the record's end and the partial blocks all occur.
TEST(MvScan, EachPathAgreesWithAByteByByteScan)
{
    onEachScanPath([] {
        std::mt19937 rng(1222);
        // The first four are content and the last three are marks. 0xFB and 0xFF lie just outside
        // the marks' range, where a comparison off by one would show.
        const char bytes[] = {'x', '\x00', '\xFB', '\xFF', '\xFC', '\xFD', '\xFE'};
        for (int32_t length : {0, 1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 191, 192, 300, 1000}) {
            for (int density : {1, 3, 20, 200}) {
                // One byte in density is a mark on average; density 1 makes the whole record
                // marks.
                std::uniform_int_distribution<int> isMark(1, density);
                std::uniform_int_distribution<int> pick(0, sizeof bytes - 1);
                std::string r;
                for (int32_t i = 0; i < length; ++i)
                    r.push_back(isMark(rng) == 1 ? bytes[4 + pick(rng) % 3] : bytes[pick(rng) % 4]);
                std::uniform_int_distribution<int32_t> offset(0, length);
                for (int k = 0; k < 60; ++k) {
                    int32_t from = offset(rng), end = offset(rng);
                    if (from > end)
                        std::swap(from, end);
                    const unsigned char mark = static_cast<unsigned char>(0xFC + k % 3);
                    ASSERT_EQ(mvCountMarks(r.data(), length, from, end, mark), referenceCount(r, from, end, mark))
                        << length << " " << from << " " << end;
                    const int32_t total = referenceCount(r, from, end, mark);
                    // A range with total marks has total + 1 parts, so total + 1 is the last one
                    // present and total + 2 the first absent.
                    for (int32_t number : {1, 2, 3, total, total + 1, total + 2, INT_MAX}) {
                        // Parts count from 1, and total is 0 in a range without the mark.
                        if (number < 1)
                            continue;
                        ASSERT_EQ(scanned(r, from, end, mark, number), reference(r, from, end, mark, number))
                            << "length " << length << " range " << from << "," << end << " number " << number;
                    }
                }
            }
        }
    });
}

TEST(MvScan, ChosenPathIsAvx2WhereTheProcessorHasIt)
{
    // Read before the calls below change the path.
    const MvScanPath chosen = mvScanPath();
    const bool avx2 = mvSetScanPath(MvScanPath::avx2);
    EXPECT_EQ(chosen, avx2 ? MvScanPath::avx2 : MvScanPath::sse2);
    EXPECT_TRUE(mvSetScanPath(MvScanPath::sse2));
    EXPECT_EQ(mvScanPath(), MvScanPath::sse2);
    // The checks above are EXPECTs, so this runs even when one of them fails.
    mvSetScanPath(chosen);
}

} // namespace
