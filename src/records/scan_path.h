// Which instruction set the block scanner's searches use: the one fact that
// the scanner's entry points (records/scan.h) and the searches compiled for each
// path (records/scan_blocks.h) share.
#ifndef ZOROVUDI_RECORDS_SCAN_PATH_H
#define ZOROVUDI_RECORDS_SCAN_PATH_H

#include "pure/no_server_headers.h"

enum class MvScanPath { sse2, avx2 };

// The path that every search takes (see mvSetScanPath).
extern MvScanPath mvActiveScanPath;

#endif
