-- Typed rows from a record: what each column type makes of its part, NULL and
-- empty parts, the positions and their errors, and kavrin_populate_record.
-- Text records in a SQL_ASCII database, written readably: ^ field mark,
-- ] value mark, \ subvalue mark.
CREATE SCHEMA rows_types;
SET search_path = rows_types, public;
SET datestyle = 'ISO, YMD';
SET intervalstyle = 'postgres';
\pset null '(null)'

CREATE FUNCTION mv(text) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT translate($1, '^]\', E'\xFE\xFD\xFC') $$;
CREATE FUNCTION rd(text) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT translate($1, E'\xFE\xFD\xFC', '^]\') $$;

-- The value of a query as text, NULL, or its error.
CREATE FUNCTION outcome(query text, rec text DEFAULT NULL) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    result text;
BEGIN
    EXECUTE query INTO result USING rec;
    RETURN coalesce(rd(result), 'NULL');
EXCEPTION WHEN others THEN
    RETURN 'ERROR ' || SQLSTATE || ': ' || SQLERRM;
END $$;

CREATE DOMAIN positive AS integer CHECK (VALUE > 0);
CREATE DOMAIN code AS text CHECK (VALUE ~ '^[A-Z][0-9]+$');
CREATE DOMAIN recent AS date CHECK (VALUE >= '2000-01-01');
CREATE DOMAIN required AS text NOT NULL;
CREATE DOMAIN raw AS bytea;
CREATE DOMAIN pair AS text[] CHECK (cardinality(VALUE) <= 2);

-- The record of the cases, field by field:
--   1 Ada          2 B1]B2\B2b]    3 (empty)        4 15000        5 20813.75
--   6 5400         7 12]]-3        8 t]no]]         9 19.90       10 K1234
--  11 A1]B]       12 \x41 (bytes) 13 -9999999     14 21 digits    15 1e300
CREATE TABLE cases (id serial, pos text, type text);
INSERT INTO cases (pos, type) VALUES
    -- text and bytea: the bytes of the part, marks inside it kept
    ('1', 'text'), ('2', 'text'), ('2.2', 'text'), ('2.2.2', 'text'), ('2.0', 'text'), ('0.0.1', 'text'),
    ('12', 'text'), ('2', 'bytea'), ('12', 'bytea'), ('12', 'raw'),
    -- an empty or absent part is NULL for every scalar column
    ('3', 'text'), ('2.3', 'text'), ('2.9', 'text'), ('99', 'text'), ('3', 'bytea'), ('3', 'date'),
    ('99', 'integer'), ('2.2.9', 'boolean'),
    -- the application's notation, as the extractors read it
    ('4', 'date'), ('5', 'timestamp'), ('6', 'interval'), ('5', 'date'), ('1', 'date'), ('13', 'date'),
    ('14', 'date'), ('15', 'timestamp'), ('6', 'interval hour'), ('5', 'timestamp(0)'),
    -- any other type: its input function, with the column's type modifier
    ('7.1', 'integer'), ('7.3', 'integer'), ('1', 'integer'), ('9', 'numeric'), ('9', 'numeric(3,0)'),
    ('8.1', 'boolean'), ('8.2', 'boolean'), ('1', 'varchar(3)'), ('1', 'varchar(2)'), ('1', 'char(5)'),
    ('4', 'int2'), ('2', 'jsonb'),
    -- a domain: converted as its base type, then held to its constraints
    ('7.1', 'positive'), ('7.3', 'positive'), ('10', 'code'), ('1', 'code'), ('4', 'recent'),
    ('6', 'recent'), ('1', 'required'), ('3', 'required'),
    -- an array: the part split one level below its position, an empty
    -- element NULL, an empty or absent part an empty array
    ('7', 'integer[]'), ('8', 'boolean[]'), ('2', 'text[]'), ('2.2', 'text[]'), ('2.2.2', 'text[]'),
    ('0', 'text[]'), ('3', 'text[]'), ('99', 'text[]'), ('2.9', 'text[]'), ('4', 'date[]'), ('12', 'bytea[]'),
    ('11', 'varchar(2)[]'), ('11', 'varchar(1)[]'), ('7', 'positive[]'), ('2.2', 'pair'), ('11', 'pair'),
    ('1', 'integer[]');

SELECT id, pos, type,
       outcome(format('SELECT c.v::text FROM kavrin_to_record($1, %L) AS c(v %s)', pos, type),
               mv('Ada^B1]B2\B2b]^^15000^20813.75^5400^12]]-3^t]no]]^19.90^K1234^A1]B]') || E'\xFE' || '\x41'
               || E'\xFE-9999999\xFE123456789012345678901\xFE1e300') AS value
FROM cases ORDER BY id;

-- A NULL record gives one row of NULLs, so the lateral join keeps its row;
-- an empty record has only empty parts. With no positions, column i takes field i.
SELECT t.id, c.a, c.b, c.list
FROM (VALUES (1, NULL), (2, ''), (3, mv('x^2^y]z'))) AS t(id, rec),
     kavrin_to_record(t.rec) AS c(a text, b integer, list text[], d date)
ORDER BY t.id;
SELECT t.id, c.a, rd(c.fields::text) AS fields, c.list, c.b
FROM (VALUES (1, NULL), (2, ''), (3, mv('x^2^y]z'))) AS t(id, rec),
     kavrin_to_record(t.rec, '1', '0', '3', '2') AS c(a text, fields text[], list text[], b integer)
ORDER BY t.id;
-- Not even a domain that forbids NULL is checked: no record is no value, as
-- in an outer join. An empty part is a NULL value, and is checked.
SELECT * FROM kavrin_to_record(NULL::text) AS c(must required);
SELECT outcome('SELECT c.must FROM kavrin_to_record(''''::text) AS c(must required)') AS empty_record;

-- Positions may change from row to row.
SELECT t.p, rd(c.x) AS x, rd(c.y) AS y
FROM (VALUES (ARRAY['1', '2']), (ARRAY['2', '1']), (ARRAY['2', '1']), (ARRAY['2.2', '0.1'])) AS t(p),
     kavrin_to_record(mv('a^b]c'), VARIADIC t.p) AS c(x text, y text);

-- Positions that are not positions, and the wrong number of them, raise an
-- error that quotes them; a NULL record does not pass over them.
SELECT pos, outcome(format('SELECT count(*) FROM kavrin_to_record(%L::text, %L) AS c(v text)', 'x', pos)) AS got
FROM unnest(ARRAY['', 'x', '1.', '.1', '1..2', '1.2.3.4', '-1', '+1', ' 1', '1 ', '2147483648', '1e3', '1,2']) AS pos;
SELECT outcome('SELECT count(*) FROM kavrin_to_record(NULL::text, ''2.x'') AS c(v text)') AS null_record,
       outcome('SELECT count(*) FROM kavrin_to_record(''x'', ''1'', ''2'') AS c(v text)') AS two_for_one,
       outcome('SELECT count(*) FROM kavrin_to_record(''x'', ''1'') AS c(v text, w text)') AS one_for_two,
       outcome('SELECT count(*) FROM kavrin_to_record(''x'', ''1'', NULL) AS c(v text, w text)') AS null_position,
       outcome('SELECT count(*) FROM kavrin_to_record(''x'', VARIADIC NULL) AS c(v text)') AS null_positions,
       outcome('SELECT count(*) FROM kavrin_to_record(''x'', VARIADIC ''{{1},{2}}'') AS c(v text, w text)')
           AS two_dimensions,
       outcome('SELECT kavrin_to_record(''x'')::text') AS select_list;

-- kavrin_populate_record: a named row type, a table's (whose dropped columns
-- take no position), a domain over a row type, and records whose type comes
-- with the value, also from row to row.
CREATE TYPE person AS (name text, born date, phones text[]);
SELECT * FROM kavrin_populate_record(NULL::person, mv('Ada^-55538^555-0101]555-0102'));
SELECT (kavrin_populate_record(NULL::person, mv('x^Ada^^-55538'), '2', '4', '3')).*;
CREATE TABLE account (id integer, gone text, name varchar(10), opened date);
ALTER TABLE account DROP COLUMN gone;
INSERT INTO account SELECT * FROM kavrin_populate_record(NULL::account, mv('7^Initech^15000'));
INSERT INTO account SELECT (kavrin_populate_record(NULL::account, mv('x^8^^15001'), '2', '1', '4')).*;
SELECT * FROM account ORDER BY id;
-- (The argument NULL::dated meets the check too.)
CREATE DOMAIN dated AS person CHECK (VALUE IS NULL OR (VALUE).born IS NOT NULL);
SELECT kavrin_populate_record(NULL::dated, mv('Ada^-55538')) AS with_date,
       outcome('SELECT kavrin_populate_record(NULL::dated, ''Ada'')::text') AS without;
SELECT r, kavrin_populate_record(r, mv('1^x^2')) AS populated
FROM (VALUES (1, ROW(0)), (2, ROW(0, ''::text)), (3, ROW(0))) AS t(id, r) ORDER BY id;
SELECT * FROM kavrin_populate_record(NULL::record, mv('1^x')) AS r(a integer, b text);
SELECT outcome('SELECT kavrin_populate_record(NULL::record, ''x'')::text') AS record_without_type,
       outcome('SELECT kavrin_populate_record(0, ''x'')::text') AS not_a_row,
       outcome('SELECT kavrin_populate_record(NULL::person, ''x'', ''1'')::text') AS too_few_positions;

-- Stable, parallel safe, not strict.
SELECT p.oid::regprocedure AS function, provolatile, proparallel, proisstrict
FROM pg_proc p WHERE proname IN ('kavrin_to_record', 'kavrin_populate_record') ORDER BY p.oid::regprocedure::text;

RESET search_path;
DROP SCHEMA rows_types CASCADE;
