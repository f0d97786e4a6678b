-- The demo table: a few multivalue records in a SQL_ASCII database, where
-- text can hold the marks. E'\xFE' ends a field, E'\xFD' a value, E'\xFC' a
-- subvalue. scripts/demo/demo_data.sh also copies it, as bytea, into a UTF8 database.
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS zorovudi;

DROP TABLE IF EXISTS customer CASCADE;
CREATE TABLE customer (id integer PRIMARY KEY, rec text);
-- Fields: 1 name, 2 phones (values), 3 invoice lines (values of item\qty\price),
--         4 birth date (day number), 5 last login (decimal days), 6 call time (seconds),
--         7 to 9 an open order as an association: items, quantities, prices in
--         cents (1990 is 19.90), value i of each belonging to line i
INSERT INTO customer VALUES
 (1, concat_ws(E'\xFE', 'Ada Lovelace', '555-0101' || E'\xFD' || '555-0102',
        'disk' || E'\xFC' || '2' || E'\xFC' || '19.90' || E'\xFD' || 'tape' || E'\xFC' || '10' || E'\xFC' || '3.50',
        '-55538', '20813.75', '5400',
        'disk' || E'\xFD' || 'tape' || E'\xFD' || 'label', '2' || E'\xFD' || '10' || E'\xFD',
        '1990' || E'\xFD' || '350' || E'\xFD' || '10')),
 (2, concat_ws(E'\xFE', 'Alan Turing', '555-0199', 'card' || E'\xFC' || '500' || E'\xFC' || '0.02',
        '-20279', '20810.1', '95', 'card', '500', '2')),
 (3, concat_ws(E'\xFE', 'Grace Hopper', '', '', '-22302', '', '', '', '', ''));
CREATE INDEX customer_name ON customer (kavrin_extract_text(rec, 1));
\o /dev/null
\ir demo_dictionary.sql
\o
RESET client_min_messages;
