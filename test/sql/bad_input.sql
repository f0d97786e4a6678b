-- Bad input through SQL: every outcome is a value, NULL or a clear ERROR, and
-- the same backend serves the next query. Helpers live in a schema of their
-- own so that they cannot clash with those of other suites.
CREATE SCHEMA bad_input;
SET search_path = bad_input, public;
SET datestyle = 'ISO, YMD';
SET intervalstyle = 'postgres';
SELECT pg_backend_pid() AS start_pid \gset

-- ^ field mark, ] value mark, \ subvalue mark.
CREATE FUNCTION mv(text) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT translate($1, '^]\', E'\xFE\xFD\xFC') $$;
CREATE FUNCTION rd(text) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT translate($1, E'\xFE\xFD\xFC', '^]\') $$;
-- Control characters and high bytes written out, for display.
CREATE FUNCTION shown(t text) RETURNS text LANGUAGE sql IMMUTABLE AS $$
    SELECT replace(replace(replace(replace(replace(encode(convert_to(t, 'SQL_ASCII'), 'escape'),
        E'\t', '\t'), E'\n', '\n'), E'\r', '\r'), E'\f', '\f'), E'\x0B', '\v') $$;

-- The value of a query as a literal, NULL, or its error.
CREATE FUNCTION outcome(query text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    result text;
BEGIN
    EXECUTE query INTO result;
    RETURN coalesce(quote_literal(result), 'NULL');
EXCEPTION WHEN others THEN
    RETURN 'ERROR ' || SQLSTATE || ': ' || SQLERRM;
END $$;

-- The six extractors under their SQL names; each, like kavrin_count and
-- kavrin_values, takes a text or a bytea record.
CREATE TABLE extractors (fn text, position int);
INSERT INTO extractors VALUES ('kavrin_extract_text', 1), ('kavrin_extract_text2', 2),
    ('kavrin_extract_bytea', 3), ('kavrin_extract_date', 4), ('kavrin_extract_time', 5),
    ('kavrin_extract_datetime', 6);
CREATE TABLE record_types (type text);
INSERT INTO record_types VALUES ('text'), ('bytea');

-- Every number at INT_MIN, -1, 0, 1 and INT_MAX, in every position, for every
-- extractor, on a text and on a bytea record.
CREATE TABLE edge_numbers (n int);
INSERT INTO edge_numbers VALUES (-2147483648), (-1), (0), (1), (2147483647);
CREATE TABLE edge_outcomes AS
SELECT f.n AS f, v.n AS v, s.n AS s, e.fn, t.type,
       outcome(format('SELECT %s(%L::%s, %s, %s, %s)', e.fn, mv('15000\7]43200^x'), t.type, f.n, v.n, s.n)) AS got
FROM edge_numbers f, edge_numbers v, edge_numbers s, extractors e, record_types t;

-- What "nothing selected" looks like for each extractor.
CREATE TABLE nothing (fn text, got text);
INSERT INTO nothing VALUES ('kavrin_extract_text', quote_literal('')), ('kavrin_extract_text2', 'NULL'),
    ('kavrin_extract_bytea', quote_literal('\x')), ('kavrin_extract_date', 'NULL'),
    ('kavrin_extract_time', 'NULL'), ('kavrin_extract_datetime', 'NULL');

-- Only numbers from 0 and 1 select anything, and a bytea record gives what
-- the same text record gives.
SELECT f, v, s,
       max(rd(got)) FILTER (WHERE fn = 'kavrin_extract_text' AND type = 'text') AS text,
       max(rd(got)) FILTER (WHERE fn = 'kavrin_extract_date' AND type = 'text') AS date,
       max(rd(got)) FILTER (WHERE fn = 'kavrin_extract_time' AND type = 'text') AS time,
       max(rd(got)) FILTER (WHERE fn = 'kavrin_extract_datetime' AND type = 'text') AS datetime
FROM edge_outcomes o
WHERE NOT EXISTS (SELECT 1 FROM nothing x WHERE x.fn = o.fn AND x.got = o.got)
GROUP BY f, v, s ORDER BY f, v, s;
SELECT count(*) FILTER (WHERE a.got IS DISTINCT FROM b.got) AS text_and_bytea_records_differ
FROM edge_outcomes a JOIN edge_outcomes b USING (f, v, s, fn)
WHERE a.type = 'text' AND b.type = 'bytea';
-- A negative number or INT_MAX anywhere selects nothing, from every extractor.
SELECT count(DISTINCT (f, v, s)) AS combinations,
       count(DISTINCT (f, v, s)) FILTER (WHERE o.got IS DISTINCT FROM x.got) AS selecting_something
FROM edge_outcomes o JOIN nothing x USING (fn)
WHERE f < 0 OR v < 0 OR s < 0 OR f = 2147483647 OR v = 2147483647 OR s = 2147483647;

-- Counting and listing at the same numbers.
CREATE TABLE list_outcomes AS
SELECT f.n AS f, v.n AS v, t.type,
       outcome(format('SELECT kavrin_count(%L::%s, %s, %s)', mv('15000\7]43200^x'), t.type, f.n, v.n)) AS count,
       outcome(format('SELECT string_agg(position || '':'' || %s, '','' ORDER BY position) FROM kavrin_values(%L::%s, %s, %s)',
                      CASE t.type WHEN 'text' THEN 'value' ELSE 'convert_from(value, ''SQL_ASCII'')' END,
                      mv('15000\7]43200^x'), t.type, f.n, v.n)) AS listed
FROM edge_numbers f, edge_numbers v, record_types t;
SELECT f, v, count, rd(listed) AS listed,
       (SELECT b.count = a.count AND b.listed = a.listed FROM list_outcomes b
        WHERE (b.f, b.v, b.type) = (a.f, a.v, 'bytea')) AS bytea_agrees
FROM list_outcomes a WHERE type = 'text' AND listed <> 'NULL' ORDER BY f, v;
SELECT count(*) AS cases, count(*) FILTER (WHERE count <> quote_literal(0) OR listed <> 'NULL') AS listing_something
FROM list_outcomes WHERE f < 0 OR v < 0 OR f = 2147483647 OR v = 2147483647;

-- NULL in every argument of every function, for either type of record.
SELECT e.fn, t.type,
       outcome(format('SELECT %s(NULL::%s, 1, 1, 1)', e.fn, t.type)) AS null_record,
       outcome(format('SELECT %s(''15000''::%s, NULL, 1, 1)', e.fn, t.type)) AS null_field,
       outcome(format('SELECT %s(''15000''::%s, 1, NULL, 1)', e.fn, t.type)) AS null_value,
       outcome(format('SELECT %s(''15000''::%s, 1, 1, NULL)', e.fn, t.type)) AS null_subvalue,
       outcome(format('SELECT %s(NULL::%s, NULL, NULL, NULL)', e.fn, t.type)) AS all_null
FROM extractors e, record_types t ORDER BY e.position, t.type DESC;
SELECT t.type,
       outcome(format('SELECT kavrin_count(NULL::%s, 1, 1)', t.type)) AS count_null_record,
       outcome(format('SELECT kavrin_count(''a''::%s, NULL, 1)', t.type)) AS count_null_field,
       outcome(format('SELECT kavrin_count(''a''::%s, 1, NULL)', t.type)) AS count_null_value,
       outcome(format('SELECT count(*) FROM kavrin_values(NULL::%s, 1, 1)', t.type)) AS values_null_record,
       outcome(format('SELECT count(*) FROM kavrin_values(''a''::%s, NULL, 1)', t.type)) AS values_null_field,
       outcome(format('SELECT count(*) FROM kavrin_values(''a''::%s, 1, NULL)', t.type)) AS values_null_value
FROM record_types t ORDER BY t.type DESC;
-- An untyped NULL record: text and bytea both fit, and the server prefers text.
SELECT outcome('SELECT kavrin_extract_text(NULL, 1)') AS text, outcome('SELECT kavrin_extract_date(NULL, 1)') AS date;

-- Texts the two readers may trip on, beyond those of the date suite. The date
-- and time extractors read an integer as the server's old reader did; the
-- timestamp extractor reads what the C library's atof reads, hex and all.
SELECT shown(part) AS part,
       shown(outcome(format('SELECT kavrin_extract_date(%L, 2)', E'x\xFE' || part))) AS date,
       shown(outcome(format('SELECT kavrin_extract_time(%L, 2)', E'x\xFE' || part))) AS time,
       shown(outcome(format('SELECT kavrin_extract_datetime(%L, 2)', E'x\xFE' || part))) AS datetime
FROM (VALUES ('-'), ('+'), ('--5'), ('+ 5'), ('- 1'), ('-0'), ('1.'), ('1..2'), ('1,5'), ('1_000'),
             (E'\t12\n'), (E'\x0B12\f.x'), (E'12\r'), (E'12\xA0'), (E'\xB2'), ('0x1A'),
             ('-2147483649'), ('99999999999999999999'), ('-99999999999999999999'),
             ('infinity'), ('-inf'), ('NaN'), ('-nan'), ('0x1p30'), ('0x1p-3'), ('1e-300'),
             ('4.9e-324'), ('1e308'), ('  +11689.9999'), ('11689e0'), ('.11689e5')) AS t(part);

-- Records of random bytes (a fixed seed, so the same every run): every
-- extractor agrees with an independent reading built from the server's own
-- functions. Text parts are split with split_part; the integer readers are
-- compared with the server's integer input of the text before the first ".";
-- the timestamp with the leading number that atof would read.
CREATE FUNCTION model_part(r text, f int, v int, s int) RETURNS text LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE
        WHEN f < 0 OR v < 0 OR s < 0 THEN ''
        WHEN f = 0 AND v = 0 AND s = 0 THEN r
        WHEN v = 0 AND s = 0 THEN split_part(r, E'\xFE', greatest(f, 1))
        WHEN s = 0 THEN split_part(split_part(r, E'\xFE', greatest(f, 1)), E'\xFD', greatest(v, 1))
        ELSE split_part(split_part(split_part(r, E'\xFE', greatest(f, 1)), E'\xFD', greatest(v, 1)), E'\xFC', s)
    END $$;

-- Outcomes are compared as values or SQLSTATEs: the models' messages differ.
CREATE FUNCTION state_of(query text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    result text;
BEGIN
    EXECUTE query INTO result;
    RETURN coalesce(result, 'NULL');
EXCEPTION WHEN others THEN
    RETURN 'ERROR ' || SQLSTATE;
END $$;

CREATE FUNCTION model_converted(fn text, part text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    number text[];
    mantissa numeric;
    magnitude numeric;
    x double precision := 0;
    days double precision;
BEGIN
    IF part = '' THEN
        RETURN 'NULL';
    ELSIF octet_length(part) > 20 THEN
        RETURN 'ERROR 22P02';
    ELSIF fn = 'kavrin_extract_date' THEN
        RETURN state_of(format($q$SELECT date '1967-12-31' + %L::int$q$, split_part(part, '.', 1)));
    ELSIF fn = 'kavrin_extract_time' THEN
        RETURN state_of(format('SELECT make_interval(secs => %L::int)', split_part(part, '.', 1)));
    END IF;
    -- The leading decimal number, its exponent apart: 20 bytes can write
    -- numbers that overflow even numeric.
    number := regexp_match(part, '^[ \t\n\v\f\r]*([+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+))(?:[eE]([+-]?[0-9]+))?');
    mantissa := coalesce(number[1]::numeric, 0);
    IF mantissa <> 0 THEN
        magnitude := log(abs(mantissa)) + coalesce(number[2]::numeric, 0);
        IF magnitude > 308 THEN
            RETURN 'ERROR 22008'; -- atof gives an infinity
        ELSIF magnitude > -300 THEN
            x := (mantissa * 10::numeric ^ coalesce(number[2]::numeric, 0))::double precision;
        END IF;
    END IF;
    days := trunc(x - 11689.0);
    IF abs(days) > 106751991 THEN
        RETURN 'ERROR 22008';
    END IF;
    RETURN state_of(format($q$SELECT timestamp '2000-01-01' + make_interval(days => %s)$q$, days::int));
END $$;

SELECT setseed(0.5);
CREATE TABLE random_records AS
SELECT i, r, convert_to(r, 'SQL_ASCII') AS b,
       -- numbers 0, 1 and 2, mostly 0; negative numbers are tested above
       floor(random() ^ 2 * 3)::int AS f, floor(random() ^ 2 * 3)::int AS v, floor(random() ^ 2 * 3)::int AS s
FROM generate_series(1, 600) AS i,
     LATERAL (SELECT coalesce(string_agg(substr(alphabet, 1 + floor(random() * length(alphabet))::int, 1), ''), '') AS r
              FROM (SELECT E'01234567890123456789.  -+eEz\xFC\xFD\xFE\xFF\x80' AS alphabet) a,
                   generate_series(1, floor(random() * 31)::int + 0 * i)) AS g;

SELECT count(*) AS records, count(DISTINCT r) AS distinct_records, max(octet_length(r)) AS longest,
       count(*) FILTER (WHERE r = '') AS empty
FROM random_records;

CREATE TABLE random_outcomes AS
SELECT i, e.fn, model_part(r, f, v, s) AS part,
       state_of(format('SELECT %s(%L::text, %s, %s, %s)', e.fn, r, f, v, s)) AS from_text,
       state_of(format('SELECT %s(%L::bytea, %s, %s, %s)', e.fn, b, f, v, s)) AS from_bytea
FROM random_records, extractors e;

CREATE TABLE random_expected AS
SELECT i, fn, CASE fn
        WHEN 'kavrin_extract_text' THEN part
        WHEN 'kavrin_extract_text2' THEN coalesce(nullif(part, ''), 'NULL')
        WHEN 'kavrin_extract_bytea' THEN convert_to(part, 'SQL_ASCII')::text
        ELSE model_converted(fn, part) END AS expected
FROM random_outcomes;

-- How the random cases came out, and how many disagree with the model.
SELECT fn, count(*) AS cases,
       count(*) FILTER (WHERE from_text = 'NULL') AS nulls,
       count(*) FILTER (WHERE from_text LIKE 'ERROR%') AS errors,
       string_agg(DISTINCT substr(from_text, 7), ', ') FILTER (WHERE from_text LIKE 'ERROR%') AS states,
       count(*) FILTER (WHERE from_text IS DISTINCT FROM expected) AS disagree_with_model,
       count(*) FILTER (WHERE from_text IS DISTINCT FROM from_bytea) AS text_and_bytea_differ
FROM random_outcomes JOIN random_expected USING (i, fn)
GROUP BY fn ORDER BY fn;
-- Any disagreement, readably (none expected).
SELECT i, fn, rd(r) AS record, f, v, s, rd(from_text) AS got, rd(expected) AS expected
FROM random_outcomes JOIN random_expected USING (i, fn) JOIN random_records USING (i)
WHERE from_text IS DISTINCT FROM expected
ORDER BY i, fn LIMIT 10;

-- Counting and listing on the same records: the count is the model part's
-- marks plus 1 (the record's fields for numbers 0, 0), and element p of the
-- list is what the extractor gives for number p.
SELECT count(*) AS cases,
       count(*) FILTER (WHERE kavrin_count(r, f, v) <> expected_count) AS count_disagrees,
       count(*) FILTER (WHERE listed <> CASE WHEN f = 0 AND v = 0 THEN kavrin_count(r, 1, 0) ELSE expected_count END)
           AS rows_disagree,
       count(*) FILTER (WHERE EXISTS (
           SELECT 1 FROM kavrin_values(r, f, v) x
           WHERE x.value <> CASE WHEN v = 0 THEN kavrin_extract_text(r, f, x.position)
                                 ELSE kavrin_extract_text(r, f, v, x.position) END)) AS values_disagree,
       count(*) FILTER (WHERE kavrin_count(b, f, v) <> kavrin_count(r, f, v)
                        OR (SELECT count(*) FROM kavrin_values(b, f, v)) <> listed) AS bytea_differs
FROM (SELECT r, b, f, v, (SELECT count(*) FROM kavrin_values(r, f, v)) AS listed,
             CASE WHEN part = '' THEN 0
                  ELSE octet_length(part) - octet_length(replace(part, mark, '')) + 1 END AS expected_count
      FROM (SELECT r, b, f, v,
                   CASE WHEN f = 0 AND v = 0 THEN r ELSE model_part(r, CASE WHEN f = 0 THEN 1 ELSE f END, v, 0) END AS part,
                   CASE WHEN f = 0 AND v = 0 THEN E'\xFE' WHEN v = 0 THEN E'\xFD' ELSE E'\xFC' END AS mark
            FROM random_records) m) c;

-- A 100 MB record: 13,107,200 values "15000\7" in field 1, an empty value
-- behind the last mark, and "43200" in field 2.
CREATE FUNCTION big_record() RETURNS text LANGUAGE sql
    AS $$ SELECT repeat(E'15000\xFC7\xFD', 13107200) || E'\xFE43200' $$;
SELECT octet_length(r) AS record_bytes,
       octet_length(kavrin_extract_text(r, 0, 0, 0)) AS whole,
       octet_length(kavrin_extract_bytea(b, 1, 0, 0)) AS field_1,
       kavrin_extract_text(r, 1, 13107200, 2) AS last_subvalue,
       kavrin_extract_text2(b, 1, 13107201, 0) IS NULL AS empty_last_value,
       kavrin_extract_text(r, 1, 13107202, 0) = '' AS past_the_end,
       kavrin_extract_text(r, 2147483647, 2147483647, 2147483647) = '' AS int_max,
       kavrin_extract_bytea(b, -2147483648, 0, 0) AS int_min,
       kavrin_extract_date(r, 1, 6553600, 1) AS middle_date,
       kavrin_extract_time(b, 2) AS time,
       kavrin_extract_datetime(r, 1, 2147483647, 1) IS NULL AS absent_datetime,
       kavrin_count(r, 1) AS values_in_field_1,
       (SELECT string_agg(position || ':' || value, ',') FROM kavrin_values(r, 1, 6553600)) AS listed_middle_value
FROM (SELECT r, convert_to(r, 'SQL_ASCII') AS b FROM (SELECT big_record() AS r OFFSET 0) t OFFSET 0) u;
SELECT kavrin_extract_date(big_record(), 1);
SELECT kavrin_extract_datetime(convert_to(big_record(), 'SQL_ASCII'), 0);

-- Still the same backend, and it still answers.
SELECT pg_backend_pid() = :start_pid AS same_backend, kavrin_extract_text(mv('a^b'), 2) AS works;

RESET search_path;
SET client_min_messages = warning;
DROP SCHEMA bad_input CASCADE;
