// Replacing, inserting and deleting: the result has exactly the planned
// length and is what the reference model makes; the part read back after a
// replace or an insert is the new one; every other part keeps its content,
// shifted by one after an insert or a delete; a delete after an insert at the
// same numbers gives the record back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "edit_model.h"
#include "edit_properties.h"
#include "fuzz_input.h"
#include "records/edit.h"
#include "records/marks.h"

namespace {

// Results the model may build: past this, only the plan is checked, since
// the model grows its lists to the numbers asked for.
constexpr int64_t kModelLimit = 1 << 16;
// Results whose parts are all read back one by one, at a cost that grows
// with the square of their length.
constexpr size_t kPropertiesLimit = 2048;

// The edit written into a buffer of exactly the planned length.
std::string written(const MvEdit &plan, const char *record, int32_t n, const std::string &part)
{
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(plan.length)]);
    mvWriteEdit(plan, record, n, part.data(), static_cast<int32_t>(part.size()), out.get());
    return std::string(out.get(), static_cast<size_t>(plan.length));
}

// True when part holds no mark of the edited level or above it.
bool readableAt(const std::string &part, int depth)
{
    for (char c : part) {
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b == kFieldMark && depth >= 1) || (b == kValueMark && depth >= 2) || (b == kSubvalueMark && depth >= 3))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);
    const MvEditKind kind = static_cast<MvEditKind>(input.byte() % 3);
    const int32_t f = input.number();
    const int32_t v = input.number();
    const int32_t s = input.number();
    std::string part;
    for (int length = input.byte() % 8; length > 0; --length)
        part.push_back(static_cast<char>(input.byte()));
    if (input.restSize() > static_cast<size_t>(INT32_MAX) - 2)
        return 0;
    // The record stays in the fuzzer's own exactly sized buffer.
    const char *record = input.rest();
    const int32_t n = static_cast<int32_t>(input.restSize());
    const int32_t partLength = kind == MvEditKind::remove ? 0 : static_cast<int32_t>(part.size());
    if (kind == MvEditKind::remove)
        part.clear();

    const MvEdit plan = mvPlanEdit(kind, record, n, f, v, s, partLength);
    FUZZ_CHECK(plan.cutStart >= 0 && plan.cutStart <= plan.cutEnd && plan.cutEnd <= n, "cut [%d, %d) outside %d bytes",
               plan.cutStart, plan.cutEnd, n);
    FUZZ_CHECK(plan.createdMarks[0] >= 0 && plan.createdMarks[1] >= 0 && plan.createdMarks[2] >= 0,
               "negative marks created");
    FUZZ_CHECK(plan.length >= 0, "length %lld", static_cast<long long>(plan.length));
    if (plan.length > kModelLimit)
        return 0;

    const std::string before(record, static_cast<size_t>(n));
    const std::string after = written(plan, record, n, part);
    const std::string want = modelEdit(kind, before, f, v, s, part);
    FUZZ_CHECK(after == want, "kind %d at %d,%d,%d: %zu bytes, the model %zu", static_cast<int>(kind), f, v, s,
               after.size(), want.size());

    const EditPosition p = editPosition(before, kind, f, v, s);
    std::string fault;
    if (kind == MvEditKind::remove) {
        if (f < 0 || v < 0 || s < 0 || p.depth == 0)
            FUZZ_CHECK(after == before, "delete at %d,%d,%d changed the record", f, v, s);
        else
            FUZZ_CHECK(othersKept(before, after, p, -1, &fault), "delete at %d,%d,%d: %s", f, v, s, fault.c_str());
        return 0;
    }
    // A new part holding marks of its level or above splits into several:
    // the model alone judges those.
    if (!readableAt(part, p.depth) || after.size() > kPropertiesLimit)
        return 0;
    FUZZ_CHECK(readAt(after, p.at[0], p.at[1], p.at[2]) == part, "kind %d at %d,%d,%d: not read back",
               static_cast<int>(kind), f, v, s);
    const int shift = kind == MvEditKind::insert ? 1 : 0;
    FUZZ_CHECK(othersKept(before, after, p, shift, &fault), "kind %d at %d,%d,%d: %s", static_cast<int>(kind), f, v, s,
               fault.c_str());
    if (kind == MvEditKind::insert && insertCreatesNothingElse(before, p)) {
        const MvEdit undo = mvPlanEdit(MvEditKind::remove, after.data(), static_cast<int32_t>(after.size()), p.at[0],
                                       p.at[1], p.at[2], 0);
        FUZZ_CHECK(written(undo, after.data(), static_cast<int32_t>(after.size()), "") == before,
                   "delete after insert at %d,%d,%d did not give the record back", p.at[0], p.at[1], p.at[2]);
    }
    return 0;
}
