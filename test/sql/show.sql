-- Records shown as text that reaches any client (^ ] \ for the marks, ~HH
-- escapes) and read back byte for byte; text records written with bytea.

-- Every byte value, and random records, as bytea and (without the zero byte,
-- which text cannot hold) as text.
CREATE TABLE every_byte AS
SELECT decode(string_agg(lpad(to_hex(b), 2, '0'), '' ORDER BY b), 'hex') AS bytes
FROM generate_series(0, 255) AS b;
SELECT setseed(0.19);
-- A third of the bytes are marks; the text records have no zero byte.
CREATE TABLE random_records AS
SELECT n, decode(string_agg(lpad(to_hex(CASE WHEN random() < 0.3 THEN 252 + (random() * 2)::int
                                             ELSE (random() * 255)::int END), 2, '0'), ''), 'hex') AS bytes,
       convert_from(decode(string_agg(lpad(to_hex(CASE WHEN random() < 0.3 THEN 252 + (random() * 2)::int
                                                        ELSE 1 + (random() * 254)::int END), 2, '0'), ''), 'hex'),
                    'SQL_ASCII') AS t
FROM generate_series(1, 300) AS n, LATERAL generate_series(0, (random() * 40)::int + n * 0) AS i
GROUP BY n;

SELECT kavrin_show(bytes) FROM every_byte;
SELECT kavrin_parse(kavrin_show(bytes)) = bytes AS bytea_round_trip,
       kavrin_parse_text(kavrin_show(t)) = t AS text_round_trip,
       kavrin_show(t) = kavrin_show(substr(bytes, 2)) AS same_shown_form,
       kavrin_show(bytes) ~ '^[ -~]*$' AS printable_ascii
FROM every_byte, LATERAL (SELECT convert_from(substr(bytes, 2), 'SQL_ASCII') AS t) AS x;
SELECT count(*) AS records,
       count(*) FILTER (WHERE kavrin_parse(kavrin_show(bytes)) IS DISTINCT FROM bytes) AS bytea_changed,
       count(*) FILTER (WHERE kavrin_parse_text(kavrin_show(t)) IS DISTINCT FROM t) AS text_changed,
       count(*) FILTER (WHERE kavrin_show(bytes) !~ '^[ -~]*$' OR kavrin_show(t) !~ '^[ -~]*$') AS not_printable
FROM random_records;

-- The worked record, the characters of the marks and the escape as content,
-- control bytes, content bytes beside the marks.
SELECT kavrin_show(E'A\xFEB1\xFDB2\xFCB2b\xFD\xFE\xFED') AS worked,
       kavrin_show('a^b]c\d~e'::text) AS shown_characters,
       kavrin_show(E'tab\there\nnew line') AS controls,
       kavrin_show('\xfbff7f41'::bytea) AS content_bytes,
       kavrin_show(''::text) AS empty;
SELECT kavrin_parse('A^B1]B2\B2b]^^D') AS bytes,
       kavrin_parse('~fe~Fd~fC~41 raw^') AS either_case,
       kavrin_parse_text('Ada~5ELovelace') = 'Ada^Lovelace' AS escaped_caret,
       kavrin_parse_text('A^B') = E'A\xFEB' AS mark;

-- Malformed escapes: the position is a character number of the argument.
SELECT kavrin_parse('~');
SELECT kavrin_parse('ab~4');
SELECT kavrin_parse('~G0');
SELECT kavrin_parse_text('x^y~~41');
-- Text is checked as the extractors check it: SQL_ASCII refuses a zero byte.
SELECT kavrin_parse_text('A~00B');

-- Strict: NULL in, NULL out.
SELECT kavrin_show(NULL::text) IS NULL AS t, kavrin_show(NULL::bytea) IS NULL AS b,
       kavrin_parse(NULL) IS NULL AS p, kavrin_parse_text(NULL) IS NULL AS pt;

-- Text records edited and built with bytea parts, as drivers send bytes; a
-- string literal still takes the text form, a bytea record the bytea form.
SELECT pg_typeof(kavrin_replace(E'A\xFEB'::text, 2, 0, 0, 'x')) AS text_literal,
       pg_typeof(kavrin_replace('\x41fe42'::bytea, 2, 0, 0, 'x')) AS bytea_literal,
       pg_typeof(kavrin_replace('', 0, 0, 0, '')) AS unknown_literals,
       pg_typeof(kavrin_replace(NULL, 1, 0, 0, NULL)) AS nulls,
       pg_typeof(kavrin_insert(E'A\xFEB'::text, 2, 1, 0, 'x')) AS insert_literal,
       pg_typeof(kavrin_record('a', 'b')) AS record_literals;
SELECT kavrin_show(kavrin_replace(E'A\xFEB'::text, 2, 0, 0, '\x31fd32'::bytea)) AS replaced,
       kavrin_show(kavrin_insert(E'A\xFEB'::text, 2, 1, 0, '\x31fc32'::bytea)) AS inserted,
       kavrin_show(kavrin_replace(NULL::text, 3, 0, 0, '\x58'::bytea)) AS from_null,
       kavrin_show(kavrin_replace(E'A\xFEB'::text, 2, 0, 0, NULL::bytea)) AS null_part,
       pg_typeof(kavrin_replace(E'A\xFEB'::text, 2, 0, 0, '\x31'::bytea)) AS type;
SELECT kavrin_show(kavrin_record_text('\x41fe42fd43'::bytea)) AS whole,
       kavrin_show(kavrin_record_text('\x41'::bytea, NULL, '\x42fd43'::bytea)) AS fields,
       kavrin_record_text(VARIADIC '{}'::bytea[]) = '' AS empty,
       kavrin_record_text(VARIADIC NULL::bytea[]) = '' AS null_array,
       pg_typeof(kavrin_record_text('\x41'::bytea)) AS type;
SELECT kavrin_replace(E'A\xFEB'::text, 2, 0, 0, '\x4100'::bytea);
SELECT kavrin_insert('A'::text, 1, 0, 0, '\x00'::bytea);
SELECT kavrin_record_text('\x41'::bytea, '\x00'::bytea);

-- A text record's bytes are kavrin_extract_bytea(rec, 0); the cast to bytea
-- reads backslashes as escapes instead.
SELECT kavrin_extract_bytea(r, 0) AS whole, r::bytea AS cast_changes_it
FROM (VALUES (E'a\\\\b\\101' || E'\xFE')) AS v(r);
SELECT E'a\\b'::text::bytea AS cast_fails;

SELECT p.oid::regprocedure AS function, p.provolatile, p.proisstrict, p.proparallel
FROM pg_proc p
WHERE p.proname IN ('kavrin_show', 'kavrin_parse', 'kavrin_parse_text', 'kavrin_record_text')
   OR (p.proname IN ('kavrin_replace', 'kavrin_insert') AND p.proargtypes[0] = 'text'::regtype
       AND p.proargtypes[4] = 'bytea'::regtype)
ORDER BY p.oid::regprocedure::text;

-- In a UTF8 database valid UTF-8 is shown as it is and every other byte
-- above 0x7F escaped; text read back is checked against UTF-8.
SELECT current_database() AS regression_db \gset
CREATE DATABASE zorovudi_show_utf8 TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C';
\c zorovudi_show_utf8
CREATE EXTENSION zorovudi;
CREATE TABLE every_byte AS
SELECT decode(string_agg(lpad(to_hex(b), 2, '0'), '' ORDER BY b), 'hex') AS bytes
FROM generate_series(0, 255) AS b;
SELECT kavrin_show(bytes) FROM every_byte;
SELECT kavrin_parse(kavrin_show(bytes)) = bytes AS bytea_round_trip FROM every_byte;
-- Every character of U+0001 to U+FFFF but the surrogates, and a few above,
-- in text: shown as itself where it is not ^ ] \ ~ or a control.
CREATE TABLE every_character AS
SELECT string_agg(chr(c), '' ORDER BY c) AS t
FROM generate_series(1, 65535) AS c WHERE c NOT BETWEEN 55296 AND 57343
   OR c IN (65536, 128512, 1114111);
SELECT kavrin_parse_text(kavrin_show(t)) = t AS text_round_trip,
       length(kavrin_show(t)) - length(t) AS added_characters
FROM every_character;
SELECT kavrin_show(convert_to('Zoë ', 'UTF8') || '\xfe'::bytea || '\xc328e282fd'::bytea) AS mixed,
       kavrin_show('Zoë^'::text) AS text_record;
SELECT kavrin_parse('Zoë ~G1');
SELECT kavrin_parse_text('Zoë^Ada');
SELECT kavrin_replace('Zoë'::text, 2, 0, 0, '\x41'::bytea);
SELECT kavrin_record_text(convert_to('Zoë', 'UTF8'), '\x41'::bytea) AS valid_fields_are_not;
SELECT kavrin_record_text(convert_to('Zoë', 'UTF8')) AS one_valid_part;
\c :regression_db
DROP DATABASE zorovudi_show_utf8;
