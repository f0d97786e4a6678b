/*
 * Packs requests into records, compares the bytes, and decodes good and damaged records again. A
 * record is a 32-bit total length that counts itself, four segments each behind its own 32-bit
 * length, and two 32-bit integers, all little-endian and without padding, so 28 bytes are fixed.
 * The worked example holds 2 + 0 + 3 + 1 segment bytes and is 34 bytes long, hence its first byte
 * 0x22. The rejection tests start from that example, so its offsets and lengths must stay as they
 * are. Decoded segments point into the record's bytes, which must outlive the view.
 */
#include "call/request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Request {
    std::string segments[kCallSegmentCount];
    int32_t integer1;
    int32_t integer2;
};

// The segments borrow the strings' memory, so the request must stay alive and unchanged while they
// are in use.
void segmentsOf(const Request &request, CallSegment out[kCallSegmentCount])
{
    for (int i = 0; i < kCallSegmentCount; ++i) {
        out[i] = CallSegment{request.segments[i].data(), static_cast<uint32_t>(request.segments[i].size())};
    }
}

Bytes pack(const Request &request)
{
    CallSegment segments[kCallSegmentCount];
    segmentsOf(request, segments);
    // Sized exactly and filled with 0xEE, so that a byte the packing leaves out shows up in the
    // comparison with the expected record.
    Bytes out(callRequestSize(segments), 0xEE);
    EXPECT_EQ(packCallRequest(reinterpret_cast<char *>(out.data()), segments, request.integer1, request.integer2),
              out.size());
    return out;
}

// Writes the lowest byte first: 34 becomes 22 00 00 00. The four bytes must already exist, since
// nothing here checks the offset.
void putWord(Bytes &bytes, size_t offset, uint32_t word)
{
    for (int i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<unsigned char>(word >> (8 * i));
    }
}

bool decode(const Bytes &bytes, CallRequestView *view)
{
    return decodeCallRequest(reinterpret_cast<const char *>(bytes.data()), bytes.size(), view);
}

struct PackCase {
    const char *name;
    Request request;
    Bytes expected;
};

// The third record is 28 + 6 + 2 + 0 + 1 = 37 bytes, 0x25. Its literals are split because a hex
// escape takes in every hex digit that follows, so the b after \xFE would be swallowed; explicit
// lengths keep the zero bytes in the strings.
const PackCase kPackCases[] = {
    {"worked example: unaligned length words and integers, -1 as FF FF FF FF",
     {{"ab", "", "xyz", "Q"}, 7, -1},
     {0x22, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
      0x00, 0x78, 0x79, 0x7A, 0x01, 0x00, 0x00, 0x00, 0x51, 0x07, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"four empty segments and zero integers",
     {{"", "", "", ""}, 0, 0},
     Bytes{0x1C, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"marks and zero bytes copied unchanged, extreme integers",
     {{std::string("a\xFE"
                   "b\xFD"
                   "c\xFC",
                   6),
       std::string("\0\0", 2), "", std::string("\xFF", 1)},
      INT32_MIN,
      INT32_MAX},
     {0x25, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 'a',  0xFE, 'b',  0xFD, 'c',  0xFC, 0x02, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}},
};

TEST(CallRequestPack, WritesTheExactBytes)
{
    for (const PackCase &c : kPackCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pack(c.request), c.expected);
    }
}

TEST(CallRequestPack, SizeOfHugeSegmentsDoesNotWrap)
{
    CallSegment segments[kCallSegmentCount];
    for (CallSegment &segment : segments) {
        segment = CallSegment{nullptr, UINT32_MAX};
    }
    // The size comes from the lengths alone, so null data is fine here. The sum needs 64 bits: 28
    // + 4 * (2^32 - 1) = 17179869208.
    EXPECT_EQ(callRequestSize(segments), 28u + 4u * static_cast<uint64_t>(UINT32_MAX));

    // Just past 2^32 in total: the 32-bit length word could only claim 0.
    segments[0].length = UINT32_MAX - 28;
    // 28 fixed bytes + (2^32 - 29) + 1 gives exactly 2^32.
    segments[1].length = 1;
    segments[2].length = segments[3].length = 0;
    EXPECT_EQ(callRequestSize(segments), UINT64_C(1) << 32);
}

TEST(CallRequestDecode, ReadsBackWhatWasPacked)
{
    for (const PackCase &c : kPackCases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = pack(c.request);
        CallRequestView view;
        ASSERT_TRUE(decode(bytes, &view));
        for (int i = 0; i < kCallSegmentCount; ++i) {
            // Built from the length and not up to a zero byte, so segments that contain zero bytes
            // are compared whole.
            EXPECT_EQ(std::string(view.segments[i].data, view.segments[i].length), c.request.segments[i]);
        }
        EXPECT_EQ(view.integer1, c.request.integer1);
        EXPECT_EQ(view.integer2, c.request.integer2);
    }
}

// Starts from the worked example (segments 2, 0, 3, 1 at length offsets 4,
// 10, 14, 21) and overwrites words in it.
struct WordEdit {
    // Counted from the start of the record; the word there is replaced and the size of the record
    // stays the same.
    size_t offset;
    uint32_t word;
};

struct RejectCase {
    const char *name;
    std::vector<WordEdit> edits;
};

// Every row keeps 34 bytes. With segment 1 claiming 3, the next length is read from offset 11 as
// 00 00 00 03, which is 0x03000000 and far past the end. With segment 4 claiming 5, its data runs
// to offset 30 and leaves 4 bytes where the integers need 8.
const RejectCase kRejectCases[] = {
    {"totalLength one short of size", {{0, 33}}},
    {"totalLength one over size", {{0, 35}}},
    {"segment 1 one byte longer", {{4, 3}}},
    {"segment 1 one byte shorter", {{4, 1}}},
    {"segment 4 runs into the integers", {{21, 5}}},
    {"segment 1 near 2^32 (a 32-bit cursor would wrap)", {{4, UINT32_MAX}}},
    {"segment 3 near 2^32", {{14, UINT32_MAX - 2}}},
    // 7 + (2^32 - 5) = 2 in 32 bits: a 32-bit sum of the lengths still fits.
    {"lengths whose 32-bit sum wraps back to the right total", {{4, 7}, {10, UINT32_MAX - 4}}},
};

TEST(CallRequestDecode, RejectsLengthsThatDoNotAddUp)
{
    const Bytes good = pack(kPackCases[0].request);
    for (const RejectCase &c : kRejectCases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so that the edits of one row do not carry over to the next.
        Bytes bad = good;
        for (const WordEdit &edit : c.edits) {
            putWord(bad, edit.offset, edit.word);
        }
        CallRequestView view;
        EXPECT_FALSE(decode(bad, &view));
    }
}

TEST(CallRequestDecode, RejectsEveryTruncationAndTrailingByte)
{
    const Bytes good = pack(kPackCases[0].request);
    CallRequestView view;
    for (size_t size = 0; size < good.size(); ++size) {
        SCOPED_TRACE(size);
        // Heap copy of exactly size bytes, so a read past the end is caught
        // under the address sanitizer.
        const Bytes cut(good.begin(), good.begin() + size);
        EXPECT_FALSE(decode(cut, &view));
        // The cut record above still claims 34 bytes, so its total alone gives it away. Here the
        // total agrees with the size, and the refusal must come from the segments and integers
        // that no longer fit. Below 4 bytes there is no whole word to relabel.
        Bytes relabelled = cut;
        if (size >= 4) {
            putWord(relabelled, 0, static_cast<uint32_t>(size));
            EXPECT_FALSE(decode(relabelled, &view));
        }
    }
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(decode(longer, &view));
    // With the total raised to 35 the size agrees, but the parts still account for only 34 bytes;
    // the spare byte must be refused.
    putWord(longer, 0, static_cast<uint32_t>(longer.size()));
    EXPECT_FALSE(decode(longer, &view));
}

// Whatever the bytes, an accepted record's segments lie inside it, in order,
// and account for every byte.
TEST(CallRequestDecode, StaysInsideArbitraryBytes)
{
    // The fixed seed makes a failing round come up again on the next run with the same standard
    // library.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> smallLength(0, 6);
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        // Mostly consistent-looking records with small lengths, some damage.
        Bytes bytes;
        // Leaves room for the total, which is filled in once the size is known.
        bytes.resize(4);
        for (int i = 0; i < kCallSegmentCount; ++i) {
            const int length = smallLength(random);
            bytes.resize(bytes.size() + 4);
            putWord(bytes, bytes.size() - 4, static_cast<uint32_t>(length));
            for (int j = 0; j < length; ++j) {
                bytes.push_back(static_cast<unsigned char>(byte(random)));
            }
        }
        // The two integers, as zero bytes.
        bytes.resize(bytes.size() + 8);
        putWord(bytes, 0, static_cast<uint32_t>(bytes.size()));
        const int damage = round % 4;
        for (int d = 0; d < damage; ++d) {
            // Records are 28 to 52 bytes long at this point, so the modulus is never zero and a
            // random byte can reach every offset, the length words included.
            bytes[static_cast<size_t>(byte(random)) % bytes.size()] = static_cast<unsigned char>(byte(random));
        }
        if (round % 7 == 0) {
            // Shortens the record to between 0 bytes and its present size, never longer. It comes
            // after the damage, which needs a record that is not empty.
            bytes.resize(static_cast<size_t>(byte(random)) % (bytes.size() + 1));
        }

        CallRequestView view;
        if (!decode(bytes, &view)) {
            continue;
        }
        ++accepted;
        // Walks the record independently of the decoder: past the total, then past each length
        // word and its data. Each segment must start where the walk stands, and 8 bytes must be
        // left for the integers.
        const char *cursor = reinterpret_cast<const char *>(bytes.data()) + 4;
        for (const CallSegment &segment : view.segments) {
            cursor += 4;
            ASSERT_EQ(segment.data, cursor);
            cursor += segment.length;
        }
        ASSERT_EQ(cursor + 8, reinterpret_cast<const char *>(bytes.data()) + bytes.size());
    }
    // Without this the test would pass even if every record were refused and no segment checked.
    // Rounds divisible by 4 but not by 7 leave the record intact, so some must be accepted.
    EXPECT_GT(accepted, 0);
}

} // namespace
