// The reference model of an association's lines: each line's element found
// on its own by the locator's model, and the count of lines the most
// elements any part has. Shared by the units and the fuzzer.
#ifndef ZOROVUDI_LINES_MODEL_H
#define ZOROVUDI_LINES_MODEL_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "locate_model.h"
#include "records/positions.h"

struct ModelElement {
    bool present;
    ModelRange range;
};

// The elements of the part at a canonical position that holds lines.
inline int32_t modelElementCount(const char *data, int32_t n, MvPosition p)
{
    const ModelRange part = modelLocate(data, n, p.field, p.value, p.subvalue);
    if (part.length == 0)
        return 0;
    return static_cast<int32_t>(modelSplit(data, part, p.value == 0 ? kValueMark : kSubvalueMark).size());
}

// lines[i][c]: line i + 1 of column c.
inline std::vector<std::vector<ModelElement>> modelLines(const char *data, int32_t n,
                                                         const std::vector<MvPosition> &columns)
{
    int32_t count = 0;
    for (const MvPosition &p : columns)
        count = std::max(count, modelElementCount(data, n, p));
    std::vector<std::vector<ModelElement>> lines;
    for (int32_t line = 1; line <= count; ++line) {
        std::vector<ModelElement> row;
        for (const MvPosition &p : columns) {
            if (line > modelElementCount(data, n, p)) {
                row.push_back({false, {0, 0}});
                continue;
            }
            const int32_t v = p.value == 0 ? line : p.value;
            const int32_t s = p.value == 0 ? 0 : line;
            row.push_back({true, modelLocate(data, n, p.field, v, s)});
        }
        lines.push_back(row);
    }
    return lines;
}

#endif
