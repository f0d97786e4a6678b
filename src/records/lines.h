// The lines of an association: fields whose values correspond, value i of
// each making line i (or values whose subvalues do). Reading the lines walks
// the parts in parallel; changing them plans, for one record, the order in
// which a statement's changes of its lines are applied.
#ifndef ZOROVUDI_RECORDS_LINES_H
#define ZOROVUDI_RECORDS_LINES_H

#include "pure/no_server_headers.h"

#include <cstdint>

#include "records/positions.h"
#include "records/values.h"

// Whether a canonical position can hold lines: a field (its values are the
// lines) or a value (its subvalues are).
bool mvHoldsLines(MvPosition canonical);

// The canonical position of line `line` (from 1) of such a position:
// (F, line, 0) or (F, V, line).
MvPosition mvLinePosition(MvPosition canonical, int32_t line);

// The association's parts in a record, one for each column: ranges[i] where
// mvLocatePositions put column i, split by marks[i] (mvElementMark of its
// position). The caller holds the arrays.
struct MvLineWalk {
    int32_t count;
    MvList *lists;
    MvCursor *cursors;
};

void mvBeginLines(const MvRange *ranges, const unsigned char *marks, MvLineWalk *walk);

// The next line: for each column its element's range in parts[i], or
// present[i] false (and an empty range) where that column's part has fewer
// elements. False once no column has an element left: a record has as many
// lines as its longest part has elements (an empty part has none). Each
// part's bytes are read once, from the front.
bool mvNextLine(const char *data, MvLineWalk *walk, MvRange *parts, bool *present);

// The number of lines, as mvNextLine gives them.
int32_t mvLineCount(const char *data, int32_t n, const MvRange *ranges, const unsigned char *marks, int32_t count);

// A change that a statement makes to one line of a record.
enum class MvLineChangeKind : uint8_t { update, insert, remove };

struct MvLineChange {
    MvLineChangeKind kind;
    bool appended;  // an insert given no line: its line is where the record ended
    int32_t line;   // update, remove: the line as the statement read it; insert: its line in the result
    int32_t change; // the caller's number of the change, kept with it
};

enum class MvLinePlan : uint8_t {
    ordered,
    kindsMixed,   // lines updated, inserted or removed in one record together
    insertsMixed, // lines inserted at a given line and at the end together
    lineTaken,    // two lines inserted at one line
};

// Orders the changes of one record as they are applied, each then read by
// its line in the record as the earlier ones left it: updates by line (two
// of one line stay side by side, for the caller to judge), removals by line
// from the last (one of each line kept), insertions by line from the first,
// so that each lands at its line of the result. *kept: how many changes
// stay, at the front. Fails where no order gives what each change meant.
MvLinePlan mvPlanLineChanges(MvLineChange *changes, int32_t count, int32_t *kept);

#endif
