-- Text and bytea extractors in a SQL_ASCII database, where text holds the marks.
-- Records are written readably and turned into marks by mv(): ^ field mark,
-- ] value mark, \ subvalue mark; rd() turns them back for display.
CREATE OR REPLACE FUNCTION mv(text) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT translate($1, '^]\', E'\xFE\xFD\xFC') $$;
CREATE OR REPLACE FUNCTION rd(text) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT translate($1, E'\xFE\xFD\xFC', '^]\') $$;

CREATE TABLE selections (f int, v int, s int);
INSERT INTO selections VALUES
    (0, 0, 0), (1, 0, 0), (2, 0, 0), (2, 1, 0), (2, 2, 0), (2, 2, 1), (2, 2, 2),
    (2, 2, 3), (2, 3, 0), (2, 3, 1), (2, 4, 0), (3, 0, 0), (4, 0, 0), (4, 1, 1),
    (4, 0, 2), (5, 0, 0), (0, 0, 1), (0, 2, 0), (2, 0, 2), (-1, 0, 0), (1, -1, 0),
    (1, 0, -1), (2147483647, 0, 0), (-2147483648, -2147483648, -2147483648);

-- The worked record through all three, as text and as bytea records.
SELECT f, v, s,
       rd(kavrin_extract_text(r, f, v, s)) AS text,
       rd(kavrin_extract_text2(r, f, v, s)) AS text2,
       kavrin_extract_text2(r, f, v, s) IS NULL AS text2_null,
       kavrin_extract_bytea(r, f, v, s) AS bytea,
       kavrin_extract_text(b, f, v, s) = kavrin_extract_text(r, f, v, s)
           AND kavrin_extract_text2(b, f, v, s) IS NOT DISTINCT FROM kavrin_extract_text2(r, f, v, s)
           AND kavrin_extract_bytea(b, f, v, s) = kavrin_extract_bytea(r, f, v, s) AS bytea_record_agrees
FROM selections,
     LATERAL (SELECT mv('A^B1]B2\B2b]^^D') AS r) t,
     LATERAL (SELECT convert_to(r, 'SQL_ASCII') AS b) u;

-- A record without marks is its own field 1, value 1 and subvalue 1 (an
-- untyped literal record is read as text).
SELECT kavrin_extract_text('plain', 1, 0, 0) AS f1, kavrin_extract_text('plain', 1, 1, 1) AS f111,
       kavrin_extract_text('plain', 2, 0, 0) = '' AS f2_empty, kavrin_extract_text2('plain', 2, 0, 0) IS NULL AS f2_null,
       kavrin_extract_bytea('plain', 2, 0, 0) AS f2_bytea;

-- Value and subvalue numbers default to 0.
SELECT rd(kavrin_extract_text(mv('A^B1]B2\x'), 2)) AS field,
       rd(kavrin_extract_text(mv('A^B1]B2\x'), 2, 2)) AS value,
       rd(kavrin_extract_text2(mv('A^B1]B2\x'), 2)) AS field2,
       kavrin_extract_bytea(mv('A^B1]B2\x'), 2, 1) AS value_bytea;

-- NULL: a NULL record gives an empty text from kavrin_extract_text and NULL
-- from the others; a NULL number selects nothing.
SELECT kavrin_extract_text(NULL::text, 1, 0, 0) = '' AS text_empty,
       kavrin_extract_text(NULL::bytea, 1, 0, 0) = '' AS text_of_bytea_empty,
       kavrin_extract_text('A', NULL, 0, 0) = '' AS null_field_empty,
       kavrin_extract_text('A', 1, NULL, 0) = '' AS null_value_empty,
       kavrin_extract_text('A', 1, 0, NULL) = '' AS null_subvalue_empty,
       kavrin_extract_text2(NULL::text, 1, 0, 0) IS NULL AS text2_null,
       kavrin_extract_text2('A', NULL, 0, 0) IS NULL AS text2_null_field,
       kavrin_extract_bytea(NULL::bytea, 1, 0, 0) IS NULL AS bytea_null,
       kavrin_extract_bytea(NULL::text, 1, 0, 0) IS NULL AS bytea_of_text_null,
       kavrin_extract_bytea('A'::bytea, 1, NULL, 0) IS NULL AS bytea_null_value;

-- Zero, 0xFB and 0xFF are content; from a bytea record they come out whole.
SELECT kavrin_extract_bytea('\x00fbfffe00ff'::bytea, 1) AS f1,
       kavrin_extract_bytea('\x00fbfffe00ff'::bytea, 2) AS f2;

-- Text made from a bytea record is checked against the database encoding:
-- in SQL_ASCII only a zero byte is invalid in text.
SELECT kavrin_extract_text('\x41fe42fe43'::bytea, 2) AS ok;
SELECT kavrin_extract_text('\x41fe4200fe43'::bytea, 2);
SELECT kavrin_extract_text2('\x00fe42'::bytea, 1);
SELECT kavrin_extract_text2('\x00fe42'::bytea, 2) AS ok;

