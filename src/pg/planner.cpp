/*
 * Resolves a sibling function by schema, name and exact argument types, then wraps the arguments
 * in a call node that equal() can match to a stored expression.
 */
#include "planner.h"

extern "C" {
#include "catalog/pg_type_d.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "nodes/value.h"
#include "parser/parse_func.h"
#include "utils/lsyscache.h"
}

Oid recordFunction(Oid beside, const char *name, Oid recordType)
{
    const char *schema = get_namespace_name(get_func_namespace(beside));
    if (schema == nullptr)
        return InvalidOid;
    const Oid types[3] = {recordType, INT4OID, INT4OID};
    // The final true turns a failed lookup into InvalidOid instead of an error, so recordCall can
    // return null and planning continues.
    return LookupFuncName(list_make2(makeString(pstrdup(schema)), makeString(pstrdup(name))), 3, types, true);
}

FuncExpr *recordCall(Oid beside, const char *name, Node *record, Node *field, Node *value)
{
    // The lookup matches exact types, so a domain over text must first become text.
    const Oid function = recordFunction(beside, name, getBaseType(exprType(record)));
    if (!OidIsValid(function))
        return nullptr;
    const Oid resultType = get_func_rettype(function);
    const Oid collation = exprCollation(record);
    // An int4 result gets InvalidOid; equal() compares this field, so a stray collation would lose
    // the match.
    const Oid resultCollation = type_is_collatable(resultType) ? collation : InvalidOid;
    return makeFuncExpr(function, resultType, list_make3(record, field, value), resultCollation, collation,
                        COERCE_EXPLICIT_CALL);
}

Node *strippedRecord(Node *record)
{
    // Relabels can nest, hence the loop.
    while (record != nullptr && IsA(record, RelabelType))
        record = reinterpret_cast<Node *>(reinterpret_cast<RelabelType *>(record)->arg);
    return record;
}

Const *integerConst(int32 value)
{
    return makeConst(INT4OID, -1, InvalidOid, sizeof(int32), Int32GetDatum(value), false, true);
}
