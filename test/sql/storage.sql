-- The same records give the same results whether stored inline (short and
-- long headers), compressed, or out of line uncompressed.
CREATE TABLE stored (kind text, r text);
CREATE TABLE plain_t (r text);      ALTER TABLE plain_t ALTER COLUMN r SET STORAGE PLAIN;
CREATE TABLE compressed_t (r text); ALTER TABLE compressed_t ALTER COLUMN r SET STORAGE EXTENDED;
CREATE TABLE external_t (r text);   ALTER TABLE external_t ALTER COLUMN r SET STORAGE EXTERNAL;

-- About 6 kB: 60 fields of multivalued, subvalued, repetitive content.
CREATE TABLE source AS
SELECT string_agg(
           format('F%s', i) || E'\xFD' || repeat(md5(i::text), 2) || E'\xFC' || 'sub' || i || E'\xFD' || 'last',
           E'\xFE' ORDER BY i) AS r
FROM generate_series(1, 60) AS i;

-- r || '' makes a fresh value, so each table stores it in its own way.
INSERT INTO plain_t SELECT r || '' FROM source;
INSERT INTO compressed_t SELECT r || '' FROM source;
INSERT INTO external_t SELECT r || '' FROM source;
INSERT INTO plain_t VALUES ('short' || E'\xFE' || 'one');

-- The storage is what each table claims.
SELECT relname, pg_column_compression(r) AS compression, octet_length(r) AS bytes,
       pg_relation_size(reltoastrelid) > 0 AS out_of_line
FROM (SELECT 'plain_t' AS relname, r FROM plain_t WHERE octet_length(r) > 2000
      UNION ALL SELECT 'compressed_t', r FROM compressed_t
      UNION ALL SELECT 'external_t', r FROM external_t) t
JOIN pg_class USING (relname) ORDER BY relname;

CREATE TABLE picks (f int, v int, s int);
INSERT INTO picks VALUES (0, 0, 0), (1, 0, 0), (1, 2, 0), (1, 2, 2), (30, 1, 0), (30, 2, 1),
    (30, 2, 2), (60, 3, 0), (60, 4, 0), (61, 0, 0), (2, 0, 5);

-- Any difference from the plain record shows up as a row.
SELECT p.f, p.v, p.s
FROM picks p, plain_t a, compressed_t b, external_t c
WHERE octet_length(a.r) > 2000
  AND (kavrin_extract_text(a.r, f, v, s) <> kavrin_extract_text(b.r, f, v, s)
       OR kavrin_extract_text(a.r, f, v, s) <> kavrin_extract_text(c.r, f, v, s)
       OR kavrin_extract_bytea(a.r, f, v, s) <> kavrin_extract_bytea(c.r::bytea, f, v, s)
       OR kavrin_extract_text2(a.r, f, v, s) IS DISTINCT FROM kavrin_extract_text2(b.r, f, v, s));

SELECT f, v, s, octet_length(kavrin_extract_text(r, f, v, s)) AS len,
       left(translate(kavrin_extract_text(r, f, v, s), E'\xFE\xFD\xFC', '^]\'), 40) AS starts
FROM picks, external_t ORDER BY f, v, s;

-- The short record has a 1-byte header inline.
SELECT kavrin_extract_text(r, 2) AS short_field_2 FROM plain_t WHERE octet_length(r) < 100;
