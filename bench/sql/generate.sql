-- The benchmark table: :rows records of 1000 to 1900 bytes in 60 fields.
-- Field 1 is the row's key K<id>; fields 2 to 60 come from one of 1000
-- templates, so the rows are built by one join instead of 60 pieces each.
-- Every fifth field (2, 7, ...) holds three values, those of the fields 7, 17,
-- ... also subvalues; field 41 is a day number. Records stay below the size
-- at which the server compresses or moves a value out of line, so every
-- query reads them in place. Usage: psql -v rows=N -f generate.sql
\set ON_ERROR_STOP on
SET client_min_messages = warning;
DROP TABLE IF EXISTS bench_records;
DROP TABLE IF EXISTS bench_templates;

CREATE TEMP TABLE bench_template_fields AS
SELECT t, f,
       CASE
           WHEN f = 41 THEN (9000 + (t * 37) % 12000)::text
           WHEN f % 10 = 7 THEN
               concat_ws(E'\xFD',
                         substr(md5(t || 'a' || f), 1, 8) || E'\xFC' || substr(md5(t || 'b' || f), 1, 6),
                         substr(md5(t || 'c' || f), 1, 10) || E'\xFC' || substr(md5(t || 'd' || f), 1, 4),
                         substr(md5(t || 'e' || f), 1, 7))
           WHEN f % 5 = 2 THEN
               concat_ws(E'\xFD', substr(md5(t || 'a' || f), 1, 9), substr(md5(t || 'b' || f), 1, 12),
                         substr(md5(t || 'c' || f), 1, 5))
           ELSE substr(repeat(md5(t || 'x' || f), 2), 1, 3 + (t * 31 + f * 17) % 14)
       END AS body
FROM generate_series(0, 999) AS t, generate_series(2, 59) AS f;

-- Field 60 pads each template to its length, spread evenly over 1000 to 1899.
CREATE UNLOGGED TABLE bench_templates AS
SELECT t AS id, b.body || E'\xFE' || repeat('z', 1000 + (t * 7919) % 900 - octet_length(b.body) - 1) AS rest
FROM (SELECT t, string_agg(body, E'\xFE' ORDER BY f) AS body
      FROM bench_template_fields GROUP BY t) AS b;

CREATE UNLOGGED TABLE bench_records (id integer NOT NULL, rec text NOT NULL);
INSERT INTO bench_records
SELECT i, 'K' || i || E'\xFE' || tpl.rest
FROM generate_series(1, :rows) AS i
JOIN bench_templates AS tpl ON tpl.id = i % 1000;

VACUUM (FREEZE, ANALYZE) bench_records;
