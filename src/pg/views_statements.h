// The SQL of a view made by kavrin_create_view: the view itself and its
// three DO INSTEAD rules. Every name in them is quoted, every function and
// operator schema-qualified and every type written by format_type (under a
// search_path of pg_catalog alone, so qualified too), so neither the
// arguments nor the caller's search_path can change what they run.
#ifndef ZOROVUDI_PG_VIEWS_STATEMENTS_H
#define ZOROVUDI_PG_VIEWS_STATEMENTS_H

#include "views_columns.h"
#include "views_source.h"

struct ViewStatements {
    const char *schema; // the extension's, quoted
    const char *view;   // quoted and qualified
    const ViewSource *source;
    const ViewColumn *columns;
    int count;
};

// CREATE VIEW, or CREATE OR REPLACE VIEW to make an existing one again.
const char *createViewStatement(const ViewStatements &s, bool replace);
const char *updateRuleStatement(const ViewStatements &s);
const char *insertRuleStatement(const ViewStatements &s);
const char *deleteRuleStatement(const ViewStatements &s);

#endif
