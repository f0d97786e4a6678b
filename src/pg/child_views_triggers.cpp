// The triggers of a child view, each a C function that runs as the caller.
//
// - kavrin_child_begin, before each statement: opens the statement's frame,
//   keyed by the statement's executor state (a nested statement, run by a
//   trigger or a function inside this one, has its own; two data-modifying
//   parts of one statement, through a WITH, share one), with the view's
//   definition as the backend keeps it.
// - kavrin_child_row, instead of each row: records the row's change in the
//   frame (the record's key as the table holds it; the line; each written
//   column's new part) and gives RETURNING the row as the view will read it.
//   Values are turned into parts here, so that a value that cannot be
//   written fails at its row.
// - kavrin_child_end, after each statement: applies the frame's changes in
//   one UPDATE of the table (child_views_apply.cpp).
//
// A trigger's function runs with the executor state's per-tuple memory as
// its current context (for the statement triggers, a context the executor
// makes under its executor state), so the executor state is the parent of
// the current context. The frames of the backend form a stack; a frame's
// memory is a child of its executor state, and a callback takes the frame
// off the stack when that memory goes, which an error does too; an abort
// clears the stack of what it left.

#include "records/lines.h"
#include "records/positions.h"

#include "child_views.h"

extern "C" {
#include "access/htup_details.h"
#include "access/xact.h"
#include "catalog/pg_trigger.h"
#include "commands/trigger.h"
#include "miscadmin.h"
#include "parser/parse_func.h"
#include "utils/builtins.h"
#include "utils/datum.h"
#include "utils/guc.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"

PG_FUNCTION_INFO_V1(kavrin_child_begin);
PG_FUNCTION_INFO_V1(kavrin_child_row);
PG_FUNCTION_INFO_V1(kavrin_child_end);
}

#include <cstring>
#include <initializer_list>

namespace {

ChildFrame *frames = nullptr;
uint64 lastFrame = 0;
bool callbacksRegistered = false;

void unlink(ChildFrame *frame)
{
    for (ChildFrame **at = &frames; *at != nullptr; at = &(*at)->next) {
        if (*at == frame) {
            *at = frame->next;
            return;
        }
    }
}

void frameMemoryGone(void *argument)
{
    ChildFrame *frame = static_cast<ChildFrame *>(argument);
    unlink(frame);
    releaseChildView(frame->shape);
}

// A statement's frame ends with its statement; none outlives the transaction.
void onTransaction(XactEvent event, void *)
{
    if (event == XACT_EVENT_ABORT || event == XACT_EVENT_PARALLEL_ABORT || event == XACT_EVENT_COMMIT ||
        event == XACT_EVENT_PARALLEL_COMMIT || event == XACT_EVENT_PREPARE)
        frames = nullptr;
}

void onSubtransaction(SubXactEvent event, SubTransactionId subtransaction, SubTransactionId, void *)
{
    if (event != SUBXACT_EVENT_ABORT_SUB)
        return;
    for (ChildFrame **at = &frames; *at != nullptr;) {
        if ((*at)->subtransaction >= subtransaction)
            *at = (*at)->next;
        else
            at = &(*at)->next;
    }
}

// The executor state of the statement whose trigger runs, or null when the
// caller is not the executor as expected.
MemoryContext statementExecutor()
{
    MemoryContext parent = CurrentMemoryContext->parent;
    if (parent == nullptr || parent->name == nullptr || std::strcmp(parent->name, "ExecutorState") != 0)
        return nullptr;
    return parent;
}

ChildFrame *frameOf(MemoryContext executor, Oid view)
{
    for (ChildFrame *frame = frames; frame != nullptr; frame = frame->next)
        if (frame->executor == executor && frame->view == view && !frame->applying)
            return frame;
    return nullptr;
}

TriggerData *triggerData(FunctionCallInfo fcinfo, const char *function)
{
    if (!CALLED_AS_TRIGGER(fcinfo))
        ereport(ERROR, (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
                        errmsg("%s is called only as a trigger of a child view", function)));
    return reinterpret_cast<TriggerData *>(fcinfo->context);
}

Oid extensionSchema(FunctionCallInfo fcinfo)
{
    return get_func_namespace(fcinfo->flinfo->fn_oid);
}

// The statement's changes are applied by its trigger kavrin_child_end, and
// its rows recorded by kavrin_child_row: a statement that would fire this
// trigger without them would change nothing and say otherwise.
void checkTriggers(TriggerData *data, ChildView *view)
{
    for (const char *name : {"kavrin_child_row", "kavrin_child_end"}) {
        const Oid function = childTriggerFunction(view, name);
        bool found = false;
        const TriggerDesc *triggers = data->tg_relation->trigdesc;
        for (int i = 0; triggers != nullptr && i < triggers->numtriggers && !found; ++i)
            found = triggers->triggers[i].tgfoid == function &&
                    triggers->triggers[i].tgenabled == data->tg_trigger->tgenabled;
        if (!found)
            ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                            errmsg("the trigger calling %s of child view \"%s\" is missing or not enabled as "
                                   "kavrin_child_begin is",
                                   name, RelationGetRelationName(data->tg_relation)),
                            errhint("Enable or disable the three triggers of a child view together, or make the "
                                    "view again with kavrin_create_child_view.")));
    }
}

ChildFrame *openFrame(TriggerData *data, MemoryContext executor, Oid schema)
{
    if (!callbacksRegistered) {
        RegisterXactCallback(onTransaction, nullptr);
        RegisterSubXactCallback(onSubtransaction, nullptr);
        callbacksRegistered = true;
    }
    MemoryContext context = AllocSetContextCreate(executor, "zorovudi child view changes", ALLOCSET_DEFAULT_SIZES);
    ChildFrame *frame = static_cast<ChildFrame *>(MemoryContextAllocZero(context, sizeof(ChildFrame)));
    frame->id = ++lastFrame;
    frame->executor = executor;
    frame->context = context;
    frame->subtransaction = GetCurrentSubTransactionId();
    frame->view = RelationGetRelid(data->tg_relation);
    ChildView *shape = holdChildView(data->tg_relation, schema);
    frame->shape = shape;
    frame->snapshot = GetActiveSnapshot();
    MemoryContextCallback *callback =
        static_cast<MemoryContextCallback *>(MemoryContextAllocZero(context, sizeof(MemoryContextCallback)));
    callback->func = frameMemoryGone;
    callback->arg = frame;
    MemoryContextRegisterResetCallback(context, callback);
    frame->next = frames;
    frames = frame;
    checkTriggers(data, shape);
    return frame;
}

PendingChange *addChange(ChildFrame *frame, PendingRecord *record, MvLineChangeKind kind, int32 line)
{
    if (record->count == record->capacity) {
        record->capacity = record->capacity == 0 ? 1 : 2 * record->capacity;
        const Size size = sizeof(PendingChange) * record->capacity;
        record->changes = static_cast<PendingChange *>(
            record->changes == nullptr ? MemoryContextAlloc(frame->context, size) : repalloc(record->changes, size));
    }
    PendingChange *change = &record->changes[record->count++];
    std::memset(change, 0, sizeof *change);
    change->kind = kind;
    change->line = line;
    const int count = frame->shape->count;
    change->written = static_cast<bool *>(MemoryContextAllocZero(frame->context, count));
    change->parts = static_cast<Bytes *>(MemoryContextAllocZero(frame->context, sizeof(Bytes) * count));
    frame->kinds[static_cast<int>(kind)] = true;
    return change;
}

Bytes copyBytes(MemoryContext context, Bytes bytes)
{
    char *copy = static_cast<char *>(MemoryContextAlloc(context, bytes.length + 1));
    std::memcpy(copy, bytes.data, bytes.length);
    return Bytes{copy, bytes.length};
}

bool sameBytes(Bytes a, Bytes b)
{
    return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

const char *nameOfColumn(const void *owner, int32 column)
{
    return static_cast<const ChildView *>(owner)->columns[column].name;
}

// Column c's value as the bytes of its part at the line.
Bytes partAt(ChildFrame *frame, int c, int32 line, Datum value, bool isNull)
{
    ChildView &view = *frame->shape;
    ChildColumn &column = view.columns[c];
    column.write.position = mvLinePosition(column.position, line);
    const Subject subject{nameOfColumn, &view, c, 0};
    return storedThrough(column.write, valuePart(column.write, value, isNull, view.byteaRecord, subject), subject);
}

// The part read back as the view reads it.
Datum readBack(ChildFrame *frame, int c, Bytes part, bool *isNull)
{
    ChildColumn &column = frame->shape->columns[c];
    if (column.read.array) {
        *isNull = false;
        return partArray(&frame->shape->reader, &column.read, part, MvRange{0, part.length});
    }
    return partValue(&frame->shape->reader, &column.read.value, part, nullptr, isNull);
}

// Whether the record's last change repeats an earlier one of the statement:
// the same line deleted again, or updated again to the same values, as a
// join may make a statement do. It is then dropped, and the row is not
// counted again, as a table's row changed twice by a statement is not.
bool repeated(const ChildView &view, PendingRecord *record)
{
    const PendingChange &last = record->changes[record->count - 1];
    for (int32 i = 0; i + 1 < record->count; ++i) {
        const PendingChange &earlier = record->changes[i];
        if (earlier.kind == last.kind && earlier.line == last.line &&
            (last.kind == MvLineChangeKind::remove || sameChange(view, earlier, last))) {
            --record->count;
            return true;
        }
    }
    return false;
}

[[noreturn]] void refuseColumn(const ChildView &view, const char *column, const char *why)
{
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("cannot update column \"%s\" of view \"%s\"", column, view.viewName), errdetail("%s", why)));
}

struct Row {
    Datum *values;
    bool *nulls;
};

Row deform(HeapTuple tuple, TupleDesc desc)
{
    Row row{static_cast<Datum *>(palloc(sizeof(Datum) * desc->natts)),
            static_cast<bool *>(palloc(sizeof(bool) * desc->natts))};
    heap_deform_tuple(tuple, desc, row.values, row.nulls);
    return row;
}

bool sameValue(const Row &a, const Row &b, int attribute, int16 length, bool byValue)
{
    if (a.nulls[attribute] || b.nulls[attribute])
        return a.nulls[attribute] == b.nulls[attribute];
    return datum_image_eq(a.values[attribute], b.values[attribute], byValue, length);
}

// Settings under which a value is written, when some column's written form
// depends on them; -1 when none does.
int fixWrittenForms(const ChildView &view)
{
    if (!view.fixedSettings)
        return -1;
    const int level = NewGUCNestLevel();
    fixSettings();
    return level;
}

void endWrittenForms(int level)
{
    if (level >= 0)
        AtEOXact_GUC(true, level);
}

HeapTuple updateRow(ChildFrame *frame, TriggerData *data)
{
    ChildView &view = *frame->shape;
    TupleDesc desc = RelationGetDescr(data->tg_relation);
    const Row old = deform(data->tg_trigtuple, desc);
    Row row = deform(data->tg_newtuple, desc);
    for (int i = 0; i < view.keyCount; ++i)
        if (!sameValue(old, row, i, view.keyLengths[i], view.keyByValue[i]))
            refuseColumn(view, NameStr(TupleDescAttr(desc, i)->attname),
                         "A line stays in its record: insert it into the other record and delete it from this one.");
    if (!sameValue(old, row, lineAttribute(view), 4, true))
        refuseColumn(view, NameStr(TupleDescAttr(desc, lineAttribute(view))->attname),
                     "A line keeps its number: insert and delete lines to move them.");
    const int32 line = DatumGetInt32(old.values[lineAttribute(view)]);
    PendingRecord *record = pendingRecord(frame, old.values, true);
    PendingChange *change = addChange(frame, record, MvLineChangeKind::update, line);

    // A column is written when its written form changes: a value set again,
    // or "007" read as 7 and left, keeps its bytes.
    const int level = fixWrittenForms(view);
    for (int c = 0; c < view.count; ++c) {
        const int a = columnAttribute(view, c);
        const ChildColumn &column = view.columns[c];
        if (sameValue(old, row, a, column.length, column.byValue))
            continue;
        const Bytes part = partAt(frame, c, line, row.values[a], row.nulls[a]);
        const bool changed = column.exact ? part.length > 0 || !old.nulls[a]
                                          : !sameBytes(part, partAt(frame, c, line, old.values[a], old.nulls[a]));
        if (!changed)
            continue;
        change->written[c] = true;
        change->parts[c] = copyBytes(frame->context, part);
    }
    endWrittenForms(level);
    if (repeated(view, record))
        return nullptr;

    bool differs = false;
    for (int c = 0; c < view.count; ++c) {
        if (!change->written[c])
            continue;
        const int a = columnAttribute(view, c);
        const ChildColumn &column = view.columns[c];
        bool isNull;
        Datum value;
        if (column.exact && change->parts[c].length > 0) {
            continue; // reads back as the value written
        } else if (column.exact) {
            isNull = true;
            value = 0;
        } else {
            value = readBack(frame, c, change->parts[c], &isNull);
        }
        if (isNull != row.nulls[a] ||
            (!isNull && !datum_image_eq(value, row.values[a], column.byValue, column.length))) {
            row.values[a] = value;
            row.nulls[a] = isNull;
            differs = true;
        }
    }
    return differs ? heap_form_tuple(desc, row.values, row.nulls) : data->tg_newtuple;
}

} // namespace

[[noreturn]] void refuseMissingRow(const ChildView &view)
{
    ereport(ERROR, (errcode(ERRCODE_FOREIGN_KEY_VIOLATION),
                    errmsg("insert into view \"%s\" needs a row of \"%s\" to hold the line", view.viewName,
                           get_rel_name(view.table)),
                    errdetail("No row of \"%s\" has the key given.", get_rel_name(view.table))));
}

namespace {

HeapTuple insertRow(ChildFrame *frame, TriggerData *data)
{
    ChildView &view = *frame->shape;
    TupleDesc desc = RelationGetDescr(data->tg_relation);
    Row row = deform(data->tg_trigtuple, desc);
    for (int i = 0; i < view.keyCount; ++i)
        if (row.nulls[i])
            ereport(ERROR, (errcode(ERRCODE_NOT_NULL_VIOLATION),
                            errmsg("null value in column \"%s\" of view \"%s\" violates not-null constraint",
                                   NameStr(TupleDescAttr(desc, i)->attname), view.viewName),
                            errdetail("A line is inserted into the record of an existing row of \"%s\".",
                                      get_rel_name(view.table))));
    const int lineAt = lineAttribute(view);
    if (!row.nulls[lineAt] && DatumGetInt32(row.values[lineAt]) < 1)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("line %d of view \"%s\" is not a line number", DatumGetInt32(row.values[lineAt]),
                               view.viewName),
                        errdetail("Lines are numbered from 1; a new line without a number goes after the last.")));
    const bool appended = row.nulls[lineAt];
    // A new line at a given line of a record whose key's bytes tell it
    // apart: its row is not looked up now, but by the UPDATE that writes it.
    PendingRecord *record;
    if (!appended && view.keyImageEquality) {
        record = pendingRecord(frame, row.values, true);
        if (record->count == 0)
            record->unlooked = true;
    } else {
        FoundRow found;
        if (!findRowByKey(frame, row.values, appended, &found))
            refuseMissingRow(view);
        record = pendingRecord(frame, found.key, true);
        if (appended && record->lines < 0)
            record->lines = recordLines(view, found.record);
        for (int i = 0; i < view.keyCount; ++i)
            row.values[i] = found.key[i];
    }
    const int32 line = appended ? record->lines + ++record->appended : DatumGetInt32(row.values[lineAt]);
    PendingChange *change = addChange(frame, record, MvLineChangeKind::insert, line);
    change->appended = appended;

    const int level = fixWrittenForms(view);
    for (int c = 0; c < view.count; ++c) {
        const int a = columnAttribute(view, c);
        change->written[c] = true;
        change->parts[c] = copyBytes(frame->context, partAt(frame, c, line, row.values[a], row.nulls[a]));
    }
    endWrittenForms(level);

    row.values[lineAt] = Int32GetDatum(line);
    row.nulls[lineAt] = false;
    for (int c = 0; c < view.count; ++c) {
        const int a = columnAttribute(view, c);
        if (!view.columns[c].exact)
            row.values[a] = readBack(frame, c, change->parts[c], &row.nulls[a]);
        else if (change->parts[c].length == 0)
            row.nulls[a] = true; // else it reads back as the value written
    }
    return heap_form_tuple(desc, row.values, row.nulls);
}

HeapTuple deleteRow(ChildFrame *frame, TriggerData *data)
{
    ChildView &view = *frame->shape;
    const Row old = deform(data->tg_trigtuple, RelationGetDescr(data->tg_relation));
    PendingRecord *record = pendingRecord(frame, old.values, true);
    addChange(frame, record, MvLineChangeKind::remove, DatumGetInt32(old.values[lineAttribute(view)]));
    return repeated(view, record) ? nullptr : data->tg_trigtuple;
}

} // namespace

ChildFrame *applyingFrame(uint64 id)
{
    for (ChildFrame *frame = frames; frame != nullptr; frame = frame->next)
        if (frame->id == id && frame->applying)
            return frame;
    return nullptr;
}

// BEFORE INSERT OR UPDATE OR DELETE ... FOR EACH STATEMENT.
extern "C" Datum kavrin_child_begin(PG_FUNCTION_ARGS)
{
    TriggerData *data = triggerData(fcinfo, "kavrin_child_begin");
    if (!TRIGGER_FIRED_BEFORE(data->tg_event) || !TRIGGER_FIRED_FOR_STATEMENT(data->tg_event))
        ereport(ERROR, (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
                        errmsg("kavrin_child_begin is a trigger before each statement")));
    MemoryContext executor = statementExecutor();
    if (executor == nullptr)
        ereport(ERROR, (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
                        errmsg("kavrin_child_begin was not fired by the executor")));
    const Oid schema = extensionSchema(fcinfo);
    if (frameOf(executor, RelationGetRelid(data->tg_relation)) == nullptr)
        openFrame(data, executor, schema);
    return PointerGetDatum(nullptr);
}

// INSTEAD OF INSERT OR UPDATE OR DELETE ... FOR EACH ROW.
extern "C" Datum kavrin_child_row(PG_FUNCTION_ARGS)
{
    TriggerData *data = triggerData(fcinfo, "kavrin_child_row");
    if (!TRIGGER_FIRED_INSTEAD(data->tg_event) || !TRIGGER_FIRED_FOR_ROW(data->tg_event))
        ereport(ERROR, (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
                        errmsg("kavrin_child_row is a trigger instead of each row")));
    MemoryContext executor = statementExecutor();
    ChildFrame *frame = executor == nullptr ? nullptr : frameOf(executor, RelationGetRelid(data->tg_relation));
    if (frame == nullptr)
        ereport(ERROR, (errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
                        errmsg("the statement's changes through child view \"%s\" were not opened",
                               RelationGetRelationName(data->tg_relation)),
                        errdetail("Its trigger kavrin_child_begin did not fire before the statement."),
                        errhint("Enable the three triggers of a child view together.")));
    if (RelationGetDescr(data->tg_relation)->natts != frame->shape->keyCount + 1 + frame->shape->count)
        ereport(ERROR, (errcode(ERRCODE_WRONG_OBJECT_TYPE),
                        errmsg("\"%s\" is not a child view made by kavrin_create_child_view",
                               RelationGetRelationName(data->tg_relation))));
    HeapTuple result;
    if (TRIGGER_FIRED_BY_UPDATE(data->tg_event))
        result = updateRow(frame, data);
    else if (TRIGGER_FIRED_BY_INSERT(data->tg_event))
        result = insertRow(frame, data);
    else
        result = deleteRow(frame, data);
    return PointerGetDatum(result);
}

// AFTER INSERT OR UPDATE OR DELETE ... FOR EACH STATEMENT. Two parts of one
// statement through the view fire it twice: the first applies both.
extern "C" Datum kavrin_child_end(PG_FUNCTION_ARGS)
{
    TriggerData *data = triggerData(fcinfo, "kavrin_child_end");
    if (!TRIGGER_FIRED_AFTER(data->tg_event) || !TRIGGER_FIRED_FOR_STATEMENT(data->tg_event))
        ereport(ERROR, (errcode(ERRCODE_E_R_I_E_TRIGGER_PROTOCOL_VIOLATED),
                        errmsg("kavrin_child_end is a trigger after each statement")));
    const Oid view = RelationGetRelid(data->tg_relation);
    MemoryContext executor = statementExecutor();
    ChildFrame *frame = nullptr;
    if (executor != nullptr) {
        frame = frameOf(executor, view);
    } else {
        // COPY fires the statement's triggers outside its executor state:
        // its frame is the innermost one of the view, as each statement
        // nested in it has applied and closed its own.
        for (ChildFrame *f = frames; f != nullptr && frame == nullptr; f = f->next)
            if (f->view == view && !f->applying)
                frame = f;
    }
    if (frame == nullptr)
        return PointerGetDatum(nullptr);
    applyChildFrame(frame, extensionSchema(fcinfo));
    unlink(frame);
    return PointerGetDatum(nullptr);
}
