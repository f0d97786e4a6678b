// Writing several parts at once: the result has exactly the planned length
// and is what writing them one by one with the edits' model makes; each
// part written reads back at its position. Positions that overlap and marks
// a part's level may not hold are left out, as the view's write refuses them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "locate_model.h"
#include "records/positions.h"
#include "records/write.h"
#include "write_model.h"

namespace {

// Results the model may build: past this only the plan is checked.
constexpr int64_t kModelLimit = 1 << 16;

std::string writtenAll(const std::string &record, const std::vector<ModelWrite> &writes, int64_t *planned)
{
    std::vector<MvWrite> parts;
    for (const ModelWrite &w : writes)
        parts.push_back(MvWrite{w.position, w.part.data(), static_cast<int32_t>(w.part.size())});
    const int32_t n = static_cast<int32_t>(record.size());
    const MvWritesPlan plan = mvPlanWrites(record.data(), n, parts.data(), static_cast<int32_t>(parts.size()));
    *planned = plan.length;
    if (plan.length > kModelLimit)
        return std::string();
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(plan.length) + 1]);
    mvApplyWrites(plan, record.data(), n, parts.data(), static_cast<int32_t>(parts.size()), out.get());
    return std::string(out.get(), static_cast<size_t>(plan.length));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);
    std::vector<ModelWrite> writes;
    for (int count = input.byte() % 6; count > 0; --count) {
        const int32_t f = input.number();
        const int32_t v = input.number();
        const int32_t s = input.number();
        std::string part;
        for (int length = input.byte() % 6; length > 0; --length)
            part.push_back(static_cast<char>(input.byte()));
        if (f < 0 || v < 0 || s < 0)
            continue;
        const MvPosition p = mvCanonicalPosition(MvPosition{f, v, s});
        bool overlaps = false;
        for (const ModelWrite &w : writes)
            overlaps = overlaps || mvPositionsOverlap(w.position, p);
        if (overlaps)
            continue;
        part.erase(std::remove_if(part.begin(), part.end(),
                                  [&](char c) { return mvFindMarkAtOrAbove(&c, 1, mvPositionDepth(p)) >= 0; }),
                   part.end());
        writes.push_back({p, part});
    }
    modelInRecordOrder(&writes);
    const std::string record(input.rest(), input.restSize());

    int64_t planned = 0;
    const std::string after = writtenAll(record, writes, &planned);
    FUZZ_CHECK(planned >= 0, "length %lld", static_cast<long long>(planned));
    if (planned > kModelLimit)
        return 0;
    const std::string want = modelWrites(record, writes);
    FUZZ_CHECK(after == want, "%zu writes: %zu bytes, the model %zu", writes.size(), after.size(), want.size());
    for (const ModelWrite &w : writes) {
        if (w.part.empty())
            continue;
        const ModelRange got = modelLocate(after.data(), static_cast<int32_t>(after.size()), w.position.field,
                                           w.position.value, w.position.subvalue);
        FUZZ_CHECK(after.compare(static_cast<size_t>(got.start), static_cast<size_t>(got.length), w.part) == 0,
                   "the part at %d.%d.%d is not read back", w.position.field, w.position.value, w.position.subvalue);
    }
    return 0;
}
