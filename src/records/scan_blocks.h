// The block scanner's parts, for the files that compile a whole search once
// for each path (the scanner's entry points, the locator, the many-positions pass): a
// kernel per instruction set and the searches written once over a kernel.
// Each entry point is marked flatten, so the templates and kernels are
// compiled into it with its own instruction set.
#ifndef ZOROVUDI_RECORDS_SCAN_BLOCKS_H
#define ZOROVUDI_RECORDS_SCAN_BLOCKS_H

#include "pure/no_server_headers.h"

#include <cstdint>
#include <cstring>

#include "records/scan_path.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mvscan {

constexpr int32_t kBlock = 64;

// A kernel gives the marks among 64 bytes as a bit mask (bit i for byte i)
// and counts the bits of a mask.

#if defined(__x86_64__)
#define MV_AVX2_TARGET __attribute__((target("avx2,popcnt,bmi")))

struct Sse2Kernel {
    static uint64_t marks(const char *p, unsigned char mark)
    {
        const __m128i marks = _mm_set1_epi8(static_cast<char>(mark));
        uint64_t bits = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
            bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, marks))))
                    << (16 * i);
        }
        return bits;
    }

    // Without the popcnt instruction, which SSE2 does not promise.
    static int32_t count(uint64_t x)
    {
        x = x - ((x >> 1) & 0x5555555555555555u);
        x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
        return static_cast<int32_t>((x * 0x0101010101010101u) >> 56);
    }
};

struct Avx2Kernel {
    MV_AVX2_TARGET static uint64_t marks(const char *p, unsigned char mark)
    {
        const __m256i marks = _mm256_set1_epi8(static_cast<char>(mark));
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
        const uint32_t lowBits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, marks)));
        const uint32_t highBits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, marks)));
        return static_cast<uint64_t>(lowBits) | static_cast<uint64_t>(highBits) << 32;
    }

    MV_AVX2_TARGET static int32_t count(uint64_t x) { return __builtin_popcountll(x); }
};
#else
// Elsewhere both paths take this one.
#define MV_AVX2_TARGET

struct Sse2Kernel {
    static uint64_t marks(const char *p, unsigned char mark)
    {
        uint64_t bits = 0;
        for (int i = 0; i < kBlock; ++i)
            bits |= static_cast<uint64_t>(static_cast<unsigned char>(p[i]) == mark) << i;
        return bits;
    }
    static int32_t count(uint64_t x) { return __builtin_popcountll(x); }
};
using Avx2Kernel = Sse2Kernel;
#endif

// The marks of a record shorter than a block, from a copy padded with zero
// bytes (content). Out of line, so that the scans need no stack frame.
template <class Kernel>
__attribute__((noinline)) uint64_t shortRecordMarks(const char *data, int32_t n, int32_t p, unsigned char mark)
{
    char copy[kBlock] = {};
    std::memcpy(copy, data + p, static_cast<size_t>(n - p));
    return Kernel::marks(copy, mark);
}

// The marks among the 64 bytes from data + p that lie before end. Near the end
// of the record the block is read as the 64 bytes that end it, so no byte
// past n is read.
template <class Kernel>
inline uint64_t blockMarks(const char *data, int32_t n, int32_t p, int32_t end, unsigned char mark)
{
    uint64_t bits;
    if (n - p >= kBlock)
        bits = Kernel::marks(data + p, mark);
    else if (n >= kBlock)
        bits = Kernel::marks(data + n - kBlock, mark) >> (p - (n - kBlock));
    else
        bits = shortRecordMarks<Kernel>(data, n, p, mark);
    if (end - p < kBlock)
        bits &= (uint64_t{1} << (end - p)) - 1;
    return bits;
}

// After two blocks without the mark, the rest of a run of content is left to
// memchr, which crosses long runs faster than blocks are counted. Moves *p
// to the next mark, or is false when there is none before end.
inline bool passContent(const char *data, int32_t end, unsigned char mark, int32_t *p)
{
    const int32_t from = *p + 2 * kBlock;
    const void *hit = std::memchr(data + from, mark, static_cast<size_t>(end - from));
    if (hit == nullptr)
        return false;
    *p = static_cast<int32_t>(static_cast<const char *>(hit) - data);
    return true;
}

// The first mark in [p, end), or end.
template <class Kernel>
inline int32_t firstMark(const char *data, int32_t n, int32_t p, int32_t end, unsigned char mark)
{
    if (end - p >= 2 * kBlock) {
        const uint64_t low = Kernel::marks(data + p, mark);
        const uint64_t high = Kernel::marks(data + p + kBlock, mark);
        if ((low | high) != 0)
            return low != 0 ? p + __builtin_ctzll(low) : p + kBlock + __builtin_ctzll(high);
        return passContent(data, end, mark, &p) ? p : end;
    }
    for (; p < end; p += kBlock) {
        const uint64_t bits = blockMarks<Kernel>(data, n, p, end, mark);
        if (bits != 0)
            return p + __builtin_ctzll(bits);
        if (end - p <= kBlock) // no step past the end: offsets stay in range
            break;
    }
    return end;
}

// Marks are counted two blocks at a time; only in the block where the count
// runs out are they passed one by one.
template <class Kernel>
inline bool part(const char *data, int32_t n, int32_t from, int32_t end, unsigned char mark, int32_t number,
                 int32_t *start, int32_t *stop)
{
    if (number == 1) {
        *start = from;
        *stop = firstMark<Kernel>(data, n, from, end, mark);
        return true;
    }
    int32_t toPass = number - 1;
    int32_t p = from;
    uint64_t bits;
    for (;;) {
        if (end - p >= 2 * kBlock) {
            const uint64_t low = Kernel::marks(data + p, mark);
            const uint64_t high = Kernel::marks(data + p + kBlock, mark);
            if ((low | high) == 0) {
                if (!passContent(data, end, mark, &p))
                    return false;
                continue;
            }
            const int32_t inLow = Kernel::count(low);
            const int32_t inBoth = inLow + Kernel::count(high);
            if (inBoth < toPass) {
                toPass -= inBoth;
                p += 2 * kBlock;
                continue;
            }
            if (inLow >= toPass) {
                bits = low;
            } else {
                toPass -= inLow;
                p += kBlock;
                bits = high;
            }
            break;
        }
        if (p >= end)
            return false;
        bits = blockMarks<Kernel>(data, n, p, end, mark);
        const int32_t here = Kernel::count(bits);
        if (here >= toPass)
            break;
        if (end - p <= kBlock)
            return false;
        toPass -= here;
        p += kBlock;
    }
    // The part begins behind the toPass-th mark of the block at p.
    for (int32_t i = 1; i < toPass; ++i)
        bits &= bits - 1;
    *start = p + __builtin_ctzll(bits) + 1;
    bits &= bits - 1;
    if (bits != 0)
        *stop = p + __builtin_ctzll(bits);
    else
        *stop = end - p <= kBlock ? end : firstMark<Kernel>(data, n, p + kBlock, end, mark);
    return true;
}

template <class Kernel>
inline int32_t countMarks(const char *data, int32_t n, int32_t from, int32_t end, unsigned char mark)
{
    int32_t total = 0;
    int32_t p = from;
    for (; end - p >= 2 * kBlock; p += 2 * kBlock)
        total += Kernel::count(Kernel::marks(data + p, mark)) + Kernel::count(Kernel::marks(data + p + kBlock, mark));
    for (; p < end; p += kBlock) {
        total += Kernel::count(blockMarks<Kernel>(data, n, p, end, mark));
        if (end - p <= kBlock)
            break;
    }
    return total;
}

// The marks of one kind in [from, end), met in order a block at a time, so
// that parts taken one after another read each block once. A plain struct:
// start() sets it up.
template <class Kernel>
struct MarkStream {
    const char *data;
    int32_t n;
    int32_t end;
    unsigned char mark;
    int32_t block; // offset of the block that bits describe
    uint64_t bits; // its marks not yet passed

    void start(const char *record, int32_t size, int32_t from, int32_t stop, unsigned char which)
    {
        data = record;
        n = size;
        end = stop;
        mark = which;
        block = from;
        bits = from < stop ? blockMarks<Kernel>(record, size, from, stop, which) : 0;
    }

    // Passes `count` (>= 1) marks and gives the offset of the last of them,
    // or -1 when fewer are left. Whole blocks are counted at once; after two
    // blocks without a mark, memchr finds the next one.
    int32_t pass(int32_t count)
    {
        int emptyBlocks = 0;
        for (;;) {
            const int32_t here = Kernel::count(bits);
            if (here >= count)
                break;
            count -= here;
            if (end - block <= kBlock) {
                bits = 0;
                return -1;
            }
            emptyBlocks = here == 0 ? emptyBlocks + 1 : 0;
            if (emptyBlocks >= 2) {
                const int32_t from = block + kBlock;
                const void *hit = std::memchr(data + from, mark, static_cast<size_t>(end - from));
                if (hit == nullptr) {
                    block = end;
                    bits = 0;
                    return -1;
                }
                block = static_cast<int32_t>(static_cast<const char *>(hit) - data);
                emptyBlocks = 0;
            } else {
                block += kBlock;
            }
            bits = blockMarks<Kernel>(data, n, block, end, mark);
        }
        for (int32_t i = 1; i < count; ++i)
            bits &= bits - 1;
        const int32_t at = block + __builtin_ctzll(bits);
        bits &= bits - 1;
        return at;
    }
};

} // namespace mvscan

#endif
