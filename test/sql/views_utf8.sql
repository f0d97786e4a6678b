-- A view that takes writes over bytea records in a UTF8 database, through
-- psql with a UTF-8 client: text is written as its bytes in the database
-- encoding, and comes back as the same characters.
SELECT current_database() AS regression_db \gset
CREATE DATABASE zorovudi_views_utf8 TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C';
\c zorovudi_views_utf8
SET client_encoding = 'UTF8';
CREATE EXTENSION zorovudi;
SET datestyle = 'ISO, YMD';
\pset null '(null)'

-- Fields: 1 name, 2 items (values), 3 a date.
CREATE TABLE orders (id serial PRIMARY KEY, rec bytea);
INSERT INTO orders (rec) VALUES (convert_to('Zoë', 'UTF8') || '\xfe'::bytea || convert_to('äpple', 'UTF8')
    || '\xfd'::bytea || convert_to('poire', 'UTF8') || '\xfe'::bytea || convert_to('15000', 'UTF8'));
SELECT kavrin_create_view('orders_flat', 'orders', 'rec', 'name text 1', 'first_item text 2.1', 'items text[] 2',
                          'ordered date 3', 'raw bytea 4');
SELECT * FROM orders_flat;

UPDATE orders_flat SET name = 'Chloé', first_item = 'pêche' RETURNING *;
INSERT INTO orders_flat (name, items, ordered) VALUES ('Åsa', '{smörgås,ost}', '2009-01-25') RETURNING *;
SELECT id, rec FROM orders ORDER BY id;
SELECT id, convert_from(kavrin_extract_bytea(rec, 1), 'UTF8') AS name FROM orders ORDER BY id;

-- A bytea column takes any bytes but the marks its position may not hold,
-- whether they are text of the database encoding or not.
UPDATE orders_flat SET raw = '\xc328fe'::bytea;
UPDATE orders_flat SET raw = '\xc328'::bytea WHERE id = 1 RETURNING raw;
SELECT * FROM orders_flat WHERE id = 1;

-- A text record in a UTF8 database cannot hold a mark: a write that would
-- make one is refused with the server's error.
CREATE TABLE notes (id integer PRIMARY KEY, rec text);
INSERT INTO notes VALUES (1, 'Zoë');
SELECT kavrin_create_view('notes_flat', 'notes', 'rec', 'name text 1', 'more text 2');
UPDATE notes_flat SET name = 'Chloé' RETURNING *;
UPDATE notes_flat SET more = 'x';
SELECT * FROM notes;

\c :regression_db
DROP DATABASE zorovudi_views_utf8;
