-- Over generated records, every column of kavrin_to_record equals what the
-- matching extractor gives for the same position, and every array column the
-- rows of kavrin_values, whatever the order of the positions.
CREATE SCHEMA rows_agree;
SET search_path = rows_agree, public;

SELECT setseed(0.25);
-- Short records of any byte, marks dense.
CREATE TABLE generated AS
SELECT id, coalesce((SELECT string_agg(substr('ab' || E'\x01\xFF\xFE\xFD\xFC', 1 + floor(random() * 7)::int, 1), '')
                     FROM generate_series(1, (random() * 60)::int + id * 0)), '') AS r
FROM generate_series(1, 400) AS id;
-- Numbers of up to 5 digits or nothing between marks, for the notations.
CREATE TABLE numeric_records AS
SELECT id, (SELECT string_agg(CASE WHEN random() < 0.2 THEN '' ELSE (random() * 99999)::int::text END
                              || substr(E'\xFE\xFD\xFC', 1 + floor(random() * 3)::int, 1), '')
            FROM generate_series(0, (random() * 12)::int + id * 0)) AS r
FROM generate_series(1, 400) AS id;

-- Positions in no particular order, repeats and zeros among them.
CREATE TABLE positions (i int, pos text, f int, v int, s int);
INSERT INTO positions VALUES
    (1, '3', 3, 0, 0), (2, '1', 1, 0, 0), (3, '2.2', 2, 2, 0), (4, '0', 0, 0, 0), (5, '2', 2, 0, 0),
    (6, '1.1.1', 1, 1, 1), (7, '4.2.2', 4, 2, 2), (8, '0.3', 0, 3, 0), (9, '2.0.2', 2, 0, 2), (10, '5', 5, 0, 0),
    (11, '3.1', 3, 1, 0), (12, '3.2', 3, 2, 0), (13, '3.2.1', 3, 2, 1), (14, '1.3', 1, 3, 0), (15, '9', 9, 0, 0),
    (16, '2.2', 2, 2, 0), (17, '0.0.2', 0, 0, 2), (18, '4', 4, 0, 0);
-- Subvalues only, which hold no marks, for the number notations.
CREATE TABLE subvalue_positions (i int, pos text, f int, v int, s int);
INSERT INTO subvalue_positions VALUES
    (1, '2.1.1', 2, 1, 1), (2, '1.1.1', 1, 1, 1), (3, '0.0.2', 0, 0, 2), (4, '3.2.1', 3, 2, 1), (5, '2.0.2', 2, 0, 2),
    (6, '1.2.1', 1, 2, 1), (7, '4.1.3', 4, 1, 3), (8, '1.1.2', 1, 1, 2), (9, '2.1.1', 2, 1, 1), (10, '5.1.1', 5, 1, 1);

CREATE FUNCTION positions_of(name text) RETURNS SETOF positions LANGUAGE plpgsql AS $$
BEGIN
    RETURN QUERY EXECUTE format('SELECT * FROM %I', name);
END $$;

-- Rows of the lateral join, those with any value, and those whose columns
-- are not, position by position, what `expected` (a format of the record,
-- f, v and s) gives.
CREATE FUNCTION disagreeing(records text, type text, expected text, positions text DEFAULT 'positions') RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    columns text;
    given text;
    wanted text;
    result text;
BEGIN
    SELECT string_agg(format('c%s %s', i, type), ', ' ORDER BY i), string_agg(quote_literal(pos), ', ' ORDER BY i),
           string_agg(format(expected, 'g.r', f, v, s), ', ' ORDER BY i)
    INTO columns, given, wanted FROM positions_of(positions);
    EXECUTE format('SELECT count(*) || '' rows, '' || count(*) FILTER (WHERE NOT c IS NULL) || '' with values, ''
                           || count(*) FILTER (WHERE c IS DISTINCT FROM ROW(%s)) || '' disagreeing''
                    FROM %s g, kavrin_to_record(g.r, %s) AS c(%s)', wanted, records, given, columns) INTO result;
    RETURN result;
END $$;

SELECT 'text' AS type, disagreeing('generated', 'text', 'kavrin_extract_text2(%s, %s, %s, %s)') AS result
UNION ALL
SELECT 'bytea', disagreeing('generated', 'bytea', 'nullif(kavrin_extract_bytea(%s, %s, %s, %s), '''')')
UNION ALL
SELECT 'date', disagreeing('numeric_records', 'date', 'kavrin_extract_date(%s, %s, %s, %s)', 'subvalue_positions')
UNION ALL
SELECT 'interval', disagreeing('numeric_records', 'interval', 'kavrin_extract_time(%s, %s, %s, %s)', 'subvalue_positions')
UNION ALL
SELECT 'timestamp', disagreeing('numeric_records', 'timestamp', 'kavrin_extract_datetime(%s, %s, %s, %s)', 'subvalue_positions')
UNION ALL
SELECT 'integer', disagreeing('numeric_records', 'integer', 'kavrin_extract_text2(%s, %s, %s, %s)::integer',
                         'subvalue_positions');

-- Array columns: the fields of the record at 0, the values of a field, the
-- subvalues of a value, and a subvalue alone; an empty element is NULL.
CREATE TABLE array_positions (i int, pos text, f int, v int, s int);
INSERT INTO array_positions VALUES
    (1, '2', 2, 0, 0), (2, '0', 0, 0, 0), (3, '1', 1, 0, 0), (4, '2.2', 2, 2, 0), (5, '0.2', 0, 2, 0),
    (6, '5', 5, 0, 0), (7, '2.1', 2, 1, 0), (8, '3.1.2', 3, 1, 2);
CREATE TABLE arrays AS
SELECT g.id, g.r, a.i, a.f, a.v, a.s,
       CASE a.i WHEN 1 THEN c.a1 WHEN 2 THEN c.a2 WHEN 3 THEN c.a3 WHEN 4 THEN c.a4
                WHEN 5 THEN c.a5 WHEN 6 THEN c.a6 WHEN 7 THEN c.a7 ELSE c.a8 END AS got
FROM generated g,
     kavrin_to_record(g.r, '2', '0', '1', '2.2', '0.2', '5', '2.1', '3.1.2')
         AS c(a1 text[], a2 text[], a3 text[], a4 text[], a5 text[], a6 text[], a7 text[], a8 text[]),
     array_positions a;

SELECT i, count(*) AS records,
       count(*) FILTER (WHERE got IS DISTINCT FROM CASE
           WHEN s <> 0 THEN CASE WHEN kavrin_extract_text2(r, f, v, s) IS NULL THEN '{}'
                                 ELSE ARRAY[kavrin_extract_text(r, f, v, s)] END
           WHEN f = 0 AND v = 0 THEN (SELECT coalesce(array_agg(kavrin_extract_text2(r, p, 0, 0) ORDER BY p), '{}')
                                      FROM generate_series(1, kavrin_count(r, 0, 0)) AS p)
           ELSE (SELECT coalesce(array_agg(nullif(l.value, '') ORDER BY l.position), '{}')
                 FROM kavrin_values(r, f, v) AS l) END) AS disagreeing,
       count(*) FILTER (WHERE cardinality(got) <> CASE WHEN s <> 0 THEN sign(length(kavrin_extract_text(r, f, v, s)))
                                                       ELSE kavrin_count(r, f, v) END) AS wrong_length
FROM arrays GROUP BY i ORDER BY i;

-- The same rows from bytea records, and from a parallel scan.
SELECT count(*) FILTER (WHERE (b.*)::text IS DISTINCT FROM (t.*)::text) AS bytea_disagreeing
FROM generated g,
     kavrin_to_record(g.r, '3', '1', '2.2', '0.3') AS t(a text, b text, c text, d text[]),
     kavrin_to_record(convert_to(g.r, 'SQL_ASCII'), '3', '1', '2.2', '0.3') AS b(a text, b text, c text, d text[]);
CREATE TABLE many AS SELECT g.id + 400 * k AS id, g.r FROM generated g, generate_series(0, 49) AS k;
ANALYZE many;
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
SET max_parallel_workers_per_gather = 2;
EXPLAIN (COSTS OFF)
SELECT count(*) FROM many m, kavrin_to_record(m.r, '2', '1.1') AS c(a text, b text) WHERE c.a = 'a';
SELECT count(*) = (SELECT count(*) FROM many WHERE kavrin_extract_text2(r, 2) = 'a') AS parallel_agrees
FROM many m, kavrin_to_record(m.r, '2', '1.1') AS c(a text, b text) WHERE c.a = 'a';
RESET ALL;

RESET search_path;
DROP SCHEMA rows_agree CASCADE;
