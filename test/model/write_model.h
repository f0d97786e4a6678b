// The multi-position write's reference model: the parts written one after
// another by the edits' model, an empty part where the record has none
// left out. Shared by the units and the fuzzer.
#ifndef ZOROVUDI_WRITE_MODEL_H
#define ZOROVUDI_WRITE_MODEL_H

#include <algorithm>
#include <string>
#include <vector>

#include "edit_model.h"
#include "records/write.h"

// Whether the record has the part at a canonical position: every number on
// the way within the parts of its level (an empty part has one empty part).
inline bool modelHasPart(const std::string &record, MvPosition p)
{
    static const char kMarks[3] = {static_cast<char>(kFieldMark), static_cast<char>(kValueMark),
                                   static_cast<char>(kSubvalueMark)};
    const int32_t numbers[3] = {p.field, p.value, p.subvalue};
    std::string container = record;
    for (int level = 0; level < mvPositionDepth(p); ++level) {
        const std::vector<std::string> parts = modelParts(container, kMarks[level]);
        if (static_cast<size_t>(numbers[level]) > parts.size())
            return false;
        container = parts[static_cast<size_t>(numbers[level]) - 1];
    }
    return true;
}

struct ModelWrite {
    MvPosition position;
    std::string part;
};

// Sorts the writes into record order, as mvPlanWrites takes them.
inline void modelInRecordOrder(std::vector<ModelWrite> *writes)
{
    std::sort(writes->begin(), writes->end(), [](const ModelWrite &a, const ModelWrite &b) {
        const MvPosition &x = a.position;
        const MvPosition &y = b.position;
        return x.field != y.field   ? x.field < y.field
               : x.value != y.value ? x.value < y.value
                                    : x.subvalue < y.subvalue;
    });
}

inline std::string modelWrites(std::string record, const std::vector<ModelWrite> &writes)
{
    for (const ModelWrite &w : writes) {
        if (w.part.empty() && !modelHasPart(record, w.position))
            continue;
        record =
            modelEdit(MvEditKind::replace, record, w.position.field, w.position.value, w.position.subvalue, w.part);
    }
    return record;
}

#endif
