/*
 * Turns a field, value and subvalue number into one byte range by splitting the record at the
 * field mark, that field at the value mark and that value at the subvalue mark. The entry point
 * writes the empty range first and settles the cases that need no scan, then calls the template
 * compiled for the active scan path. A level that is absent returns early and leaves the empty
 * range in place.
 */
#include "records/locate.h"
#include "records/marks.h"

#include "records/scan_blocks.h"

namespace {

// Each level narrows [from, end) to its numbered part. Compiled once for
// each scan path, so a location is one call whatever its depth.
template <class Kernel>
inline void locate(const char *data, int32_t n, int32_t field, int32_t value, int32_t subvalue, int32_t *start,
                   int32_t *length)
{
    int32_t from = 0;
    int32_t end = n;
    if (!mvscan::part<Kernel>(data, n, from, end, kFieldMark, field == 0 ? 1 : field, &from, &end))
        return;
    // (3, 0, 2) comes in here with value 0 taken as 1, which gives subvalue 2 of value 1 in field
    // 3.
    if (value != 0 || subvalue != 0) {
        if (!mvscan::part<Kernel>(data, n, from, end, kValueMark, value == 0 ? 1 : value, &from, &end))
            return;
        if (subvalue != 0 && !mvscan::part<Kernel>(data, n, from, end, kSubvalueMark, subvalue, &from, &end))
            return;
    }
    *start = from;
    *length = end - from;
}

__attribute__((flatten)) void locateSse2(const char *data, int32_t n, int32_t field, int32_t value, int32_t subvalue,
                                         int32_t *start, int32_t *length)
{
    locate<mvscan::Sse2Kernel>(data, n, field, value, subvalue, start, length);
}

MV_AVX2_TARGET __attribute__((flatten)) void locateAvx2(const char *data, int32_t n, int32_t field, int32_t value,
                                                        int32_t subvalue, int32_t *start, int32_t *length)
{
    locate<mvscan::Avx2Kernel>(data, n, field, value, subvalue, start, length);
}

} // namespace

void mvLocate(const char *data, int32_t n, int32_t field, int32_t value, int32_t subvalue, int32_t *start,
              int32_t *length)
{
    *start = 0;
    *length = 0;
    if (field < 0 || value < 0 || subvalue < 0 || n <= 0)
        return;
    // Has to come before the scan, where field 0 counts as 1 and would give the first field
    // instead of the whole record.
    if (field == 0 && value == 0 && subvalue == 0) {
        *length = n;
        return;
    }
    if (mvActiveScanPath == MvScanPath::avx2)
        locateAvx2(data, n, field, value, subvalue, start, length);
    else
        locateSse2(data, n, field, value, subvalue, start, length);
}
