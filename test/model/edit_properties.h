// What ties the edits to the locator, for the unit tests and the fuzzer: the
// part read back after a replace or an insert is the new one, every other
// part keeps its content (shifted by one after an insert or a delete), and a
// delete after an insert at the same numbers gives the record back.
#ifndef ZOROVUDI_EDIT_PROPERTIES_H
#define ZOROVUDI_EDIT_PROPERTIES_H

#include <cstdint>
#include <sstream>
#include <string>

#include "records/edit.h"
#include "records/locate.h"
#include "records/values.h"

inline std::string readAt(const std::string &r, int32_t f, int32_t v, int32_t s)
{
    int32_t start, length;
    mvLocate(r.data(), static_cast<int32_t>(r.size()), f, v, s, &start, &length);
    return r.substr(static_cast<size_t>(start), static_cast<size_t>(length));
}

// A position with the numbers it stands for: a 0 above a number that is not
// 0 made 1, a negative number made the one past the last part of its level
// (1 where the level has none) in the record as it was, and all three 0 of
// an insert made field 1.
struct EditPosition {
    int32_t at[3];
    int depth; // the levels named; 0: the whole record
};

// The parts of `level` on the path (values of field at[0], subvalues of value
// at[1]), as the application counts them.
inline int32_t countOnPath(const std::string &r, const EditPosition &p, int level)
{
    const int32_t n = static_cast<int32_t>(r.size());
    return level == 0   ? mvCount(r.data(), n, 0, 0)
           : level == 1 ? mvCount(r.data(), n, p.at[0], 0)
                        : mvCount(r.data(), n, p.at[0], p.at[1]);
}

inline EditPosition editPosition(const std::string &r, MvEditKind kind, int32_t f, int32_t v, int32_t s)
{
    EditPosition p{{f, v, s}, s != 0 ? 3 : v != 0 ? 2 : f != 0 ? 1 : 0};
    if (p.depth == 0 && kind == MvEditKind::insert) {
        p.depth = 1;
        p.at[0] = 1;
    }
    for (int level = 0; level < p.depth; ++level) {
        if (p.at[level] == 0)
            p.at[level] = 1;
        else if (p.at[level] < 0)
            p.at[level] = countOnPath(r, p, level) + 1;
    }
    return p;
}

inline std::string readOnPath(const std::string &r, const EditPosition &p, int level, int32_t i)
{
    return level == 0 ? readAt(r, i, 0, 0) : level == 1 ? readAt(r, p.at[0], i, 0) : readAt(r, p.at[0], p.at[1], i);
}

// Every part beside the path keeps its content; at the edited level, after an
// insert (shift 1) part i is found at i + 1 from the edited one on, after a
// delete (shift -1) part i + 1 at i. Parts are compared up to two past the
// most that either record holds there. False with *fault saying where, else true.
inline bool othersKept(const std::string &before, const std::string &after, const EditPosition &p, int shift,
                       std::string *fault)
{
    for (int level = 0; level < p.depth; ++level) {
        const int32_t at = p.at[level];
        const bool edited = level == p.depth - 1;
        const int32_t inBefore = countOnPath(before, p, level);
        const int32_t inAfter = countOnPath(after, p, level);
        const int32_t last = (inBefore > inAfter ? inBefore : inAfter) + 2;
        for (int32_t i = 1; i <= last; ++i) {
            int32_t from = i;
            int32_t to = i;
            if (edited && shift > 0 && i >= at)
                to = i + 1;
            else if (edited && shift < 0 && i >= at)
                from = i + 1;
            else if (i == at)
                continue;
            if (readOnPath(after, p, level, to) != readOnPath(before, p, level, from)) {
                std::ostringstream where;
                where << "level " << level << ": part " << from << " not found at " << to;
                *fault = where.str();
                return false;
            }
        }
    }
    return true;
}

// True when an insert at p creates no part but the new one: the parts above
// exist and it is at most one past the last, an empty level counting as one
// empty part. A delete at p then gives the record back.
inline bool insertCreatesNothingElse(const std::string &r, const EditPosition &p)
{
    for (int level = 0; level < p.depth; ++level) {
        const int32_t count = countOnPath(r, p, level);
        const int32_t parts = count == 0 ? 1 : count;
        if (p.at[level] > parts + (level == p.depth - 1 ? 1 : 0))
            return false;
    }
    return true;
}

#endif
