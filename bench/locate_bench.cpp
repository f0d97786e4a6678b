// mvLocate against one memchr over the bytes the locator has to read: the
// memchr time is the limit that a forward scan cannot beat.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "records/locate.h"
#include "records/positions.h"
#include "records/scan.h"
#include "sample_records.h"

namespace {

constexpr size_t kSparseBytes = 1 << 20;
constexpr int kSparseFields = 16;
constexpr size_t kDenseMinBytes = 1 << 14;
constexpr size_t kDenseMaxBytes = 1 << 20;
// Far beyond any cache, so each record comes from memory as in a table scan.
constexpr size_t kColdBytes = 256u << 20;

struct Target {
    int32_t field;
    int32_t value;
    int32_t subvalue;
};

// Bytes the locator reads for a target: up to the end of the part and the
// mark that ends it, or the whole record.
size_t bytesRead(const std::string &record, Target t)
{
    int32_t start = 0;
    int32_t length = 0;
    mvLocate(record.data(), static_cast<int32_t>(record.size()), t.field, t.value, t.subvalue, &start, &length);
    const size_t end = static_cast<size_t>(start) + static_cast<size_t>(length) + 1;
    return end < record.size() ? end : record.size();
}

void runLocate(benchmark::State &state, const std::string &record, Target t)
{
    const char *data = record.data();
    const int32_t n = static_cast<int32_t>(record.size());
    for (auto _ : state) {
        int32_t start;
        int32_t length;
        benchmark::DoNotOptimize(data);
        mvLocate(data, n, t.field, t.value, t.subvalue, &start, &length);
        benchmark::DoNotOptimize(start);
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytesRead(record, t)));
}

void runMemchr(benchmark::State &state, const std::string &record, Target t)
{
    const char *data = record.data();
    const size_t n = bytesRead(record, t);
    for (auto _ : state) {
        benchmark::DoNotOptimize(data);
        const void *hit = std::memchr(data, kAbsentByte, n);
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

const std::string &sparse()
{
    static const std::string record = sparseRecord(kSparseBytes, kSparseFields);
    return record;
}

const std::string &typical()
{
    static const std::string record = typicalRecord();
    return record;
}

// Copies of the typical record end to end, visited in order like the rows of
// a sequential scan.
const std::string &coldRecords()
{
    static const std::string records = [] {
        std::string all;
        all.reserve(kColdBytes);
        while (all.size() + typical().size() <= kColdBytes)
            all += typical();
        return all;
    }();
    return records;
}

constexpr Target kSparseTarget{kSparseFields, 0, 0};
constexpr Target kTypicalTarget{37, 2, 0};

// The last field of a dense record: every mark in it must be passed.
Target denseTarget(size_t bytes)
{
    return Target{static_cast<int32_t>(bytes / 2 + 1), 0, 0};
}

void BM_SparseLocate(benchmark::State &state)
{
    runLocate(state, sparse(), kSparseTarget);
}
void BM_SparseMemchr(benchmark::State &state)
{
    runMemchr(state, sparse(), kSparseTarget);
}
void BM_TypicalLocate(benchmark::State &state)
{
    runLocate(state, typical(), kTypicalTarget);
}
void BM_TypicalMemchr(benchmark::State &state)
{
    runMemchr(state, typical(), kTypicalTarget);
}

// One record after another, from memory rather than cache.
template <typename Scan>
void runCold(benchmark::State &state, Scan scan)
{
    const std::string &all = coldRecords();
    const size_t recordBytes = typical().size();
    size_t offset = 0;
    for (auto _ : state) {
        scan(all.data() + offset, static_cast<int32_t>(recordBytes));
        offset += recordBytes;
        if (offset + recordBytes > all.size())
            offset = 0;
    }
}

void BM_ColdLocate(benchmark::State &state)
{
    runCold(state, [](const char *data, int32_t n) {
        int32_t start;
        int32_t length;
        mvLocate(data, n, kTypicalTarget.field, kTypicalTarget.value, kTypicalTarget.subvalue, &start, &length);
        benchmark::DoNotOptimize(start);
        benchmark::DoNotOptimize(length);
    });
}

void BM_ColdMemchr(benchmark::State &state)
{
    const size_t n = bytesRead(typical(), kTypicalTarget);
    runCold(state, [n](const char *data, int32_t) {
        const void *hit = std::memchr(data, kAbsentByte, n);
        benchmark::DoNotOptimize(hit);
    });
}

// The typical location on the SSE2 path, for the gain of the AVX2 one.
void BM_TypicalLocateSse2(benchmark::State &state)
{
    const MvScanPath chosen = mvScanPath();
    mvSetScanPath(MvScanPath::sse2);
    runLocate(state, typical(), kTypicalTarget);
    mvSetScanPath(chosen);
}

// Fields 1 to 40 of the typical record: one pass of the many-positions pass against a
// location for each.
constexpr int32_t kSplitFields = 40;

void BM_TypicalSplit40(benchmark::State &state)
{
    MvPosition positions[kSplitFields];
    int32_t order[kSplitFields];
    MvRange ranges[kSplitFields];
    for (int32_t i = 0; i < kSplitFields; ++i)
        positions[i] = MvPosition{i + 1, 0, 0};
    mvPositionOrder(positions, kSplitFields, order);
    const std::string &record = typical();
    for (auto _ : state) {
        mvLocatePositions(record.data(), static_cast<int32_t>(record.size()), positions, order, kSplitFields, ranges);
        benchmark::DoNotOptimize(ranges);
    }
}

void BM_TypicalLocate40(benchmark::State &state)
{
    const std::string &record = typical();
    for (auto _ : state) {
        for (int32_t f = 1; f <= kSplitFields; ++f) {
            int32_t start;
            int32_t length;
            mvLocate(record.data(), static_cast<int32_t>(record.size()), f, 0, 0, &start, &length);
            benchmark::DoNotOptimize(start);
            benchmark::DoNotOptimize(length);
        }
    }
}

void BM_DenseLocate(benchmark::State &state)
{
    const size_t bytes = static_cast<size_t>(state.range(0));
    const std::string record = denseRecord(bytes);
    runLocate(state, record, denseTarget(bytes));
}

void BM_DenseMemchr(benchmark::State &state)
{
    const size_t bytes = static_cast<size_t>(state.range(0));
    const std::string record = denseRecord(bytes);
    runMemchr(state, record, denseTarget(bytes));
}

} // namespace

BENCHMARK(BM_SparseLocate);
BENCHMARK(BM_SparseMemchr);
BENCHMARK(BM_TypicalLocate);
BENCHMARK(BM_TypicalMemchr);
BENCHMARK(BM_TypicalLocateSse2);
BENCHMARK(BM_TypicalSplit40);
BENCHMARK(BM_TypicalLocate40);
BENCHMARK(BM_ColdLocate);
BENCHMARK(BM_ColdMemchr);
BENCHMARK(BM_DenseLocate)->RangeMultiplier(2)->Range(kDenseMinBytes, kDenseMaxBytes);
BENCHMARK(BM_DenseMemchr)->RangeMultiplier(2)->Range(kDenseMinBytes, kDenseMaxBytes);

BENCHMARK_MAIN();
