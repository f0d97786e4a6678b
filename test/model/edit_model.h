// The edits' reference model: split the containing parts into lists, change
// the list, join it again. Kept apart from the edits so that the tests and
// the fuzzer compare two independent readings of the edit rules.
#ifndef ZOROVUDI_EDIT_MODEL_H
#define ZOROVUDI_EDIT_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "records/edit.h"
#include "records/marks.h"

inline std::vector<std::string> modelParts(const std::string &s, char mark)
{
    std::vector<std::string> parts(1);
    for (char c : s) {
        if (c == mark)
            parts.emplace_back();
        else
            parts.back().push_back(c);
    }
    return parts;
}

inline std::string modelJoin(const std::vector<std::string> &parts, char mark)
{
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            s.push_back(mark);
        s += parts[i];
    }
    return s;
}

// Changes `container`, the part that holds level `level` (0 the record's
// fields), at numbers[level..depth). False when a remove finds nothing.
inline bool modelEditIn(std::string *container, int level, int depth, const int32_t *numbers, MvEditKind kind,
                        const std::string &part)
{
    static const char kMarks[3] = {static_cast<char>(kFieldMark), static_cast<char>(kValueMark),
                                   static_cast<char>(kSubvalueMark)};
    std::vector<std::string> parts = modelParts(*container, kMarks[level]);
    const int32_t number = numbers[level];
    if (kind == MvEditKind::remove && number < 0)
        return false;
    // A negative number: one past the last part, 1 where the level has none.
    const size_t index = number > 0 ? static_cast<size_t>(number) - 1 : container->empty() ? 0 : parts.size();
    if (kind == MvEditKind::remove && index >= parts.size())
        return false;
    const bool past = index >= parts.size();
    while (parts.size() <= index)
        parts.emplace_back();
    if (level + 1 < depth) {
        if (!modelEditIn(&parts[index], level + 1, depth, numbers, kind, part))
            return false;
    } else if (kind == MvEditKind::replace || (kind == MvEditKind::insert && (past || container->empty()))) {
        parts[index] = part;
    } else if (kind == MvEditKind::insert) {
        parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(index), part);
    } else {
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(index));
        if (parts.empty())
            parts.emplace_back();
    }
    *container = modelJoin(parts, kMarks[level]);
    return true;
}

// Grows lists to the numbers asked for, so keep them small.
inline std::string modelEdit(MvEditKind kind, std::string record, int32_t f, int32_t v, int32_t s,
                             const std::string &part = std::string())
{
    int32_t numbers[3] = {f, v, s};
    int depth = s != 0 ? 3 : v != 0 ? 2 : f != 0 ? 1 : 0;
    for (int i = 0; i < depth; ++i)
        numbers[i] = numbers[i] == 0 ? 1 : numbers[i];
    if (depth == 0) {
        if (kind == MvEditKind::replace)
            return part;
        if (kind == MvEditKind::remove)
            return record;
        depth = 1; // insert: a new field 1
        numbers[0] = 1;
    }
    std::string edited = record;
    return modelEditIn(&edited, 0, depth, numbers, kind, part) ? edited : record;
}

#endif
