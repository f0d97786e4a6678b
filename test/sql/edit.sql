-- Changing records: replace, insert and delete a part, build a record from
-- parts, join rows with kavrin_agg, and the day and second numbers. Helpers
-- and tables live in a schema of their own.
CREATE SCHEMA edit_suite;
SET search_path = edit_suite, public;
SET datestyle = 'ISO, YMD';
SET intervalstyle = 'postgres';

-- ^ field mark, ] value mark, \ subvalue mark.
CREATE FUNCTION mv(text) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT translate($1, '^]\', E'\xFE\xFD\xFC') $$;
CREATE FUNCTION rd(text) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT translate($1, E'\xFE\xFD\xFC', '^]\') $$;
CREATE FUNCTION b(text) RETURNS bytea LANGUAGE sql IMMUTABLE
    AS $$ SELECT convert_to(mv($1), 'SQL_ASCII') $$;

-- The value of a query as a literal, NULL, or its error with its SQLSTATE.
CREATE FUNCTION outcome(query text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    result text;
BEGIN
    EXECUTE query INTO result;
    RETURN coalesce(quote_literal(rd(result)), 'NULL');
EXCEPTION WHEN others THEN
    RETURN 'ERROR ' || SQLSTATE || ': ' || SQLERRM;
END $$;

-- An edit by name, on a text and on a bytea record.
CREATE FUNCTION edit(op text, r text, f int, v int, s int, new text) RETURNS text LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE op WHEN 'replace' THEN kavrin_replace(r, f, v, s, new)
                   WHEN 'insert' THEN kavrin_insert(r, f, v, s, new)
                   WHEN 'delete' THEN kavrin_delete(r, f, v, s) END $$;
CREATE FUNCTION edit(op text, r bytea, f int, v int, s int, new bytea) RETURNS bytea LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE op WHEN 'replace' THEN kavrin_replace(r, f, v, s, new)
                   WHEN 'insert' THEN kavrin_insert(r, f, v, s, new)
                   WHEN 'delete' THEN kavrin_delete(r, f, v, s) END $$;

-- The worked cases on R = A^B1]B2\B2b]^^D, each in the text and the bytea form.
CREATE TABLE worked (n serial, op text, r text, f int, v int, s int, expected text);
INSERT INTO worked (op, r, f, v, s, expected) VALUES
    ('replace', 'A^B1]B2\B2b]^^D', 1, 0, 0, 'X^B1]B2\B2b]^^D'),
    ('replace', 'A^B1]B2\B2b]^^D', 2, 2, 2, 'A^B1]B2\X]^^D'),
    ('replace', 'A^B1]B2\B2b]^^D', 3, 2, 0, 'A^B1]B2\B2b]^]X^D'),
    ('replace', 'A^B1]B2\B2b]^^D', 6, 0, 0, 'A^B1]B2\B2b]^^D^^X'),
    ('replace', 'A^B1]B2\B2b]^^D', 4, 1, 3, 'A^B1]B2\B2b]^^D\\X'),
    ('replace', 'A^B1]B2\B2b]^^D', -1, 0, 0, 'A^B1]B2\B2b]^^D^X'),
    ('replace', 'A^B1]B2\B2b]^^D', 2, -1, 0, 'A^B1]B2\B2b]]X^^D'),
    ('replace', 'A^B1]B2\B2b]^^D', 3, -1, 0, 'A^B1]B2\B2b]^X^D'),
    ('replace', '', 2, 0, 0, '^X'),
    ('insert', 'A^B1]B2\B2b]^^D', 2, 0, 0, 'A^X^B1]B2\B2b]^^D'),
    ('insert', 'A^B1]B2\B2b]^^D', 2, 2, 0, 'A^B1]X]B2\B2b]^^D'),
    ('insert', 'A^B1]B2\B2b]^^D', 3, 1, 0, 'A^B1]B2\B2b]^X^D'),
    ('insert', 'A^B1]B2\B2b]^^D', 4, 1, -1, 'A^B1]B2\B2b]^^D\X'),
    ('insert', '', 1, 0, 0, 'X'),
    ('delete', 'A^B1]B2\B2b]^^D', 1, 0, 0, 'B1]B2\B2b]^^D'),
    ('delete', 'A^B1]B2\B2b]^^D', 2, 3, 0, 'A^B1]B2\B2b^^D'),
    ('delete', 'A^B1]B2\B2b]^^D', 2, 2, 1, 'A^B1]B2b]^^D'),
    ('delete', 'A^B1]B2\B2b]^^D', 4, 0, 0, 'A^B1]B2\B2b]^'),
    ('delete', 'A^B1]B2\B2b]^^D', 9, 0, 0, 'A^B1]B2\B2b]^^D'),
    ('delete', 'A', 1, 0, 0, '');
SELECT n, format('%s(%s, %s, %s, %s)', op, CASE WHEN r = 'A^B1]B2\B2b]^^D' THEN 'R' ELSE quote_literal(r) END, f, v, s)
           AS call,
       rd(got) AS result, got = mv(expected) AS as_expected,
       edit(op, b(r), f, v, s, 'X') = convert_to(got, 'SQL_ASCII') AS bytea_agrees
FROM (SELECT *, edit(op, mv(r), f, v, s, 'X') AS got FROM worked) w
ORDER BY n;

-- On generated records, through SQL: at numbers from -1 to one past the
-- parts there are, the extractor reads the new part back after a replace and
-- an insert, at the number a negative one became; a delete after an insert of
-- a field at most one past the last gives the record back; a negative number
-- deletes nothing.
SELECT setseed(0.25);
CREATE TABLE generated AS
SELECT id, coalesce((SELECT string_agg(substr('ab' || E'\xFE\xFD\xFC', 1 + floor(random() * 5)::int, 1), '')
                     FROM generate_series(1, (random() * 24)::int + id * 0)), '') AS r
FROM generate_series(1, 200) AS id;
CREATE TABLE positions AS
SELECT id, r, f, v, s,
       CASE WHEN f < 0 THEN greatest(kavrin_count(r, 0, 0), 0) + 1 ELSE greatest(f, 1) END AS at_f
FROM generated, generate_series(-1, 3) AS f, generate_series(-1, 3) AS v, generate_series(0, 2) AS s
WHERE f <= kavrin_count(r, 0, 0) + 1;
SELECT count(*) AS cases,
       count(*) FILTER (WHERE kavrin_extract_text(kavrin_replace(r, f, v, s, 'new'), at_f, at_v, s) <> 'new')
           AS replace_not_read_back,
       count(*) FILTER (WHERE kavrin_extract_text(kavrin_insert(r, f, v, s, 'new'), at_f, at_v, s) <> 'new')
           AS insert_not_read_back,
       count(*) FILTER (WHERE kavrin_delete(kavrin_insert(r, at_f, 0, 0, 'new'), at_f, 0, 0) <> r
                        AND v = 0 AND s = 0 AND at_f <= greatest(kavrin_count(r, 0, 0), 1) + 1) AS insert_not_undone,
       count(*) FILTER (WHERE kavrin_delete(r, f, v, s) <> r AND (f < 0 OR v < 0)) AS negative_deleted
FROM (SELECT *, CASE WHEN v < 0 THEN kavrin_count(r, at_f, 0) + 1 WHEN v = 0 AND s > 0 THEN 1 ELSE v END AS at_v
      FROM positions) p;

-- A new part with marks of lower levels: a whole field of values, a value of
-- subvalues. Zero bytes and 0xFF are content in the bytea form.
SELECT rd(kavrin_replace(mv('A^B^C'), 2, 0, 0, mv('b1]b2\b2b'))) AS field_of_values,
       kavrin_count(kavrin_replace(mv('A^B^C'), 2, 0, 0, mv('b1]b2\b2b')), 2) AS values_in_field_2,
       rd(kavrin_insert(mv('A^B^C'), 3, 1, 0, mv('c1\c2'))) AS value_of_subvalues,
       kavrin_replace('\x41fe42'::bytea, 2, 2, 0, '\x00ff'::bytea) AS bytea_value,
       kavrin_delete('\x00fd00fe00'::bytea, 1, 1, 0) AS bytea_deleted;

-- NULL: a NULL record is an empty record and a NULL new part an empty part;
-- a NULL number is an error, SQLSTATE 22004, whatever else is NULL.
SELECT rd(kavrin_replace(NULL::text, 2, 0, 0, 'X')) AS replace_null_record,
       rd(kavrin_insert(NULL::text, 1, 0, 0, 'X')) AS insert_null_record,
       kavrin_delete(NULL::text, 1, 0, 0) = '' AS delete_null_record,
       rd(kavrin_replace(mv('A^B'), 2, 0, 0, NULL)) AS replace_null_new,
       rd(kavrin_insert(mv('A^B'), 2, 0, 0, NULL)) AS insert_null_new,
       kavrin_replace(NULL::bytea, 2, 0, 0, NULL) AS bytea_both_null,
       kavrin_delete(NULL::bytea, 1, 0, 0) AS bytea_delete_null;
SELECT call, outcome(format(call, 'NULL', '0', '0')) AS null_field,
       outcome(format(call, '1', 'NULL', '0')) AS null_value,
       outcome(format(call, '1', '0', 'NULL')) AS null_subvalue
FROM (VALUES ('SELECT kavrin_replace(''a''::text, %s, %s, %s, ''X'')'),
             ('SELECT kavrin_insert(NULL::bytea, %s, %s, %s, NULL)'),
             ('SELECT kavrin_delete(''a''::text, %s, %s, %s)')) AS t(call);

-- Numbers at the edges: INT_MIN is one past the last part; INT_MAX asks for
-- more marks than a value can hold, and says so; a delete there finds nothing.
SELECT outcome(format('SELECT kavrin_%s(%L::text, %s, %s, %s%s)', op, mv('A^B1]B2'), f, v, s,
                      CASE WHEN op = 'delete' THEN '' ELSE ', ''X''' END)) AS outcome, op, f, v, s
FROM (VALUES ('replace'), ('insert'), ('delete')) AS o(op),
     (VALUES (-2147483648, 0, 0), (2, -2147483648, -2147483648), (2147483647, 0, 0), (1, 1, 2147483647),
             (2147483647, 2147483647, 2147483647)) AS n(f, v, s)
ORDER BY op, f, v, s;

-- A 10 MB record: the last subvalue replaced, a field inserted before all.
CREATE FUNCTION big_record() RETURNS text LANGUAGE sql
    AS $$ SELECT repeat(E'15000\xFC7\xFD', 1310720) || E'\xFE43200' $$;
SELECT octet_length(replaced) AS replaced_bytes, kavrin_extract_text(replaced, 1, 1310720, 2) AS last_subvalue,
       kavrin_extract_text(replaced, 2) AS field_2,
       octet_length(inserted) AS inserted_bytes, kavrin_extract_text(inserted, 3) AS field_3_after_insert
FROM (SELECT kavrin_replace(r, 1, 1310720, 2, '8') AS replaced, kavrin_insert(r, 1, 0, 0, 'new') AS inserted
      FROM (SELECT big_record() AS r OFFSET 0) t OFFSET 0) u;

-- kavrin_record: the parts joined with field marks, a NULL part an empty
-- field; nested arrays are read in their storage order.
SELECT rd(kavrin_record('A', NULL, mv('C1]C2'))) AS three_fields,
       rd(kavrin_record('only')) AS one_field,
       kavrin_record(VARIADIC '{}'::text[]) = '' AS no_parts,
       kavrin_record(VARIADIC NULL::text[]) = '' AS null_array,
       rd(kavrin_record(VARIADIC ARRAY[['a', 'b'], ['c', NULL]])) AS nested,
       kavrin_record('\x00'::bytea, NULL, '\xff'::bytea) AS bytea_parts;
-- A record rebuilt from its fields is the record.
SELECT count(*) AS records,
       count(*) FILTER (WHERE kavrin_record(VARIADIC (SELECT array_agg(kavrin_extract_text(r, f) ORDER BY f)
                                                      FROM generate_series(1, kavrin_count(r, 0, 0)) AS f)) <> r)
           AS not_rebuilt
FROM generated;

-- Relational values made into records by kavrin_record (and kavrin_agg,
-- kavrin_date_number) come back column by column from kavrin_to_record.
CREATE TABLE person_row (id int, name text, phones text[], born date, visits int);
INSERT INTO person_row VALUES (1, 'Ada', '{555-0101,555-0102}', '1815-12-10', 3),
                              (2, 'Alan', '{555-0199}', NULL, NULL), (3, NULL, '{}', '1906-12-09', 0);
SELECT p.id, r.*, (r.name, r.phones, r.born, r.visits) IS NOT DISTINCT FROM (p.name, p.phones, p.born, p.visits)
           AS round_trip
FROM person_row p,
     kavrin_to_record(kavrin_record(p.name,
                                    (SELECT kavrin_agg(phone ORDER BY n) FROM unnest(p.phones) WITH ORDINALITY AS u(phone, n)),
                                    kavrin_date_number(p.born)::text, p.visits::text),
                      '1', '2', '3', '4') AS r(name text, phones text[], born date, visits integer)
ORDER BY p.id;

-- kavrin_agg: the parts in the aggregate's order, joined with the mark of the
-- level (values when none is given), a NULL part as an empty part, NULL for
-- no rows. Each row's part follows the mark of its own level.
CREATE TABLE parts (n int, part text, level int);
INSERT INTO parts VALUES (1, 'a', 1), (2, NULL, 2), (3, 'c', 3), (4, 'd', 2);
SELECT rd(kavrin_agg(part ORDER BY n)) AS values, rd(kavrin_agg(part, 1 ORDER BY n)) AS fields,
       rd(kavrin_agg(part, 3 ORDER BY n DESC)) AS subvalues_reversed,
       rd(kavrin_agg(part, level ORDER BY n)) AS each_its_level,
       kavrin_agg(convert_to(part, 'SQL_ASCII'), 1 ORDER BY n) AS bytea_fields
FROM parts;
SELECT kavrin_agg(part) IS NULL AS no_rows, kavrin_agg(convert_to(part, 'SQL_ASCII'), 1) IS NULL AS no_rows_bytea
FROM parts WHERE false;
SELECT kavrin_agg(part) = '' AS one_null_row_is_an_empty_part FROM parts WHERE n = 2;
SELECT outcome(format('SELECT kavrin_agg(part, %s) FROM edit_suite.parts', level)) AS outcome
FROM (VALUES ('0'), ('4'), ('-1'), ('NULL')) AS l(level);
-- As a window function the final step leaves the state as it was.
SELECT n, rd(kavrin_agg(part, 1) OVER (ORDER BY n)) AS so_far FROM parts ORDER BY n;

-- Over the rows of kavrin_values, kavrin_agg gives the field back, and over
-- the subvalues of a value the value; an empty field has no rows, so NULL.
SELECT count(*) AS fields,
       count(*) FILTER (WHERE coalesce((SELECT kavrin_agg(value ORDER BY position) FROM kavrin_values(r, f)), '')
                              <> kavrin_extract_text(r, f)) AS field_not_given_back,
       count(*) FILTER (WHERE coalesce((SELECT kavrin_agg(value, 3 ORDER BY position) FROM kavrin_values(r, f, 1)), '')
                              <> kavrin_extract_text(r, f, 1)) AS value_not_given_back,
       count(*) FILTER (WHERE coalesce((SELECT kavrin_agg(value ORDER BY position)
                                        FROM kavrin_values(convert_to(r, 'SQL_ASCII'), f)), '')
                              <> kavrin_extract_bytea(r, f)) AS bytea_not_given_back,
       count(*) FILTER (WHERE kavrin_extract_text(r, f) = '') AS empty_fields
FROM generated, generate_series(1, greatest(kavrin_count(r, 0, 0), 1)) AS f;

-- In parallel: the partial states of the workers are joined into one list
-- holding every row's part once; with ORDER BY the server does not split it.
CREATE TABLE many AS SELECT i, 'v' || i AS part, i % 7 AS g FROM generate_series(1, 50000) AS i;
ANALYZE many;
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
SET max_parallel_workers_per_gather = 2;
EXPLAIN (COSTS OFF) SELECT kavrin_agg(part) FROM many;
SELECT kavrin_count(list, 1) AS parts,
       (SELECT array_agg(value ORDER BY value) FROM kavrin_values(list, 1))
           = (SELECT array_agg(part ORDER BY part) FROM many) AS each_part_once
FROM (SELECT kavrin_agg(part) AS list FROM many) a;
EXPLAIN (COSTS OFF) SELECT g, kavrin_agg(part, 1) FROM many GROUP BY g;
SELECT count(*) AS groups,
       count(*) FILTER (WHERE kavrin_count(list, 0, 0) <> (SELECT count(*) FROM many m WHERE m.g = a.g)) AS wrong_size
FROM (SELECT g, kavrin_agg(part, 1) AS list FROM many GROUP BY g) a;
-- The ordered one stays whole above the workers, with no partial states (from
-- 16 the planner sorts in the workers below it, so the plan's shape differs).
CREATE FUNCTION plan_lines(query text) RETURNS SETOF text LANGUAGE plpgsql AS $$
BEGIN
    RETURN QUERY EXECUTE 'EXPLAIN (COSTS OFF) ' || query;
END $$;
SELECT count(*) FILTER (WHERE line ~ '^ *Aggregate$') AS whole_aggregates,
       count(*) FILTER (WHERE line ~ 'Partial|Finalize') AS split_aggregates,
       count(*) FILTER (WHERE line ~ 'Gather') AS gathers
FROM plan_lines('SELECT kavrin_agg(part ORDER BY i) FROM many') AS line;
SELECT kavrin_agg(part ORDER BY i) = (SELECT string_agg(part, E'\xFD' ORDER BY i) FROM many) AS ordered_as_asked
FROM many;
RESET parallel_setup_cost;
RESET parallel_tuple_cost;
RESET min_parallel_table_scan_size;
RESET max_parallel_workers_per_gather;

-- Day numbers and second numbers: what the date and time extractors read back.
SELECT d, kavrin_date_number(d) AS day_number, kavrin_extract_date(kavrin_date_number(d)::text, 1) = d AS read_back
FROM (VALUES (date '1967-12-31'), ('1967-12-30'), ('2009-01-24'), ('2000-02-29'), ('4713-11-24 BC'),
             ('5874897-12-31')) AS t(d);
SELECT count(*) AS days, count(*) FILTER (WHERE kavrin_extract_date(kavrin_date_number(d)::text, 1) <> d) AS wrong,
       count(*) FILTER (WHERE kavrin_date_number(d) <> d - date '1967-12-31') AS not_days_from_day_0
FROM (SELECT date '1900-01-01' + (random() * 100000)::int AS d FROM generate_series(1, 1000)) t;
SELECT outcome('SELECT kavrin_date_number(''infinity'')') AS infinity,
       outcome('SELECT kavrin_date_number(''-infinity'')') AS minus_infinity,
       kavrin_date_number(NULL) IS NULL AS null_date;

-- Whole seconds, truncated toward zero, a day 86,400 s and a month 30 days as
-- the server compares intervals; extract(epoch) counts the same below a year
-- but a year as 365.25 days.
SELECT i, outcome(format('SELECT kavrin_time_number(%L)', i)) AS seconds,
       trunc(extract(epoch FROM i)) AS epoch_truncated,
       outcome(format('SELECT kavrin_extract_time(kavrin_time_number(%L)::text, 1)', i)) AS read_back
FROM (VALUES (interval '01:30'), ('1.9 s'), ('-1.9 s'), ('1 day -0.5 s'), ('-1 day 0.5 s'), ('1 mon'),
             ('11 mons 29 days'), ('1 year'), ('-1 year -1 mon'), ('69 years'), ('70 years'), ('24855 days'),
             ('596523:14:07'), ('596523:14:08'), ('-596523:14:08'), ('-596523:14:09'),
             ('178000000 years')) AS t(i);
-- Under a year, as extract(epoch) counts; in whole seconds, read back as given.
SELECT count(*) AS intervals,
       count(*) FILTER (WHERE kavrin_time_number(i) <> trunc(extract(epoch FROM i))) AS not_as_epoch,
       count(*) FILTER (WHERE kavrin_extract_time(kavrin_time_number(whole)::text, 1) <> whole) AS not_read_back
FROM (SELECT make_interval(months => m, days => d, secs => x) AS i,
             make_interval(months => m, days => d, secs => trunc(x)) AS whole
      FROM (SELECT (random() * 22 - 11)::int AS m, (random() * 60 - 30)::int AS d, random() * 200000 - 100000 AS x
            FROM generate_series(1, 1000)) r) t;
SELECT kavrin_time_number(NULL) IS NULL AS null_interval;

-- A data fix and a migration through UPDATE: a value replaced, a value moved
-- from field 2 to the end of field 4. A NULL record becomes a record.
CREATE TABLE customer (id int, rec text);
INSERT INTO customer VALUES (1, mv('K1^Ann]Bea^x^5551]5552')), (2, mv('K2^Cy^^')), (3, NULL);
UPDATE customer SET rec = kavrin_replace(rec, 3, 2, 0, 'fixed') WHERE id <> 2;
UPDATE customer SET rec = kavrin_delete(kavrin_replace(rec, 4, -1, 0, kavrin_extract_text(rec, 2, 1)), 2, 1, 0)
WHERE id = 2;
SELECT id, rd(rec) AS rec, kavrin_extract_text(rec, 3, 2) AS field_3_value_2, rd(kavrin_extract_text(rec, 4)) AS field_4
FROM customer ORDER BY id;

-- Records built from relational rows: fields from columns, a multivalued
-- field from a child table, a date as its day number.
CREATE TABLE person (id int, name text, born date);
CREATE TABLE phone (person_id int, n int, phone text);
INSERT INTO person VALUES (1, 'Ann', '1970-03-01'), (2, 'Bo', NULL);
INSERT INTO phone VALUES (1, 2, '555-2'), (1, 1, '555-1');
SELECT p.id, rd(kavrin_record(p.name, kavrin_date_number(p.born)::text,
                              (SELECT kavrin_agg(phone ORDER BY n) FROM phone WHERE person_id = p.id))) AS rec
FROM person p ORDER BY p.id;

SELECT p.oid::regprocedure AS function, provolatile, proparallel, proisstrict, prokind
FROM pg_proc p
WHERE proname IN ('kavrin_replace', 'kavrin_insert', 'kavrin_delete', 'kavrin_record', 'kavrin_agg',
                  'kavrin_date_number', 'kavrin_time_number')
ORDER BY p.oid::regprocedure::text;
SELECT aggfnoid::regprocedure AS aggregate, aggfinalfn, aggcombinefn, aggserialfn, aggdeserialfn
FROM pg_aggregate JOIN pg_proc p ON p.oid = aggfnoid
WHERE proname = 'kavrin_agg' ORDER BY aggfnoid::regprocedure::text;

-- In a UTF8 database text holds no marks: a text edit that would write one,
-- or join parts with one, is refused with the server's encoding error; text
-- that stays valid is fine, and the bytea forms hold anything.
SELECT current_database() AS regression_db \gset
CREATE DATABASE zorovudi_edit_utf8 TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C';
\c zorovudi_edit_utf8
CREATE EXTENSION zorovudi;
SELECT kavrin_replace('Zoë', 1, 0, 0, 'Zoé') AS whole_field, kavrin_delete('Zoë', 1, 1, 1) = '' AS only_part_deleted;
SELECT kavrin_replace('Zoë', 2, 0, 0, 'x');
SELECT kavrin_insert('Zoë', 1, 0, 0, 'x');
SELECT kavrin_record('a', 'b');
SELECT kavrin_agg(x) FROM (VALUES ('a'), ('b')) AS t(x);
SELECT kavrin_agg(x) AS one_row, kavrin_record('a') AS one_part FROM (VALUES ('é')) AS t(x);
SELECT kavrin_replace(convert_to('Zoë', 'UTF8'), 2, 0, 0, convert_to('é', 'UTF8')) AS bytea_edit,
       kavrin_agg(convert_to(x, 'UTF8')) AS bytea_agg FROM (VALUES ('a'), ('b')) AS t(x);
\c :regression_db
DROP DATABASE zorovudi_edit_utf8;

RESET search_path;
SET client_min_messages = warning;
DROP SCHEMA edit_suite CASCADE;
