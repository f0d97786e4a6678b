\echo Use "ALTER EXTENSION zorovudi UPDATE TO '1.3'" to load this file. \quit

-- Version 1.3: what it adds to 1.2. A new database runs zorovudi--1.3.sql
-- instead; both give the same objects.

-- Relational views that take writes.

-- Writes typed values into a record at their positions, as the rules of a
-- view made by kavrin_create_view do: for column i, positions[i], its name
-- (for errors), whether it is written, and its value (VARIADIC, of any
-- type). Each written value becomes its part as kavrin_to_record reads it
-- back: text and bytea as their bytes, a date as its day number, an interval
-- as its whole seconds, a timestamp at midnight as its day number, a boolean
-- as 1 or 0, any other type by its output function, an array as its
-- elements joined by the mark one level below its position, NULL as an
-- empty part. Every other byte of the record stays. Stable: output functions
-- may depend on settings.
CREATE FUNCTION kavrin_write(rec text, positions text[], names text[], changed boolean[], VARIADIC "any")
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_write'
LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_write(rec bytea, positions text[], names text[], changed boolean[], VARIADIC "any")
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_write_bytea'
LANGUAGE C STABLE PARALLEL SAFE;

-- Makes a view of a table of records: the table's columns less the record
-- column, then the columns given as 'name type position', with DO INSTEAD
-- rules that write UPDATE, INSERT and DELETE through to the table, finding
-- its rows by its primary key (or a unique index over NOT NULL columns).
-- Gives the view.
CREATE FUNCTION kavrin_create_view(view_name text, source regclass, record_column name, VARIADIC columns text[])
RETURNS regclass
AS 'MODULE_PATHNAME', 'kavrin_create_view'
LANGUAGE C VOLATILE STRICT PARALLEL UNSAFE;
