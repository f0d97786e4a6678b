// Multivalue records of known shape for the locator benchmarks.
#ifndef ZOROVUDI_BENCH_SAMPLE_RECORDS_H
#define ZOROVUDI_BENCH_SAMPLE_RECORDS_H

#include <cstddef>
#include <string>

// A byte that none of these records holds, for a memchr that reads them to the end.
constexpr char kAbsentByte = 0x01;

// `bytes` long, `fields` fields of letters, field marks evenly spaced.
std::string sparseRecord(size_t bytes, int fields);

// `bytes` long (even), "a" and a field mark alternating: bytes / 2 + 1 fields,
// the last one empty.
std::string denseRecord(size_t bytes);

// About 2 kB in 60 fields: every fifth field holds three values, every tenth
// value of those holds subvalues, like the rows of the SQL benchmark.
std::string typicalRecord();

#endif
