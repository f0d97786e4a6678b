-- What t/030_dump.pl moves with pg_dump -Fc and pg_restore: records, an
-- expression index on an extracted field, views over the extractors and over
-- kavrin_to_record, grants on kavrin_call and on a view. Run once in a
-- SQL_ASCII database with -v text_records=true (records as text) and once in
-- a UTF8 one with -v text_records=false (records as bytea), with -v role=NAME.
CREATE EXTENSION zorovudi;

-- Name FE key FD branch FE day FE seconds FE line FC qty FD line FC qty ...
CREATE TABLE customer (id integer PRIMARY KEY, rec bytea NOT NULL);
INSERT INTO customer
SELECT i, convert_to('Name ' || i, 'UTF8') || '\xfe'::bytea
          || convert_to('K' || i, 'UTF8') || '\xfd'::bytea || convert_to('P' || i % 7, 'UTF8') || '\xfe'::bytea
          || convert_to((15000 + i % 365)::text, 'UTF8') || '\xfe'::bytea
          || convert_to((i * 61 % 86400)::text, 'UTF8') || '\xfe'::bytea
          || convert_to('L' || i % 5, 'UTF8') || '\xfc'::bytea || convert_to((i % 3)::text, 'UTF8')
          || '\xfd'::bytea || convert_to('L' || i % 11, 'UTF8') || '\xfc'::bytea || convert_to('1', 'UTF8')
FROM generate_series(1, 5000) AS i;
\if :text_records
ALTER TABLE customer ALTER COLUMN rec TYPE text USING convert_from(rec, 'SQL_ASCII');
\endif

CREATE INDEX customer_key ON customer (kavrin_extract_text(rec, 2, 1));
ANALYZE customer;

CREATE VIEW customer_view AS
SELECT id, kavrin_extract_text(rec, 1) AS name, kavrin_extract_text(rec, 2, 2) AS branch,
       kavrin_extract_text2(rec, 9) AS absent, kavrin_extract_date(rec, 3) AS born,
       kavrin_extract_time(rec, 4) AS at, kavrin_extract_datetime(rec, 3) AS since,
       kavrin_extract_bytea(rec, 2) AS keys, kavrin_count(rec, 5) AS lines
FROM customer;

CREATE VIEW customer_line AS
SELECT c.id, line.position, kavrin_extract_text(line.value, 1, 1, 1) AS item,
       kavrin_extract_text(line.value, 1, 1, 2)::integer AS qty
FROM customer c, LATERAL kavrin_values(c.rec, 5) AS line;

-- Typed rows: a view over kavrin_to_record with scalar and array columns.
CREATE VIEW customer_typed AS
SELECT c.id, r.*
FROM customer c,
     kavrin_to_record(c.rec, '1', '2.1', '2', '3', '4', '5.1.2')
         AS r(name varchar(20), key text, keys text[], born date, at interval, qty1 integer);

GRANT SELECT ON customer_view, customer_line, customer_typed TO :"role";
GRANT EXECUTE ON FUNCTION kavrin_call(text, text, text, text, text, integer, integer) TO :"role";
GRANT EXECUTE ON FUNCTION kavrin_call(text, bytea, bytea, bytea, bytea, integer, integer) TO :"role";

-- A view that takes writes, and a table with a serial key whose view takes
-- its default: after a restore, writes through them change the records.
SELECT kavrin_create_view('customer_edit', 'customer', 'rec', 'name text 1', 'key text 2.1', 'keys text[] 2',
                          'born date 3', 'qty1 integer 5.1.2') \gset
CREATE TABLE contact (id serial PRIMARY KEY, rec bytea NOT NULL DEFAULT ''::bytea);
\if :text_records
ALTER TABLE contact ALTER COLUMN rec TYPE text USING convert_from(rec, 'SQL_ASCII'), ALTER COLUMN rec SET DEFAULT '';
\endif
SELECT kavrin_create_view('contact_edit', 'contact', 'rec', 'name text 1', 'since date 2') \gset
INSERT INTO contact_edit (name, since) VALUES ('First', '2009-01-24');
GRANT SELECT, INSERT, UPDATE, DELETE ON customer_edit, contact_edit TO :"role";
GRANT USAGE ON SEQUENCE contact_id_seq TO :"role";

-- The dictionary: fields of the records, with conversions, kept by the dump
-- and tied again to the restored table; a view reads them converted.
SELECT count(*) AS fields
FROM (VALUES ('name text 1', NULL, 'Name'), ('keys text[] 2', NULL, 'Keys'),
             ('born text 3 date(dd mon yyyy)', NULL, 'Born'), ('at text 4 time(hh:mm)', NULL, 'At'),
             ('qtys numeric[] 5.1.2 decimal(1)', 'lines', 'Qty')) AS f(spec, association, heading),
     LATERAL kavrin_define('customer', 'rec', f.spec, f.association, f.heading) \gset
CREATE VIEW customer_shown AS
SELECT c.id, r.*
FROM customer c, kavrin_to_record(c.rec, '1 upper', '3 date(dd mon yyyy)', '4 time(hh:mm)', '5.1.2 decimal(1)')
    AS r(name text, born text, at text, qty numeric);
GRANT SELECT ON customer_shown TO :"role";
-- A child view of an association (fields 2 to 4 of an order), whose
-- triggers write its lines: after a restore, writes through it change them.
CREATE TABLE orders (id integer PRIMARY KEY, rec bytea NOT NULL);
INSERT INTO orders
SELECT i, convert_to('Order ' || i, 'UTF8') || '\xfe'::bytea
          || convert_to('item' || i, 'UTF8') || '\xfd'::bytea || convert_to('part' || i % 3, 'UTF8') || '\xfe'::bytea
          || convert_to((i % 9)::text, 'UTF8') || '\xfd'::bytea || convert_to('1', 'UTF8') || '\xfe'::bytea
          || convert_to((i % 50)::text || '.25', 'UTF8')
FROM generate_series(1, 500) AS i;
\if :text_records
ALTER TABLE orders ALTER COLUMN rec TYPE text USING convert_from(rec, 'SQL_ASCII');
\endif
SELECT kavrin_create_child_view('order_line', 'orders', 'rec', 'item text 2', 'qty integer 3', 'price numeric 4') \gset
GRANT SELECT, INSERT, UPDATE, DELETE ON order_line TO :"role";
