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

-- Child views of associations

-- The lines of an association, one row a line, read in one pass: typed by a
-- column definition list whose first column is the line number (integer,
-- from 1) and whose others take the positions in order, each a field (its
-- values are the lines) or a value (its subvalues are), converted as
-- kavrin_to_record converts a part of its type. A record has as many lines
-- as its longest part has elements; a shorter part gives NULL; a NULL record
-- or one with no lines gives no rows (LEFT JOIN LATERAL ... ON true keeps
-- its row).
CREATE FUNCTION kavrin_lines(rec text, VARIADIC positions text[])
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'kavrin_lines'
LANGUAGE C STABLE PARALLEL SAFE ROWS 10;

CREATE FUNCTION kavrin_lines(rec bytea, VARIADIC positions text[])
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'kavrin_lines_of_bytea'
LANGUAGE C STABLE PARALLEL SAFE ROWS 10;

-- A child view of an association: a row for each line, with the table's key
-- columns, the line number and a column for each field (or value) of the
-- association, given as kavrin_create_view's columns are. It takes UPDATE,
-- INSERT and DELETE of lines through three triggers: the first opens each
-- statement's changes, the second records each row's, the third writes
-- them all to the table in one UPDATE with the view owner's rights.
CREATE FUNCTION kavrin_create_child_view(view_name text, source regclass, record_column name,
                                         VARIADIC columns text[]) RETURNS regclass
AS 'MODULE_PATHNAME', 'kavrin_create_child_view'
LANGUAGE C VOLATILE STRICT PARALLEL UNSAFE;

CREATE FUNCTION kavrin_child_begin() RETURNS trigger
AS 'MODULE_PATHNAME', 'kavrin_child_begin'
LANGUAGE C;

CREATE FUNCTION kavrin_child_row() RETURNS trigger
AS 'MODULE_PATHNAME', 'kavrin_child_row'
LANGUAGE C;

CREATE FUNCTION kavrin_child_end() RETURNS trigger
AS 'MODULE_PATHNAME', 'kavrin_child_end'
LANGUAGE C;

-- The record as the UPDATE of the table finds it, with the changes that a
-- statement through a child view made to the lines of the record of the
-- key; called only while that statement's last trigger writes them.
CREATE FUNCTION kavrin_child_apply(frame bigint, rec text, row_xmin xid, row_table oid, row_tid tid,
                                   VARIADIC key "any")
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_child_apply'
LANGUAGE C VOLATILE PARALLEL UNSAFE;

CREATE FUNCTION kavrin_child_apply(frame bigint, rec bytea, row_xmin xid, row_table oid, row_tid tid,
                                   VARIADIC key "any")
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_child_apply_bytea'
LANGUAGE C VOLATILE PARALLEL UNSAFE;

-- Whether the statement's changes being written hold a record of the key:
-- the WHERE of a write of many records.
CREATE FUNCTION kavrin_child_pending(frame bigint, VARIADIC key "any") RETURNS boolean
AS 'MODULE_PATHNAME', 'kavrin_child_pending'
LANGUAGE C VOLATILE PARALLEL UNSAFE;

-- True: a child view names its table's key's index with it, which makes the
-- view depend on the index.
CREATE FUNCTION kavrin_child_key(key_index regclass) RETURNS boolean
AS 'MODULE_PATHNAME', 'kavrin_child_key'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
