-- Views that take writes, made by kavrin_create_view: what they read, what
-- UPDATE, INSERT and DELETE write through them, what they refuse, and the
-- names and types their statements quote.
CREATE SCHEMA views;
SET search_path = views, public;
SET datestyle = 'ISO, YMD';
SET intervalstyle = 'postgres';
\pset null '(null)'

-- Fields: 1 name, 2 phones (values), 3 invoice lines (item\qty\price),
-- 4 birth date (day number), 5 last login (decimal days), 6 call time
-- (seconds), 7 a flag, 8 bytes. Line 2's quantity is stored as 007.
CREATE TABLE customer (id serial PRIMARY KEY, note text DEFAULT 'new', rec text);
INSERT INTO customer (note, rec) VALUES
 ('first', concat_ws(E'\xFE', 'Ada Lovelace', '555-0101' || E'\xFD' || '555-0102',
        'disk' || E'\xFC' || '2' || E'\xFC' || '19.90' || E'\xFD' || 'tape' || E'\xFC' || '007' || E'\xFC' || '3.50',
        '-55538', '20813.75', '5400', '1', 'A' || E'\xFB' || 'B')),
 ('second', concat_ws(E'\xFE', 'Alan Turing', '555-0199', 'card' || E'\xFC' || '500' || E'\xFC' || '0.02',
        '-20279', '20810.1', '95')),
 ('third', 'Grace Hopper');

SELECT kavrin_create_view('customer_flat', 'customer', 'rec',
       'name text 1', 'phone1 text 2.1', 'phones text[] 2', 'qty integer 3.2.2', 'price numeric(10,2) 3.2.3',
       'born date 4', 'last_login timestamp 5', 'secs interval 6', 'flag boolean 7', 'bytes bytea 8',
       'line2 text[] 3.2', 'item2 text[] 3.2.1');

-- Reading: the table's columns less the record, then the defined columns.
SELECT * FROM customer_flat ORDER BY id;

-- The defined columns read as kavrin_to_record reads the same positions
-- and types, on records of every shape: empty, absent and present parts,
-- and a NULL record. The extractors of the text, date, interval and
-- timestamp columns agree with it; kavrin_extract_text, which gives '' for
-- an empty part, would not.
CREATE TABLE shapes (id serial PRIMARY KEY, rec text);
INSERT INTO shapes (rec)
SELECT concat_ws(E'\xFE', CASE WHEN i % 3 = 0 THEN '' ELSE 'N' || i END,
                 CASE WHEN i % 4 = 0 THEN '' WHEN i % 4 = 1 THEN 'p' || i ELSE E'\xFDq' || i END,
                 CASE WHEN i % 5 = 0 THEN '' ELSE 'x' || E'\xFC' || i || E'\xFC' || '1.5' END,
                 CASE WHEN i % 6 = 0 THEN '' ELSE (i * 7)::text END)
FROM generate_series(1, 60) AS i;
INSERT INTO shapes (rec) VALUES (NULL), (''), ('only');
SELECT kavrin_create_view('shapes_flat', 'shapes', 'rec', 'name text 1', 'phone1 text 2.1', 'phone2 text 2.2',
                          'whole2 text 2', 'item text 3.1.1', 'born date 4', 'secs interval 4', 'at timestamp 4');
SELECT count(*) AS records,
       count(*) FILTER (WHERE (f.name, f.phone1, f.phone2, f.whole2, f.item, f.born, f.secs, f.at)
                              IS DISTINCT FROM (r.name, r.phone1, r.phone2, r.whole2, r.item, r.born, r.secs, r.at))
           AS disagreeing,
       count(*) FILTER (WHERE kavrin_extract_text(s.rec, 2, 1) IS DISTINCT FROM r.phone1) AS text_would_disagree
FROM shapes s
JOIN shapes_flat f USING (id),
     kavrin_to_record(s.rec, '1', '2.1', '2.2', '2', '3.1.1', '4', '4', '4')
         AS r(name text, phone1 text, phone2 text, whole2 text, item text, born date, secs interval, at timestamp);

-- A WHERE on a text or date column of the view uses the expression index on
-- the same extractor at the same position (the table is small, so scans are
-- put off to show the plan).
CREATE INDEX customer_name ON customer (kavrin_extract_text2(rec, 1));
CREATE INDEX customer_born ON customer (kavrin_extract_date(rec, 4));
SET enable_seqscan = off;
EXPLAIN (COSTS OFF) SELECT id, name FROM customer_flat WHERE name = 'Alan Turing';
EXPLAIN (COSTS OFF) SELECT id FROM customer_flat WHERE born < '1900-01-01';
SELECT id, name, born FROM customer_flat WHERE name = 'Alan Turing';
RESET enable_seqscan;

-- Writing a column, case by case, in a transaction that is rolled back:
-- the record as kavrin_show shows it afterwards, or the error. Every other
-- byte stays: line 2's quantity reads 7 but stays 007 until it is set.
CREATE FUNCTION written(setting text, target integer DEFAULT 1) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    shown text;
BEGIN
    EXECUTE 'UPDATE customer_flat SET ' || setting || ' WHERE id = $1' USING target;
    SELECT kavrin_show(rec) INTO shown FROM customer WHERE id = target;
    RAISE EXCEPTION USING ERRCODE = 'ZV001', MESSAGE = coalesce(shown, '(null)');
EXCEPTION
    WHEN SQLSTATE 'ZV001' THEN
        RETURN SQLERRM;
    WHEN others THEN
        RETURN 'ERROR ' || SQLSTATE || ': ' || SQLERRM;
END $$;
SELECT kavrin_show(rec) AS before FROM customer WHERE id = 1;
CREATE TABLE digest AS SELECT md5(string_agg(id || ':' || coalesce(rec, '-'), ',' ORDER BY id)) AS before FROM customer;
SELECT setting, written(setting)
FROM (VALUES ('name = ''Ada King'''),                       -- text
             ('phone1 = ''555-0142'''),                     -- a value
             ('phone1 = E''555\xFC0142'''),                 -- subvalue marks make subvalues of a value
             ('phones = ''{555-1,NULL,555-3}'''),           -- an array at a field: values, NULL as empty
             ('phones = ''{}'''),                           -- the empty array: an empty field
             ('phones = NULL'),
             ('qty = 7'),                                   -- equal to what it reads: not written
             ('qty = 8'),                                   -- integer by its output function
             ('price = 7.5'),                               -- numeric(10,2): 7.50
             ('born = ''2009-01-24'''),                     -- the day number
             ('born = NULL'),                               -- an empty part
             ('last_login = ''2024-12-25'''),               -- midnight: its day number
             ('secs = ''1 day 01:00'''),                    -- whole seconds
             ('secs = ''1.9 seconds'''),                    -- truncated toward zero
             ('flag = false'),                              -- 0
             ('bytes = ''\x41fffb''::bytea'),               -- content bytes as they are
             ('line2 = ''{pen,3,1.20}'''),                  -- an array at a value: subvalues
             ('item2 = ''{ink}'''),                         -- an array at a subvalue: one element
             ('item2 = ''{}'''),
             ('name = ''Ada'', born = ''1815-12-10'', note = ''both''')) AS c(setting);

-- Writes past the end create the marks the part lacks; a NULL or empty part
-- where the record has none adds nothing.
SELECT setting, written(setting, 3)
FROM (VALUES ('secs = ''00:01:00'''), ('qty = 3'), ('born = NULL'), ('phones = ''{}'''), ('phone1 = ''''')) AS c(setting);

-- What is refused, with the column named, and nothing changed.
SELECT setting, written(setting)
FROM (VALUES ('name = E''Ada\xFEKing'''),                   -- a field mark in a field
             ('phone1 = E''555\xFD0142'''),                 -- a value mark in a value
             ('item2 = ARRAY[E''ink\xFCblue'']'),           -- any mark in a subvalue
             ('phones = ARRAY[''a'', E''b\xFDc'']'),        -- a value mark in an element that is a value
             ('line2 = ''{{a,b},{c,d}}'''),                 -- two dimensions
             ('item2 = ''{ink,pen}'''),                     -- two elements at a subvalue
             ('born = ''infinity'''),
             ('secs = ''100 years'''),                      -- more seconds than an integer holds
             ('last_login = ''2024-12-25 12:00'''),         -- not midnight: would read back as 00:00
             ('last_login = ''-infinity'''),
             ('phones = ''{555-1}'', phone1 = ''555-2'''),  -- overlapping positions, both changed
             ('line2 = ''{a,b}'', item2 = ''{a}'''),
             ('bytes = ''\x4100''::bytea')) AS c(setting);   -- a zero byte is not text
-- Overlapping columns of which one is changed write as one.
SELECT written('phones = phones, phone1 = ''555-0100''') AS one_of_two;
SELECT md5(string_agg(id || ':' || coalesce(rec, '-'), ',' ORDER BY id)) = (SELECT before FROM digest) AS unchanged
FROM customer;

-- RETURNING gives the row as the view now reads it; the table's other
-- columns are updated as usual.
UPDATE customer_flat SET qty = 11, born = '2000-02-29', note = 'updated' WHERE name = 'Ada Lovelace'
RETURNING id, note, name, qty, born, line2;
SELECT kavrin_extract_text(rec, 3, 2) = E'tape\xFC11\xFC3.50' AS line2_written, kavrin_extract_text(rec, 4) AS day
FROM customer WHERE id = 1;

-- INSERT: a record from the columns given (NULL and omitted ones stay
-- absent), the serial key and the note from the table's defaults.
INSERT INTO customer_flat (name, born, phones) VALUES ('Edsger Dijkstra', '1930-05-11', '{555-0301,555-0302}')
RETURNING *;
INSERT INTO customer_flat (id, note, name, secs, qty) VALUES (10, 'given', 'Barbara Liskov', '00:02:00', NULL),
                                                             (11, NULL, NULL, NULL, NULL)
RETURNING id, note, name, secs;
INSERT INTO customer_flat (name, flag) SELECT 'Copy ' || id, id % 2 = 0 FROM customer WHERE id < 3 RETURNING id, name, flag;
SELECT id, note, kavrin_show(rec) FROM customer WHERE id > 3 ORDER BY id;
INSERT INTO customer_flat (name, phones, phone1) VALUES ('Both', '{a}', 'a');

-- DELETE removes the table's row.
DELETE FROM customer_flat WHERE name LIKE 'Copy%' RETURNING id, name;
DELETE FROM customer_flat WHERE id = 11;
SELECT count(*) AS rows FROM customer;

-- A bytea record in a SQL_ASCII database.
CREATE TABLE bin (k integer NOT NULL, part text NOT NULL, rec bytea, UNIQUE (k, part));
INSERT INTO bin VALUES (1, 'a', '\x41fe3135303030fe7a'::bytea);
SELECT kavrin_create_view('bin_flat', 'bin', 'rec', 'name text 1', 'born date 2', 'raw bytea 3', 'tags text[] 4');
UPDATE bin_flat SET born = '2009-01-25', tags = '{x,y}' RETURNING *;
UPDATE bin_flat SET raw = '\xfb00'::bytea RETURNING raw;
SELECT rec FROM bin;
UPDATE bin_flat SET raw = '\xfe'::bytea;
INSERT INTO bin_flat VALUES (2, 'b', 'B', NULL, NULL, '{t}') RETURNING *;
SELECT k, rec FROM bin ORDER BY k;

-- Identity and generated columns: read through the view, left out of what
-- it writes; an identity GENERATED BY DEFAULT takes its sequence.
CREATE TABLE made (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, n integer GENERATED BY DEFAULT AS IDENTITY,
                   rec text, size integer GENERATED ALWAYS AS (octet_length(rec)) STORED);
SELECT kavrin_create_view('made_flat', 'made', 'rec', 'name text 1', 'born date 2');
INSERT INTO made_flat (name) VALUES ('a') RETURNING *;
INSERT INTO made_flat (id, n, name, size) VALUES (100, 50, 'b', 7) RETURNING *;
UPDATE made_flat SET id = 9, size = 0, born = '2009-01-24' WHERE name = 'b' RETURNING *;

-- kavrin_write by hand: a NULL flag writes a text, date, interval or
-- timestamp value when it differs from what the record reads there, any
-- other value always.
SELECT kavrin_show(kavrin_write(E'a\xFE15000\xFE7', ARRAY['1', '2', '3', '4'], ARRAY['a', 'b', 'c', 'd'],
                                ARRAY[NULL, NULL, NULL, false]::boolean[], 'a'::text, date '2009-01-24', 7, 'x'::text))
    AS unchanged,
       kavrin_show(kavrin_write(E'a\xFE15000\xFE7', ARRAY['1', '2', '3', '4'], ARRAY['a', 'b', 'c', 'd'],
                                ARRAY[NULL, NULL, NULL, true]::boolean[], 'b'::text, date '2009-01-25', 7, NULL::text))
    AS changed;
SELECT kavrin_write(NULL::text, ARRAY['2'], ARRAY['a'], ARRAY[false], 'x'::text) AS null_unchanged,
       kavrin_show(kavrin_write(NULL::text, ARRAY['2'], ARRAY['a'], ARRAY[true], 'x'::text)) AS null_written;
SELECT kavrin_write('', ARRAY['1', '2'], ARRAY['a'], ARRAY[true, true], 'x'::text, 'y'::text);
SELECT kavrin_write('', ARRAY['1'], ARRAY['a'], ARRAY[true, true], 'x'::text);
SELECT kavrin_write('', ARRAY['1', '2'], ARRAY['a', 'b'], ARRAY[true], 'x'::text);
SELECT kavrin_write('', ARRAY['1.x'], ARRAY['a'], ARRAY[true], 'x'::text);
SELECT kavrin_write('', NULL, ARRAY['a'], ARRAY[true], 'x'::text);

-- Odd names: a schema and a view with spaces, a column named select, quoted
-- names holding quotes, types with modifiers and of two words, a type
-- without an equality operator (json, compared as text).
CREATE SCHEMA "Odd Schema";
CREATE TABLE "Odd Schema"."Odd ""Table""" ("Key" bigint PRIMARY KEY, "order" text, "the rec" text);
INSERT INTO "Odd Schema"."Odd ""Table""" VALUES (1, 'o', concat_ws(E'\xFE', 'a', '12.345', '7', '2', '{"k":1}'));
SELECT kavrin_create_view('"Odd Schema"."my view"', '"Odd Schema"."Odd ""Table"""', 'the rec',
       'select varchar(20) 1', '  "Amount ""EUR""" numeric(10,2) 2  ', '"double" double precision 3',
       'At timestamp without time zone 4', 'doc json 5');
SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute
WHERE attrelid = '"Odd Schema"."my view"'::regclass AND attnum > 0 ORDER BY attnum;
SELECT * FROM "Odd Schema"."my view";
UPDATE "Odd Schema"."my view" SET "select" = 'b', "Amount ""EUR""" = 1.5, doc = '{"k": 2}', "order" = 'p'
RETURNING *;
INSERT INTO "Odd Schema"."my view" ("Key", "select", "double") VALUES (2, 'c', 2.5) RETURNING *;
UPDATE "Odd Schema"."my view" SET "select" = 'this is longer than twenty';
SELECT "Key", "order", kavrin_show("the rec") FROM "Odd Schema"."Odd ""Table""" ORDER BY 1;

-- No argument reaches the statements as SQL.
CREATE TABLE victim (id integer PRIMARY KEY, rec text);
SELECT kavrin_create_view('v1; DROP TABLE victim', 'victim', 'rec', 'a text 1');
SELECT kavrin_create_view('v2', 'victim', 'rec', 'a text); DROP TABLE victim; -- 1');
SELECT kavrin_create_view('v3', 'victim', 'rec', 'a text 1); DROP TABLE victim; --');
SELECT kavrin_create_view('v4', 'victim', 'rec', 'a; text 1');
SELECT kavrin_create_view('v5', 'victim', 'rec', '"a""); DROP TABLE victim; --" text 1');
SELECT attname FROM pg_attribute WHERE attrelid = 'v5'::regclass AND attnum > 0 ORDER BY attnum;
INSERT INTO v5 VALUES (1, 'x') RETURNING *;
SELECT count(*) AS victim_rows FROM victim;

-- What kavrin_create_view refuses.
CREATE TABLE keyless (id integer, rec text);
SELECT kavrin_create_view('k1', 'keyless', 'rec', 'a text 1');
CREATE UNIQUE INDEX keyless_id ON keyless (id);
SELECT kavrin_create_view('k2', 'keyless', 'rec', 'a text 1');   -- id may be NULL
ALTER TABLE keyless ALTER COLUMN id SET NOT NULL;
SELECT kavrin_create_view('k3', 'keyless', 'rec', 'a text 1');   -- now a key
SELECT kavrin_create_view('k5', 'customer', 'nothing', 'a text 1');
SELECT kavrin_create_view('k6', 'customer', 'id', 'a text 1');
SELECT kavrin_create_view('k7', 'customer_flat', 'rec', 'a text 1');
SELECT kavrin_create_view('k8', 'customer', 'rec', 'a text');
SELECT kavrin_create_view('k9', 'customer', 'rec', 'a text 1.2.3.4');
SELECT kavrin_create_view('k10', 'customer', 'rec', 'a nosuchtype 1');
SELECT kavrin_create_view('k11', 'customer', 'rec', 'note text 1');
SELECT kavrin_create_view('k12', 'customer', 'rec', 'a text 1', 'A date 2');
SELECT kavrin_create_view('k13', 'customer', 'rec', '"" text 1');
SELECT kavrin_create_view('k14', 'customer', 'rec', VARIADIC '{}'::text[]);
SELECT kavrin_create_view('customer_flat', 'customer', 'rec', 'a text 1');

-- Access as to any view: a role granted the view alone writes through it.
CREATE ROLE regress_zv_views_clerk;
GRANT USAGE ON SCHEMA views TO regress_zv_views_clerk;
GRANT SELECT, UPDATE ON customer_flat TO regress_zv_views_clerk;
SET ROLE regress_zv_views_clerk;
UPDATE customer_flat SET phone1 = '555-0000' WHERE id = 2 RETURNING id, phone1;
SELECT rec FROM customer;
DELETE FROM customer_flat;
RESET ROLE;

-- DROP VIEW removes all of it: the rules and the defaults.
SELECT 'customer_flat'::regclass::oid AS flat \gset
SELECT (SELECT count(*) FROM pg_rewrite WHERE ev_class = :flat) AS rules,
       (SELECT count(*) FROM pg_attrdef WHERE adrelid = :flat) AS defaults;
DROP VIEW customer_flat;
SELECT (SELECT count(*) FROM pg_rewrite WHERE ev_class = :flat) AS rules,
       (SELECT count(*) FROM pg_attrdef WHERE adrelid = :flat) AS defaults;

RESET search_path;
SET client_min_messages = warning;
DROP SCHEMA views CASCADE;
DROP SCHEMA "Odd Schema" CASCADE;
DROP ROLE regress_zv_views_clerk;
