/*
 * Offers the mark searches as plain functions, each compiled once for SSE2 and once for AVX2. The
 * choice between them is kept in mvActiveScanPath, which starts from a check of the processor and
 * which the locator and the many-positions pass read too. The entry points test it on each call,
 * so a change through mvSetScanPath applies from the next search on.
 */
#include "records/scan.h"

#include "records/scan_blocks.h"

using mvscan::Avx2Kernel;
using mvscan::Sse2Kernel;

namespace {

bool avx2Runs()
{
#if defined(__x86_64__)
    // The library's check for avx2 includes the system's saving of the
    // 256-bit registers.
    __builtin_cpu_init();
    // Checks each feature that MV_AVX2_TARGET lets the compiler use; with one missing, the AVX2
    // functions could hit an illegal instruction.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi");
#else
    return false;
#endif
}

__attribute__((flatten)) bool partSse2(const char *data, int32_t n, int32_t from, int32_t end, unsigned char mark,
                                       int32_t number, int32_t *start, int32_t *stop)
{
    return mvscan::part<Sse2Kernel>(data, n, from, end, mark, number, start, stop);
}

// The AVX2 kernel's functions carry this target and can be inlined only into a caller that has it
// as well.
MV_AVX2_TARGET __attribute__((flatten)) bool partAvx2(const char *data, int32_t n, int32_t from, int32_t end,
                                                      unsigned char mark, int32_t number, int32_t *start, int32_t *stop)
{
    return mvscan::part<Avx2Kernel>(data, n, from, end, mark, number, start, stop);
}

__attribute__((flatten)) int32_t countSse2(const char *data, int32_t n, int32_t from, int32_t end, unsigned char mark)
{
    return mvscan::countMarks<Sse2Kernel>(data, n, from, end, mark);
}

MV_AVX2_TARGET __attribute__((flatten)) int32_t countAvx2(const char *data, int32_t n, int32_t from, int32_t end,
                                                          unsigned char mark)
{
    return mvscan::countMarks<Avx2Kernel>(data, n, from, end, mark);
}

} // namespace

// Chosen when the library is loaded.
MvScanPath mvActiveScanPath = avx2Runs() ? MvScanPath::avx2 : MvScanPath::sse2;

bool mvPart(const char *data, int32_t n, int32_t from, int32_t end, unsigned char mark, int32_t number, int32_t *start,
            int32_t *stop)
{
    return mvActiveScanPath == MvScanPath::avx2 ? partAvx2(data, n, from, end, mark, number, start, stop)
                                                : partSse2(data, n, from, end, mark, number, start, stop);
}

int32_t mvCountMarks(const char *data, int32_t n, int32_t from, int32_t end, unsigned char mark)
{
    return mvActiveScanPath == MvScanPath::avx2 ? countAvx2(data, n, from, end, mark)
                                                : countSse2(data, n, from, end, mark);
}

MvScanPath mvScanPath()
{
    return mvActiveScanPath;
}

bool mvSetScanPath(MvScanPath path)
{
    // SSE2 needs no check. Off x86-64 avx2Runs is false, so asking for avx2 there is refused.
    if (path == MvScanPath::avx2 && !avx2Runs())
        return false;
    mvActiveScanPath = path;
    return true;
}
