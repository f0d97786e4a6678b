// Finding marks in a record 64 bytes at a time: the scanner under the locator,
// the many-positions pass and the listing of values. AVX2 where the processor has it,
// SSE2 (part of every x86-64) otherwise.
#ifndef ZOROVUDI_RECORDS_SCAN_H
#define ZOROVUDI_RECORDS_SCAN_H

#include "pure/no_server_headers.h"

#include <cstdint>

#include "records/scan_path.h"

// Every search looks at marks in [from, end) of a record data[0, n) but reads
// whole blocks, so it may read any byte of the record, never one outside it.

// The part number `number` (>= 1) of [from, end) split at `mark`: it begins
// behind mark number - 1 (or at from) and ends at the next mark (or at end).
// False, leaving *start and *stop alone, when fewer than number - 1 marks lie
// there; a huge number stops as soon as the marks run out.
bool mvPart(const char *data, int32_t n, int32_t from, int32_t end, unsigned char mark, int32_t number, int32_t *start,
            int32_t *stop);

// The number of marks in [from, end).
int32_t mvCountMarks(const char *data, int32_t n, int32_t from, int32_t end, unsigned char mark);

// The path in use: chosen once, AVX2 where the processor and the system support it.
MvScanPath mvScanPath();

// Makes every later search take `path`, so that tests and benchmarks can set
// the paths against each other. False, changing nothing, where it cannot run.
bool mvSetScanPath(MvScanPath path);

#endif
