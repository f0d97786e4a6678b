-- A field's values (or a value's subvalues) as an array, and GIN indexes on it.
CREATE OR REPLACE FUNCTION mv(text) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT translate($1, '^]\', E'\xFE\xFD\xFC') $$;

-- On A^B1]B2\B2b]^^D: empty parts are empty strings, absent parts empty arrays.
SELECT f, v, translate(kavrin_split(mv('A^B1]B2\B2b]^^D'), f, v)::text, E'\xFC', '\') AS split,
       kavrin_split(convert_to(mv('A^B1]B2\B2b]^^D'), 'SQL_ASCII'), f, v) AS split_bytea
FROM (VALUES (1, 0), (2, 0), (2, 2), (2, 3), (2, 4), (3, 0), (4, 0), (5, 0), (0, 0), (0, 2),
             (-1, 0), (2, -1), (2147483647, 0)) AS t(f, v);
SELECT kavrin_split('', 1) AS empty_record, kavrin_split('\x00fd'::bytea, 1) AS zero_byte,
       kavrin_split(NULL::text, 1) IS NULL AS null_record, kavrin_split('a', NULL) IS NULL AS null_field;

-- On split_records records: the same elements, in the same order, as the rows of
-- kavrin_values, for every field and every value, text and bytea alike.
SELECT setseed(0.25);
CREATE TABLE split_records AS
SELECT id, (SELECT coalesce(string_agg(substr('ab' || E'\xFE\xFD\xFC', 1 + floor(random() * 5)::int, 1), ''), '')
            FROM generate_series(1, (random() * 40)::int + id * 0)) AS r
FROM generate_series(1, 300) AS id;

SELECT count(*) AS cases,
       count(*) FILTER (WHERE kavrin_split(r, f, v) <> coalesce(
           (SELECT array_agg(value ORDER BY position) FROM kavrin_values(r, f, v)), '{}')) AS text_differs,
       count(*) FILTER (WHERE kavrin_split(convert_to(r, 'SQL_ASCII'), f, v) <> coalesce(
           (SELECT array_agg(value ORDER BY position) FROM kavrin_values(convert_to(r, 'SQL_ASCII'), f, v)), '{}'))
           AS bytea_differs,
       count(*) FILTER (WHERE cardinality(kavrin_split(r, f, v)) <> kavrin_count(r, f, v)) AS count_differs
FROM split_records, generate_series(1, kavrin_count(r, 0, 0) + 1) AS f, generate_series(0, kavrin_count(r, f) + 1) AS v;

-- A GIN index on a multivalued field answers "holds this value anywhere".
CREATE TABLE split_customer (id int PRIMARY KEY, rec text);
INSERT INTO split_customer
SELECT i, 'Name ' || i || E'\xFE' || (SELECT string_agg('555-' || lpad(((i * 7 + k * 13) % 5000)::text, 4, '0'), E'\xFD')
                                      FROM generate_series(1, 1 + i % 4) AS k)
FROM generate_series(1, 5000) AS i;
CREATE INDEX split_customer_phones ON split_customer USING gin (kavrin_split(rec, 2));
ANALYZE split_customer;

CREATE FUNCTION split_holders(query text) RETURNS TABLE (plan text, agrees boolean) LANGUAGE plpgsql AS $$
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

SELECT * FROM split_holders($$SELECT id FROM split_customer WHERE kavrin_split(rec, 2) @> ARRAY['555-0102']$$);
SELECT * FROM split_holders($$SELECT id FROM split_customer WHERE kavrin_split(rec, 2) && ARRAY['555-0102', '555-4999']$$);

-- After updates the index finds the new values and no longer the old one.
UPDATE split_customer SET rec = rec || E'\xFD' || '555-9999' WHERE id IN (10, 20);
UPDATE split_customer SET rec = kavrin_extract_text(rec, 1) || E'\xFE' || '555-7777' WHERE id = 727;
SELECT * FROM split_holders($$SELECT id FROM split_customer WHERE kavrin_split(rec, 2) @> ARRAY['555-9999']$$);
SELECT * FROM split_holders($$SELECT id FROM split_customer WHERE kavrin_split(rec, 2) && ARRAY['555-7777', '555-0102']$$);
SELECT * FROM split_holders($$SELECT id FROM split_customer WHERE kavrin_split(rec, 2) @> ARRAY['555-0102']$$);

-- bytea records are indexed the same way.
CREATE TABLE split_customer_bytea AS SELECT id, convert_to(rec, 'SQL_ASCII') AS rec FROM split_customer;
CREATE INDEX split_customer_bytea_phones ON split_customer_bytea USING gin (kavrin_split(rec, 2));
ANALYZE split_customer_bytea;
SELECT * FROM split_holders($$SELECT id FROM split_customer_bytea WHERE kavrin_split(rec, 2) @> ARRAY['555-9999'::bytea]$$);

SELECT p.oid::regprocedure AS function, prorettype::regtype, provolatile, proparallel, proisstrict
FROM pg_proc p WHERE proname = 'kavrin_split' ORDER BY p.oid::regprocedure::text;
