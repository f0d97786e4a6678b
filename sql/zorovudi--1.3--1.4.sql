\echo Use "ALTER EXTENSION zorovudi UPDATE TO '1.4'" to load this file. \quit

-- Version 1.4: what it adds to 1.3. The build makes zorovudi--1.4.sql, the
-- script a new database runs, from zorovudi--1.3.sql and this one, so both
-- ways give the same objects.

-- The planner.

-- Whether some value of a field is value, as kavrin_split(rec, field) @>
-- ARRAY[value] is (a NULL value is held by no record; a NULL record or
-- field gives NULL), in one pass over the record. Its support function gives
-- the planner that containment in its place where the table has a GIN index
-- on kavrin_split(rec, field), so that the index serves it, and otherwise
-- the containment's estimate from the statistics of that expression.
CREATE FUNCTION kavrin_has_support(internal)
RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_has_support'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_has(rec text, field integer, value text)
RETURNS boolean
AS 'MODULE_PATHNAME', 'kavrin_has'
LANGUAGE C IMMUTABLE PARALLEL SAFE SUPPORT kavrin_has_support;

CREATE FUNCTION kavrin_has(rec bytea, field integer, value bytea)
RETURNS boolean
AS 'MODULE_PATHNAME', 'kavrin_has_bytea'
LANGUAGE C IMMUTABLE PARALLEL SAFE SUPPORT kavrin_has_support;

-- The rows of kavrin_values for each record: the mean of kavrin_count(rec,
-- field, of_value) from its statistics, else the mean number of distinct
-- values of kavrin_split(rec, field, of_value) from a GIN index's, else
-- ROWS, 3 (1.3 declared 10, more than most multivalued fields hold). Replaced
-- in place, so that the functions keep their grants and what depends on them.
CREATE FUNCTION kavrin_rows_support(internal)
RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_rows_support'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE OR REPLACE FUNCTION kavrin_values(rec text, field integer, of_value integer DEFAULT 0)
RETURNS TABLE ("position" integer, value text)
AS 'MODULE_PATHNAME', 'kavrin_values'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE ROWS 3 SUPPORT kavrin_rows_support;

CREATE OR REPLACE FUNCTION kavrin_values(rec bytea, field integer, of_value integer DEFAULT 0)
RETURNS TABLE ("position" integer, value bytea)
AS 'MODULE_PATHNAME', 'kavrin_values'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE ROWS 3 SUPPORT kavrin_rows_support;

-- Extended statistics on the expressions that queries and views write for
-- the positions ('5', '2.1', or with a type where they are read so: '4 date',
-- '6 interval', '7 timestamp'): kavrin_extract_text and kavrin_extract_text2
-- of the position, the typed extractor, and kavrin_count and kavrin_split of
-- its field, one object each, named <table>_<position>_<kind> in the table's
-- schema. Objects of those names already on the table are kept. Only the
-- table's owner may call it. Gives the objects' names; ANALYZE fills them.
CREATE FUNCTION kavrin_create_statistics(source regclass, record_column name, VARIADIC positions text[])
RETURNS SETOF name
AS 'MODULE_PATHNAME', 'kavrin_create_statistics'
LANGUAGE C VOLATILE STRICT PARALLEL UNSAFE;
