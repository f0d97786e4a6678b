-- Child views over bytea records in a UTF8 database, through psql with a
-- UTF-8 client: kavrin_lines reads text columns checked against the
-- database encoding, and writes through the view give the records the hand
-- edits on bytea give.
SELECT current_database() AS regression_db \gset
CREATE DATABASE zorovudi_child_utf8 TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C';
\c zorovudi_child_utf8
SET client_encoding = 'UTF8';
CREATE EXTENSION zorovudi;
\pset null '(null)'

-- Fields: 1 a name, 2 items, 3 quantities (the association).
CREATE TABLE orders (id integer PRIMARY KEY, rec bytea);
INSERT INTO orders VALUES (1, kavrin_parse('Zoë^äpple]poire^2]3')), (2, kavrin_parse('Åsa^smörgås^'));
SELECT o.id, l.* FROM orders o, kavrin_lines(o.rec, '2', '3', '2') AS l(line integer, item text, qty integer, raw bytea)
ORDER BY o.id, l.line;
SELECT kavrin_create_child_view('order_line', 'orders', 'rec', 'item text 2', 'qty integer 3');
CREATE TABLE by_hand AS SELECT * FROM orders;

UPDATE order_line SET item = 'pêche' WHERE id = 1 AND line = 2 RETURNING *;
UPDATE by_hand SET rec = kavrin_replace(rec, 2, 2, 0, convert_to('pêche', 'UTF8')) WHERE id = 1;
INSERT INTO order_line VALUES (1, 1, 'ost', 4) RETURNING *;
UPDATE by_hand SET rec = kavrin_insert(kavrin_insert(rec, 2, 1, 0, convert_to('ost', 'UTF8')), 3, 1, 0, '4'::bytea)
WHERE id = 1;
INSERT INTO order_line (id, item) VALUES (2, 'bröd') RETURNING *;
UPDATE by_hand SET rec = kavrin_insert(kavrin_insert(rec, 2, 2, 0, convert_to('bröd', 'UTF8')), 3, 2, 0, ''::bytea)
WHERE id = 2;
DELETE FROM order_line WHERE id = 2 AND line = 1 RETURNING *;
UPDATE by_hand SET rec = kavrin_delete(kavrin_delete(rec, 2, 1, 0), 3, 1, 0) WHERE id = 2;
SELECT o.id, kavrin_show(o.rec), o.rec = h.rec AS same FROM orders o JOIN by_hand h USING (id) ORDER BY o.id;

-- A part that is not text of the database encoding is refused where a text
-- column reads it, and read as it is by a bytea column.
UPDATE orders SET rec = kavrin_replace(rec, 2, 1, 0, '\xc328'::bytea) WHERE id = 1;
SELECT * FROM order_line WHERE id = 1;
SELECT l.* FROM orders o, kavrin_lines(o.rec, '2') AS l(line integer, raw bytea) WHERE o.id = 1;

\c :regression_db
DROP DATABASE zorovudi_child_utf8;
