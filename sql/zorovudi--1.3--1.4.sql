\echo Use "ALTER EXTENSION zorovudi UPDATE TO '1.4'" to load this file. \quit

-- Version 1.4: what it adds to 1.3. The build makes zorovudi--1.4.sql, the
-- script a new database runs, from zorovudi--1.3.sql and this one, so both
-- ways give the same objects.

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
