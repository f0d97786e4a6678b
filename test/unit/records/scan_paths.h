// Runs a test body once on each scan path the processor can take, so that the
// AVX2 and SSE2 scanners are held to the same results on every run.
#ifndef ZOROVUDI_TEST_SCAN_PATHS_H
#define ZOROVUDI_TEST_SCAN_PATHS_H

#include <gtest/gtest.h>

#include "records/scan.h"

template <class Body>
void onEachScanPath(Body body)
{
    const MvScanPath chosen = mvScanPath();
    for (MvScanPath path : {MvScanPath::sse2, MvScanPath::avx2}) {
        const char *name = path == MvScanPath::avx2 ? "avx2" : "sse2";
        if (!mvSetScanPath(path)) {
            std::printf("scan path %s: not supported by this processor, not tested\n", name);
            continue;
        }
        SCOPED_TRACE(name);
        body();
    }
    mvSetScanPath(chosen);
}

#endif
