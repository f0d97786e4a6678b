-- The load tests' table and its reference: :rows records, each holding its
-- key in field 1, a decimal day number in field 2, seconds in field 3 and 1 to
-- 9 multivalued text fields from field 4 on, every part naming its own place
-- (f5v2s1r17 is field 5, value 2, subvalue 1 of record 17). Every tenth record
-- ends with a 3 kB field, stored out of line, so the extractors detoast it.
-- load_part finds a part with the server's split_part alone, so the
-- extractors are checked against code that shares nothing with them.
-- Usage: psql -v rows=N -f records.sql
\set ON_ERROR_STOP on
SET client_min_messages = warning;
DROP TABLE IF EXISTS load_records;
DROP TABLE IF EXISTS load_mismatches;
DROP FUNCTION IF EXISTS load_part(text, integer, integer, integer);

CREATE TABLE load_records (id integer PRIMARY KEY, rec text NOT NULL);
ALTER TABLE load_records ALTER COLUMN rec SET STORAGE EXTERNAL;

INSERT INTO load_records
SELECT i, concat_ws(E'\xFE', 'K' || i, (i * 37) % 30000 || '.' || i % 100, (i * 13) % 86400, body.fields,
                    CASE WHEN i % 10 = 0 THEN repeat(md5(i::text), 100) END)
FROM generate_series(1, :rows) AS i,
LATERAL (
    SELECT string_agg(field, E'\xFE' ORDER BY f) AS fields
    FROM (SELECT f, string_agg(value, E'\xFD' ORDER BY v) AS field
          FROM (SELECT f, v, string_agg('f' || f || 'v' || v || 's' || s || 'r' || i, E'\xFC' ORDER BY s) AS value
                FROM generate_series(4, 4 + i % 9) AS f,
                     generate_series(1, 1 + (i + f) % 3) AS v,
                     generate_series(1, 1 + (i * f + v) % 3) AS s
                GROUP BY f, v) AS vals
          GROUP BY f) AS flds
) AS body;
VACUUM ANALYZE load_records;

-- Field f, value v, subvalue s as the extractors' rules give it: 0 takes the
-- whole part above, a 0 value above a subvalue counts as 1, a part beyond the
-- record is empty.
CREATE FUNCTION load_part(rec text, f integer, v integer, s integer) RETURNS text
LANGUAGE sql IMMUTABLE STRICT AS $$
    SELECT CASE WHEN v = 0 AND s = 0 THEN fld
                WHEN s = 0 THEN val
                ELSE split_part(val, E'\xFC', s) END
    FROM (SELECT split_part(rec, E'\xFE', f) AS fld) AS a,
         LATERAL (SELECT split_part(fld, E'\xFD', greatest(v, 1)) AS val) AS b
$$;

-- What a load run got wrong: the call's channel or the extraction's place,
-- what was expected and what came back.
CREATE TABLE load_mismatches (what text, client integer, expected text, got text);
