// What the planner support functions share: the extension's own functions
// found beside the one the planner asks about, and the calls of them written
// as the parser writes them, so that they equal the expressions of indexes
// and statistics.
#ifndef ZOROVUDI_PG_PLANNER_H
#define ZOROVUDI_PG_PLANNER_H

#include "frame.h"

extern "C" {
#include "nodes/primnodes.h"
}

// The function `name` of the schema that holds function `beside`, taking a
// record of type `recordType` (text or bytea) and two integers; InvalidOid
// when there is none (the extension is being dropped or changed).
Oid recordFunction(Oid beside, const char *name, Oid recordType);

// name(record, field, value) as CREATE INDEX or CREATE STATISTICS reads
// "name(rec, field, value)": the record's collation as the call's, and as
// its result's where that is text. Null when the function is missing.
FuncExpr *recordCall(Oid beside, const char *name, Node *record, Node *field, Node *value);

// The record argument below a binary coercion (a domain over text or bytea).
Node *strippedRecord(Node *record);

// The integer constant that a default number argument is.
Const *integerConst(int32 value);

#endif
