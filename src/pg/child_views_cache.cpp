// What a backend keeps of each child view between statements: its
// definition read once (the columns' functions looked up), the functions its
// triggers must call, and the plans of the statements that apply changes. A
// change of the view or its table marks it stale; a stale one is read again,
// and freed once no statement holds it.

#include "records/positions.h"

#include "child_views.h"

extern "C" {
#include "executor/spi.h"
#include "nodes/makefuncs.h"
#include "parser/parse_func.h"
#include "utils/inval.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
}

#include <cstring>

constexpr int kApplyForms = 2;

struct CachedChildView {
    CachedChildView *next;
    Oid view;
    Oid table;
    Oid schema;
    MemoryContext context;
    ChildView *shape;
    int holders;
    bool stale;
    Oid rowFunction;
    Oid endFunction;
    SPIPlanPtr plans[kApplyForms];
};

namespace {

CachedChildView *cache = nullptr;
bool callbackRegistered = false;

void onRelationChange(Datum, Oid relation)
{
    for (CachedChildView *entry = cache; entry != nullptr; entry = entry->next)
        if (!OidIsValid(relation) || entry->view == relation || entry->table == relation)
            entry->stale = true;
}

// Frees what is stale and held by no statement; never called from a callback.
void sweep()
{
    for (CachedChildView **at = &cache; *at != nullptr;) {
        CachedChildView *entry = *at;
        if (!entry->stale || entry->holders > 0) {
            at = &entry->next;
            continue;
        }
        *at = entry->next;
        for (SPIPlanPtr plan : entry->plans)
            if (plan != nullptr)
                SPI_freeplan(plan);
        MemoryContextDelete(entry->context);
        pfree(entry);
    }
}

Oid functionBeside(Oid schema, const char *name)
{
    List *qualified = list_make2(makeString(get_namespace_name(schema)), makeString(pstrdup(name)));
    return LookupFuncName(qualified, 0, nullptr, true);
}

} // namespace

ChildView *holdChildView(Relation view, Oid schema)
{
    if (!callbackRegistered) {
        CacheRegisterRelcacheCallback(onRelationChange, 0);
        callbackRegistered = true;
    }
    sweep();
    const Oid id = RelationGetRelid(view);
    for (CachedChildView *entry = cache; entry != nullptr; entry = entry->next) {
        if (entry->view == id && entry->schema == schema && !entry->stale) {
            ++entry->holders;
            return entry->shape;
        }
    }
    MemoryContext context = AllocSetContextCreate(CacheMemoryContext, "zorovudi child view", ALLOCSET_SMALL_SIZES);
    ChildView *shape = readChildView(view, schema, context);
    CachedChildView *entry = static_cast<CachedChildView *>(MemoryContextAllocZero(CacheMemoryContext, sizeof *entry));
    entry->view = id;
    entry->table = shape->table;
    entry->schema = schema;
    entry->context = context;
    entry->shape = shape;
    entry->holders = 1;
    entry->rowFunction = functionBeside(schema, "kavrin_child_row");
    entry->endFunction = functionBeside(schema, "kavrin_child_end");
    shape->cached = entry;
    entry->next = cache;
    cache = entry;
    return shape;
}

void releaseChildView(ChildView *view)
{
    if (view != nullptr && view->cached != nullptr && view->cached->holders > 0)
        --view->cached->holders;
}

Oid childTriggerFunction(ChildView *view, const char *name)
{
    return std::strcmp(name, "kavrin_child_row") == 0 ? view->cached->rowFunction : view->cached->endFunction;
}

SPIPlanPtr childApplyPlan(ChildView *view, int form, const char *sql, int arguments, Oid *types)
{
    CachedChildView *entry = view->cached;
    if (entry->plans[form] == nullptr) {
        // One plan for any keys: the statement's form is chosen by their number.
        SPIPlanPtr plan = SPI_prepare_cursor(sql, arguments, types, CURSOR_OPT_GENERIC_PLAN);
        if (plan == nullptr)
            elog(ERROR, "child view: SPI_prepare failed (%d) for: %s", SPI_result, sql);
        if (SPI_keepplan(plan) != 0)
            elog(ERROR, "child view: SPI_keepplan failed for: %s", sql);
        entry->plans[form] = plan;
    }
    return entry->plans[form];
}
