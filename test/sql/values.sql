-- Counting and unnesting the values of a field and the subvalues of a value.
CREATE OR REPLACE FUNCTION mv(text) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT translate($1, '^]\', E'\xFE\xFD\xFC') $$;
CREATE OR REPLACE FUNCTION rd(text) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT translate($1, E'\xFE\xFD\xFC', '^]\') $$;

-- On A^B1]B2\B2b]^^D: what kavrin_count gives and what kavrin_values lists.
SELECT f, v, kavrin_count(mv('A^B1]B2\B2b]^^D'), f, v) AS count,
       (SELECT string_agg(position || ':' || rd(value), ' ' ORDER BY position)
        FROM kavrin_values(mv('A^B1]B2\B2b]^^D'), f, v)) AS listed
FROM (VALUES (0, 0), (1, 0), (2, 0), (2, 1), (2, 2), (2, 3), (2, 4), (3, 0), (4, 0), (4, 1),
             (5, 0), (0, 1), (0, 2), (-1, 0), (2, -1), (2147483647, 0)) AS t(f, v);

-- An empty record has nothing; a record without marks is one of each.
SELECT kavrin_count('', 0, 0) AS empty_fields, kavrin_count('', 1) AS empty_values,
       kavrin_count('plain', 0, 0) AS fields, kavrin_count('plain', 1) AS values,
       kavrin_count('plain', 1, 1) AS subvalues,
       (SELECT count(*) FROM kavrin_values('', 1)) AS empty_rows;

-- bytea records give bytea values; zero bytes are content.
SELECT * FROM kavrin_values('\x41fd00fdfe42'::bytea, 1);
SELECT kavrin_count('\x41fd00fdfe42'::bytea, 1) AS values_of_field_1;

-- NULL in: NULL or no rows.
SELECT kavrin_count(NULL::text, 1) IS NULL AS null_record, kavrin_count('a', NULL) IS NULL AS null_field,
       (SELECT count(*) FROM kavrin_values(NULL::text, 1)) AS rows_for_null,
       (SELECT count(*) FROM kavrin_values('a', 1, NULL)) AS rows_for_null_value;

-- Against the extractors on generated records: every position of every field
-- (and of every value) lists what the extractor takes, in order, and the count
-- is the number of rows.
SELECT setseed(0.5);
CREATE TABLE generated AS
SELECT id, (SELECT string_agg(substr('ab' || E'\xFE\xFD\xFC', 1 + floor(random() * 5)::int, 1), '')
            FROM generate_series(1, (random() * 40)::int + id * 0)) AS r
FROM generate_series(1, 300) AS id;
UPDATE generated SET r = '' WHERE r IS NULL;

CREATE TABLE field_lists AS
SELECT id, r, f, array_agg(v.position ORDER BY ord) AS positions, count(v.position) AS rows,
       count(*) FILTER (WHERE v.position IS NOT NULL AND v.value IS DISTINCT FROM kavrin_extract_text(r, f, v.position, 0)) AS wrong
FROM generated, generate_series(1, greatest(kavrin_count(r, 0, 0), 1)) AS f
LEFT JOIN LATERAL kavrin_values(r, f) WITH ORDINALITY AS v(position, value, ord) ON true
GROUP BY id, r, f;

SELECT count(*) AS fields, sum(rows) AS values,
       count(*) FILTER (WHERE wrong > 0) AS wrong_value,
       count(*) FILTER (WHERE rows <> kavrin_count(r, f)) AS wrong_count,
       count(*) FILTER (WHERE rows > 0 AND positions <> (SELECT array_agg(p) FROM generate_series(1, rows::int) p))
           AS out_of_order,
       count(*) FILTER (WHERE kavrin_extract_text2(r, f, rows::int + 1, 0) IS NOT NULL) AS missed_a_value
FROM field_lists;

SELECT count(*) AS values, sum(rows) AS subvalues,
       count(*) FILTER (WHERE wrong > 0) AS wrong_subvalue,
       count(*) FILTER (WHERE rows <> kavrin_count(r, f, p)) AS wrong_count
FROM (SELECT id, r, f, p, count(s.position) AS rows,
             count(*) FILTER (WHERE s.position IS NOT NULL AND s.value IS DISTINCT FROM kavrin_extract_text(r, f, p, s.position)) AS wrong
      FROM field_lists, generate_series(1, greatest(rows::int, 1)) AS p
      LEFT JOIN LATERAL kavrin_values(r, f, p) AS s ON true
      GROUP BY id, r, f, p) AS value_lists;

-- An invoice's lines as rows: item, quantity and price are subvalues of each
-- value of field 3.
CREATE TABLE invoice (id int, rec text);
INSERT INTO invoice VALUES
    (1, mv('ACME^2026-12-01^disk\2\19.90]tape\10\3.50]cable\1\4.00')),
    (2, mv('Initech^2026-12-02^card\500\0.02'));
SELECT i.id, line.position AS line, kavrin_extract_text(line.value, 1, 1, 1) AS item,
       kavrin_extract_text(line.value, 1, 1, 2)::int AS qty, kavrin_extract_text(line.value, 1, 1, 3)::numeric AS price
FROM invoice i, LATERAL kavrin_values(i.rec, 3) AS line
ORDER BY i.id, line.position;
SELECT i.id, sum(kavrin_extract_text(line.value, 1, 1, 2)::int * kavrin_extract_text(line.value, 1, 1, 3)::numeric) AS total
FROM invoice i, LATERAL kavrin_values(i.rec, 3) AS line GROUP BY i.id ORDER BY i.id;

SELECT p.oid::regprocedure AS function, provolatile, proparallel, proisstrict, proretset
FROM pg_proc p WHERE proname IN ('kavrin_count', 'kavrin_values') ORDER BY p.oid::regprocedure::text;
