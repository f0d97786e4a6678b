-- Relational views as docs/typed-rows.md builds them, on a table like the demo's: a flat
-- view with typed columns, a child view of an association, and the
-- expression index on the key field that a search through the view uses.
CREATE SCHEMA rows_views;
SET search_path = rows_views, public;
SET datestyle = 'ISO, YMD';
SET intervalstyle = 'postgres';
\pset null '(null)'

CREATE TABLE customer (id integer PRIMARY KEY, rec text);
-- Fields: 1 name, 2 phones (values), 3 invoice lines, 4 birth date (day number),
-- 5 last login (decimal days), 6 call time (seconds), 7 to 9 an open order:
-- items, quantities and prices, one value per line in each.
INSERT INTO customer VALUES
 (1, concat_ws(E'\xFE', 'Ada Lovelace', '555-0101' || E'\xFD' || '555-0102',
        'disk' || E'\xFC' || '2' || E'\xFC' || '19.90' || E'\xFD' || 'tape' || E'\xFC' || '10' || E'\xFC' || '3.50',
        '-55538', '20813.75', '5400')),
 (2, concat_ws(E'\xFE', 'Alan Turing', '555-0199', 'card' || E'\xFC' || '500' || E'\xFC' || '0.02',
        '-20279', '20810.1', '95')),
 (3, concat_ws(E'\xFE', 'Grace Hopper', '', '', '-22302', '', ''));
CREATE INDEX customer_name ON customer (kavrin_extract_text(rec, 1));
UPDATE customer SET rec = rec || E'\xFE' || CASE id
    WHEN 1 THEN concat_ws(E'\xFE', 'disk' || E'\xFD' || 'tape' || E'\xFD' || 'label', '2' || E'\xFD' || '10' || E'\xFD',
                          '19.90' || E'\xFD' || '3.50' || E'\xFD' || '0.10')
    WHEN 2 THEN concat_ws(E'\xFE', 'card', '500', '0.02')
    ELSE E'\xFE\xFE' END;

CREATE VIEW customer_flat AS
SELECT c.id, kavrin_extract_text(c.rec, 1) AS name, r.*
FROM customer c,
     kavrin_to_record(c.rec, '2.1', '2.2', '2', '4', '5', '6')
         AS r(phone1 text, phone2 text, phones text[], born date, last_login timestamp, call_time interval);

CREATE VIEW customer_order_line AS
SELECT c.id, l.line, l.item, l.qty, l.price
FROM customer c,
     kavrin_to_record(c.rec, '7', '8', '9') AS r(items text[], qtys integer[], prices numeric[]),
     unnest(r.items, r.qtys, r.prices) WITH ORDINALITY AS l(item, qty, price, line);

SELECT * FROM customer_flat ORDER BY id;
SELECT * FROM customer_order_line ORDER BY id, line;
SELECT f.name, sum(l.qty * l.price) AS open_total
FROM customer_flat f JOIN customer_order_line l USING (id) GROUP BY f.name ORDER BY f.name;

SET enable_seqscan = off;
EXPLAIN (COSTS OFF) SELECT * FROM customer_flat WHERE name = 'Alan Turing';
SELECT id, name, born FROM customer_flat WHERE name = 'Alan Turing';
RESET enable_seqscan;

-- A view of many rows gives the same as the extractors column by column.
INSERT INTO customer
SELECT i, concat_ws(E'\xFE', 'Name ' || i, '555-' || i || E'\xFD' || '556-' || i, '', (i % 20000)::text,
                    (i % 20000)::text || '.5', (i % 86400)::text, 'a' || E'\xFD' || 'b', '1' || E'\xFD' || '2',
                    '1.5' || E'\xFD' || '2.5')
FROM generate_series(4, 3000) AS i;
SELECT count(*) AS rows,
       count(*) FILTER (WHERE (f.phone1, f.phone2, f.born, f.last_login, f.call_time)
                              IS DISTINCT FROM (kavrin_extract_text2(c.rec, 2, 1), kavrin_extract_text2(c.rec, 2, 2),
                                                kavrin_extract_date(c.rec, 4), kavrin_extract_datetime(c.rec, 5),
                                                kavrin_extract_time(c.rec, 6))) AS disagreeing,
       (SELECT count(*) FROM customer_order_line) AS order_lines
FROM customer_flat f JOIN customer c USING (id);

RESET search_path;
DROP SCHEMA rows_views CASCADE;
