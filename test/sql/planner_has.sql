-- kavrin_has: whether some value of a field is a value, as kavrin_split(rec,
-- field) @> ARRAY[value] is, and the GIN index on kavrin_split that serves it.
CREATE OR REPLACE FUNCTION mv(text) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT translate($1, '^]\', E'\xFE\xFD\xFC') $$;

-- On A^B1]B2\B2b]^^D, text and bytea: a value whole with its subvalues, not
-- a subvalue or a piece; an empty value, not an empty or absent field; field
-- 0 as field 1, a negative one as none; NULLs as @> takes them.
SELECT r, f, v, kavrin_has(mv(r), f, mv(v)) AS has, kavrin_split(mv(r), f) @> ARRAY[mv(v)] AS contains,
       kavrin_has(convert_to(mv(r), 'SQL_ASCII'), f, convert_to(mv(v), 'SQL_ASCII')) AS has_bytea
FROM (VALUES ('A^B1]B2\B2b]^^D', 2, 'B1'), ('A^B1]B2\B2b]^^D', 2, 'B2\B2b'), ('A^B1]B2\B2b]^^D', 2, 'B2'),
             ('A^B1]B2\B2b]^^D', 2, 'B'), ('A^B1]B2\B2b]^^D', 2, 'B1]B2'), ('A^B1]B2\B2b]^^D', 2, ''),
             ('A^B1]B2\B2b]^^D', 3, ''), ('A^B1]B2\B2b]^^D', 4, 'D'), ('A^B1]B2\B2b]^^D', 5, ''),
             ('A^B1]B2\B2b]^^D', 0, 'A'), ('A^B1]B2\B2b]^^D', -1, 'A'), ('A^B1]B2\B2b]^^D', 2147483647, ''),
             ('', 1, ''), (']', 1, ''), (NULL, 1, 'A'), ('A', NULL, 'A'), ('A', 1, NULL), (NULL, 1, NULL))
     AS t(r, f, v);

-- On random records of every shape: the same answer as @> for every field,
-- for every value the record holds anywhere and a few it does not, text and
-- bytea alike.
SELECT setseed(0.5);
CREATE TABLE planner_shapes AS
SELECT id, (SELECT coalesce(string_agg(substr('ab' || E'\xFE\xFD\xFC', 1 + floor(random() * 5)::int, 1), ''), '')
            FROM generate_series(1, (random() * 40)::int + id * 0)) AS r
FROM generate_series(1, 300) AS id;
WITH cases AS (
    SELECT s.r, f, v
    FROM planner_shapes s, generate_series(-1, kavrin_count(s.r, 0, 0) + 1) AS f,
         LATERAL (SELECT value FROM generate_series(1, kavrin_count(s.r, 0, 0)) AS g, kavrin_values(s.r, g)
                  UNION SELECT unnest(ARRAY['', 'a', 'ab', E'a\xFCb', E'a\xFDb'])) AS c(v))
SELECT count(*) AS cases,
       count(*) FILTER (WHERE kavrin_has(r, f, v)) AS held,
       count(*) FILTER (WHERE kavrin_has(r, f, v) IS DISTINCT FROM kavrin_split(r, f) @> ARRAY[v]) AS text_differs,
       count(*) FILTER (WHERE kavrin_has(convert_to(r, 'SQL_ASCII'), f, convert_to(v, 'SQL_ASCII'))
                        IS DISTINCT FROM kavrin_split(convert_to(r, 'SQL_ASCII'), f) @> ARRAY[convert_to(v, 'SQL_ASCII')])
           AS bytea_differs
FROM cases;

SELECT p.oid::regprocedure AS function, provolatile, proparallel, proisstrict, prosupport
FROM pg_proc p WHERE proname = 'kavrin_has' ORDER BY 1::text;

-- With a GIN index on kavrin_split(rec, 2), and only that one, the planner
-- finds it for kavrin_has(rec, 2, v): a bitmap scan of the index's own
-- condition, with the answers of a sequential scan.
CREATE TABLE planner_phones (id int, rec text);
INSERT INTO planner_phones
SELECT i, 'Name ' || i || E'\xFE' || (SELECT string_agg('555-' || lpad(((i * 7 + k * 13) % 5000)::text, 4, '0'), E'\xFD')
                                      FROM generate_series(1, 1 + i % 4) AS k)
FROM generate_series(1, 5000) AS i;
CREATE INDEX planner_phones_gin ON planner_phones USING gin (kavrin_split(rec, 2));
ANALYZE planner_phones;

CREATE FUNCTION planner_holders(query text) RETURNS TABLE (plan text, agrees boolean) LANGUAGE plpgsql AS $$
DECLARE
    indexed int[];
    scanned int[];
BEGIN
    FOR plan IN EXECUTE 'EXPLAIN (COSTS OFF) ' || query LOOP
        agrees := NULL;
        RETURN NEXT;
    END LOOP;
    EXECUTE 'SELECT array_agg(id ORDER BY id) FROM (' || query || ') q' INTO indexed;
    SET LOCAL enable_bitmapscan = off;
    SET LOCAL enable_indexscan = off;
    EXECUTE 'SELECT array_agg(id ORDER BY id) FROM (' || query || ') q' INTO scanned;
    RESET enable_bitmapscan;
    RESET enable_indexscan;
    plan := 'rows: ' || coalesce(array_to_string(indexed, ','), '');
    agrees := indexed IS NOT DISTINCT FROM scanned;
    RETURN NEXT;
END $$;

SELECT * FROM planner_holders($$SELECT id FROM planner_phones WHERE kavrin_has(rec, 2, '555-0102')$$);
-- A parameter of a prepared statement, and a value from another table's row.
PREPARE planner_lookup(text) AS SELECT id FROM planner_phones WHERE kavrin_has(rec, 2, $1);
EXPLAIN (COSTS OFF) EXECUTE planner_lookup('555-0102');
SELECT * FROM planner_holders($$SELECT b.id FROM planner_phones a JOIN planner_phones b
    ON kavrin_has(b.rec, 2, kavrin_extract_text(a.rec, 2, 1)) WHERE a.id = 7$$);
-- Through the index the answers are the call's own, NULL value and NOT
-- included: the same as the call on an expression of the record, which no
-- index serves, for each value of an outer query.
SELECT v, (SELECT array_agg(id ORDER BY id) FROM planner_phones WHERE kavrin_has(rec, 2, v))
          IS NOT DISTINCT FROM (SELECT array_agg(id ORDER BY id) FROM planner_phones WHERE kavrin_has(rec || '', 2, v))
          AS same,
       (SELECT count(*) FROM planner_phones WHERE NOT kavrin_has(rec, 2, v))
          = (SELECT count(*) FROM planner_phones WHERE NOT kavrin_has(rec || '', 2, v)) AS same_negated
FROM (VALUES ('555-0102'), ('555-9999'), (''), (NULL)) AS t(v);
-- Another field, or another record column, is no lookup in the index.
EXPLAIN (COSTS OFF) SELECT id FROM planner_phones WHERE kavrin_has(rec, 1, 'Name 7');
EXPLAIN (COSTS OFF) SELECT id FROM planner_phones WHERE kavrin_has(kavrin_extract_text(rec, 2), 1, '555-0102');
-- A value compared under another collation than the index's is not either.
EXPLAIN (COSTS OFF) SELECT id FROM planner_phones WHERE kavrin_has(rec, 2, '555-0102' COLLATE "POSIX");

-- The bytea form finds an index on the bytea records in the same way.
CREATE TABLE planner_phones_bytea AS SELECT id, convert_to(rec, 'SQL_ASCII') AS rec FROM planner_phones;
CREATE INDEX planner_phones_bytea_gin ON planner_phones_bytea USING gin (kavrin_split(rec, 2));
ANALYZE planner_phones_bytea;
SELECT * FROM planner_holders($$SELECT id FROM planner_phones_bytea WHERE kavrin_has(rec, 2, '555-0102'::bytea)$$);

-- An index on another expression than kavrin_split(rec, 2), such as a
-- value's subvalues, is not taken.
DROP INDEX planner_phones_gin;
CREATE INDEX planner_phones_subvalues ON planner_phones USING gin (kavrin_split(rec, 2, 1));
EXPLAIN (COSTS OFF) SELECT id FROM planner_phones WHERE kavrin_has(rec, 2, '555-0102');
DROP INDEX planner_phones_subvalues;

-- A partitioned table with the index made on it.
CREATE TABLE planner_parted (id int, rec text) PARTITION BY RANGE (id);
CREATE TABLE planner_parted_1 PARTITION OF planner_parted FOR VALUES FROM (1) TO (2501);
CREATE TABLE planner_parted_2 PARTITION OF planner_parted FOR VALUES FROM (2501) TO (5001);
INSERT INTO planner_parted SELECT * FROM planner_phones;
CREATE INDEX planner_parted_gin ON planner_parted USING gin (kavrin_split(rec, 2));
ANALYZE planner_parted;
SELECT * FROM planner_holders($$SELECT id FROM planner_parted WHERE kavrin_has(rec, 2, '555-0102')$$);

-- Under a nondeterministic collation the values compare as @> compares
-- them. Text records hold marks only in a single-byte encoding, and such
-- collations need ICU and a UTF8 database: there a text record is one value.
SELECT current_database() AS regression_db \gset
CREATE DATABASE zorovudi_planner_utf8 TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C';
\c zorovudi_planner_utf8
CREATE EXTENSION zorovudi;
CREATE COLLATION planner_ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false);
SELECT r, v, kavrin_has(r COLLATE planner_ci, 1, v) AS has, kavrin_split(r COLLATE planner_ci, 1) @> ARRAY[v] AS contains,
       kavrin_has(r, 1, v) AS has_bytewise
FROM (VALUES ('Zoë', 'ZOË'), ('Zoë', 'zoë'), ('Zoë', 'Zoë'), ('Zoë', 'Zoe'), ('Zoë', 'Zo'), ('', '')) AS t(r, v);
\c :regression_db
DROP DATABASE zorovudi_planner_utf8;
