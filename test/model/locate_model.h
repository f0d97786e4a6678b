// The locator's reference model: split the record at each level, the obvious
// way, and pick the numbered part. Kept apart from the locator so the tests
// and the fuzzer compare two independent readings of the selection rules.
#ifndef ZOROVUDI_LOCATE_MODEL_H
#define ZOROVUDI_LOCATE_MODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "records/marks.h"

struct ModelRange {
    int32_t start;
    int32_t length;
};

inline std::vector<ModelRange> modelSplit(const char *data, ModelRange within, unsigned char mark)
{
    std::vector<ModelRange> parts;
    int32_t begin = within.start;
    for (int32_t i = within.start; i < within.start + within.length; ++i) {
        if (static_cast<unsigned char>(data[i]) == mark) {
            parts.push_back({begin, i - begin});
            begin = i + 1;
        }
    }
    parts.push_back({begin, within.start + within.length - begin});
    return parts;
}

inline ModelRange modelLocate(const char *data, int32_t n, int32_t f, int32_t v, int32_t s)
{
    const ModelRange none{0, 0};
    if (f < 0 || v < 0 || s < 0)
        return none;
    if (f == 0 && v == 0 && s == 0)
        return {0, n};
    const std::vector<ModelRange> fields = modelSplit(data, {0, n}, kFieldMark);
    const size_t fi = f == 0 ? 1 : static_cast<size_t>(f);
    if (fi > fields.size())
        return none;
    if (v == 0 && s == 0)
        return fields[fi - 1];
    const std::vector<ModelRange> values = modelSplit(data, fields[fi - 1], kValueMark);
    const size_t vi = v == 0 ? 1 : static_cast<size_t>(v);
    if (vi > values.size())
        return none;
    if (s == 0)
        return values[vi - 1];
    const std::vector<ModelRange> subvalues = modelSplit(data, values[vi - 1], kSubvalueMark);
    if (static_cast<size_t>(s) > subvalues.size())
        return none;
    return subvalues[static_cast<size_t>(s) - 1];
}

#endif
