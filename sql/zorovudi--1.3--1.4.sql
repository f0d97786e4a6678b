\echo Use "ALTER EXTENSION zorovudi UPDATE TO '1.4'" to load this file. \quit

-- Version 1.4: what it adds to 1.3. The build makes zorovudi--1.4.sql, the
-- script a new database runs, from zorovudi--1.3.sql and this one, so both
-- ways give the same objects.

-- Writes through views as safe as a table's.

-- What the rules of a view made by kavrin_create_view ask of each row they
-- write, so that a row another transaction changed meanwhile is written as on
-- the table or refused with 40001 (serialization_failure), never written from
-- a stale read: whether a row version is one the statement's snapshot sees;
-- whether the view's columns of a row's newest version are those the
-- statement read (by their bytes); and whether a row with the key read is
-- still there. The rules name the key's index in kavrin_view_key, which makes
-- them depend on it.
CREATE FUNCTION kavrin_view_seen(row_xmin xid) RETURNS boolean
AS 'MODULE_PATHNAME', 'kavrin_view_seen'
LANGUAGE C STABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_view_same(view regclass, VARIADIC "any") RETURNS boolean
AS 'MODULE_PATHNAME', 'kavrin_view_same'
LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_view_key(view regclass, key_index regclass, VARIADIC "any") RETURNS boolean
AS 'MODULE_PATHNAME', 'kavrin_view_key'
LANGUAGE C STABLE PARALLEL RESTRICTED;

-- One position of a record read as the type of a template (a NULL of that
-- type, whose type modifier counts too), exactly as a column of
-- kavrin_to_record: a view's column of a type that no extractor reads.
CREATE FUNCTION kavrin_extract_typed(rec text, "position" text, template anyelement) RETURNS anyelement
AS 'MODULE_PATHNAME', 'kavrin_extract_typed'
LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_extract_typed(rec bytea, "position" text, template anyelement) RETURNS anyelement
AS 'MODULE_PATHNAME', 'kavrin_extract_typed_of_bytea'
LANGUAGE C STABLE PARALLEL SAFE;

-- What the planner learns of a view's UPDATE: the columns the statement does
-- not set are neither computed nor compared.
CREATE FUNCTION kavrin_write_support(internal) RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_write_support'
LANGUAGE C STRICT;

ALTER FUNCTION kavrin_write(text, text[], text[], boolean[], "any") SUPPORT kavrin_write_support;
ALTER FUNCTION kavrin_write(bytea, text[], text[], boolean[], "any") SUPPORT kavrin_write_support;

-- A view made by kavrin_create_view made again with the same columns, as
-- this version makes it: the view's grants and what depends on it stay, its
-- rules are replaced. Views made by 1.3 need it for 1.4's writes.
CREATE FUNCTION kavrin_remake_view(view regclass) RETURNS regclass
AS 'MODULE_PATHNAME', 'kavrin_remake_view'
LANGUAGE C VOLATILE STRICT PARALLEL UNSAFE;

-- A table column as a view's UPDATE rule sets it: kavrin_set(new.c, t.c) is
-- new.c, which the planner makes t.c (the row's newest value) when the
-- statement does not set the column. And the test of a row another
-- transaction changed compares only the columns the statement reads.
CREATE FUNCTION kavrin_set_support(internal) RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_set_support'
LANGUAGE C STRICT;

CREATE FUNCTION kavrin_set(value anyelement, current anyelement) RETURNS anyelement
AS 'MODULE_PATHNAME', 'kavrin_set'
LANGUAGE C IMMUTABLE PARALLEL SAFE SUPPORT kavrin_set_support;

CREATE FUNCTION kavrin_view_same_support(internal) RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_view_same_support'
LANGUAGE C STRICT;

ALTER FUNCTION kavrin_view_same(regclass, "any") SUPPORT kavrin_view_same_support;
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
-- Conversions and the dictionary.

-- A part's stored form and the form people see, by a conversion in the
-- extension's words: decimal(N) [scale(S)] [thousands(C)] [sign(after)], a
-- stored integer with N (+ S) implied decimals; date or date(FORMAT), a day
-- number; time or time(hh:mm), seconds since midnight; upper; lower;
-- substr(START,LENGTH); group(C,N) or group(C,N,COUNT), groups cut by C. A
-- part holding marks converts value by value. kavrin_stored takes a shown
-- value back, and refuses substr and group, which keep only some of it. No
-- server setting changes either.
CREATE FUNCTION kavrin_shown(part text, conversion text)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_shown'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_shown(part bytea, conversion text)
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_shown'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_stored(shown text, conversion text)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_stored'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_stored(shown bytea, conversion text)
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_stored'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- The order of a field by its justification: 'R' (right) sorts the numbers
-- in it as numbers (-5, 3, 10, 10.5) and the rest byte by byte, 'L' (left)
-- byte by byte. The key is bytea, compared as bytes whatever the collation,
-- for ORDER BY and an expression index.
CREATE FUNCTION kavrin_sort_key(part text, justification text DEFAULT 'R')
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_sort_key'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_sort_key(part bytea, justification text DEFAULT 'R')
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_sort_key'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- The dictionary: a field of a table's records a row, named once and read
-- by name. Its rows are the database's own data, which pg_dump dumps and a
-- restore brings back. Everyone may read it; kavrin_define and
-- kavrin_undefine write it, for the table's owner, and an event trigger
-- forgets the fields of a table or a record column that is dropped.
CREATE TABLE kavrin_dictionary (
    source regclass NOT NULL,
    record_column name NOT NULL,
    name name NOT NULL,
    type text NOT NULL,
    "position" text NOT NULL,
    conversion text,
    multivalued boolean NOT NULL,
    association text,
    heading text,
    justification text NOT NULL CHECK (justification IN ('L', 'R')),
    PRIMARY KEY (source, record_column, name)
);
SELECT pg_extension_config_dump('kavrin_dictionary', '');
GRANT SELECT ON kavrin_dictionary TO PUBLIC;

-- Adds a field, or replaces the one of that name: spec is a column as
-- kavrin_create_view takes it ('price numeric(12,2) 9 decimal(2)'). A field
-- of an array type is multivalued; only such a field belongs to an
-- association. The justification is 'L' or 'R'; by default 'R' for numbers,
-- dates, times and their conversions, else 'L'.
CREATE FUNCTION kavrin_define(source regclass, record_column name, spec text, association text DEFAULT NULL,
                              heading text DEFAULT NULL, justification text DEFAULT NULL)
RETURNS void
AS 'MODULE_PATHNAME', 'kavrin_define'
LANGUAGE C VOLATILE PARALLEL UNSAFE;

CREATE FUNCTION kavrin_undefine(source regclass, record_column name, name name)
RETURNS void
AS 'MODULE_PATHNAME', 'kavrin_undefine'
LANGUAGE C VOLATILE STRICT PARALLEL UNSAFE;

CREATE FUNCTION kavrin_dictionary_forget()
RETURNS event_trigger
AS 'MODULE_PATHNAME', 'kavrin_dictionary_forget'
LANGUAGE C VOLATILE PARALLEL UNSAFE;

CREATE EVENT TRIGGER kavrin_dictionary_forget ON sql_drop EXECUTE FUNCTION kavrin_dictionary_forget();
