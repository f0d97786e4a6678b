-- A small table of multivalue records, and queries that pick them apart.
-- E'\xFE' ends a field, E'\xFD' a value, E'\xFC' a subvalue.
\pset null '(null)'
\ir demo_data.sql

\echo '--- names, first phone, second phone (text2 gives NULL for an empty or absent part)'
SELECT id, kavrin_extract_text(rec, 1) AS name,
       kavrin_extract_text2(rec, 2, 1) AS phone1, kavrin_extract_text2(rec, 2, 2) AS phone2
FROM customer ORDER BY id;

\echo '--- invoice line 1: item, quantity, price (subvalues of value 1 of field 3)'
SELECT id, kavrin_extract_text(rec, 3, 1, 1) AS item, kavrin_extract_text2(rec, 3, 1, 2)::int AS qty,
       kavrin_extract_text2(rec, 3, 1, 3)::numeric AS price
FROM customer ORDER BY id;

\echo '--- dates and times in the application''s notation (day 0 = 1967-12-31)'
SELECT id, kavrin_extract_date(rec, 4) AS born, kavrin_extract_datetime(rec, 5) AS last_login,
       kavrin_extract_time(rec, 6) AS call_time
FROM customer ORDER BY id;

\echo '--- a lookup through the expression index (a table this small would be scanned without enable_seqscan = off)'
SET enable_seqscan = off;
EXPLAIN (COSTS OFF) SELECT id FROM customer WHERE kavrin_extract_text(rec, 1) = 'Alan Turing';
RESET enable_seqscan;

-- Typed rows: relational views of the file.
\echo '--- typed rows: fields 7 to 9 hold an open order as an association, one value per line in each'

-- A flat view: one row per record, typed columns from one pass over it. The
-- key column is the extractor of the expression index, so that a search by
-- it through the view uses the index.
CREATE OR REPLACE VIEW customer_flat AS
SELECT c.id, kavrin_extract_text(c.rec, 1) AS name, r.*
FROM customer c,
     kavrin_to_record(c.rec, '2.1', '2.2', '2', '4', '5', '6')
         AS r(phone1 text, phone2 text, phones text[], born date, last_login timestamp, call_time interval);

-- A child view of the association: a row for each line, the three fields
-- read in parallel by kavrin_lines; it also takes UPDATE, INSERT and DELETE
-- of lines, each written in every field at once. The prices are stored in
-- cents: decimal(2) reads 1990 as 19.90.
SELECT kavrin_create_child_view('customer_order_line', 'customer', 'rec',
       'item text 7', 'qty integer 8', 'price numeric 9 decimal(2)');

SELECT * FROM customer_flat ORDER BY id;
SELECT * FROM customer_order_line ORDER BY id, line;
SELECT f.name, sum(l.qty * l.price) AS open_total
FROM customer_flat f JOIN customer_order_line l USING (id) GROUP BY f.name ORDER BY f.name;

\echo '--- a search by name through the view uses the expression index customer_name'
SET enable_seqscan = off;
EXPLAIN (COSTS OFF) SELECT * FROM customer_flat WHERE name = 'Alan Turing';
RESET enable_seqscan;

-- A view that also takes writes: each column is written back into the
-- record at its position, every other byte left as it was.
SELECT kavrin_create_view('customer_edit', 'customer', 'rec',
       'name text 1', 'phone1 text 2.1', 'phones text[] 2', 'born date 4');
\echo '--- an UPDATE through the view customer_edit (rolled back): the new phone lands in value 1 of field 2'
BEGIN;
UPDATE customer_edit SET phone1 = '555-0142' WHERE id = 2 RETURNING *;
SELECT kavrin_show(rec) FROM customer WHERE id = 2;
ROLLBACK;

\echo '--- a new line 2 through the child view customer_order_line (rolled back): the later lines move down in each field'
BEGIN;
INSERT INTO customer_order_line VALUES (1, 2, 'pen', 5, 1.20) RETURNING *;
SELECT kavrin_show(kavrin_extract_text(rec, 7)) AS items, kavrin_show(kavrin_extract_text(rec, 8)) AS qtys,
       kavrin_show(kavrin_extract_text(rec, 9)) AS prices
FROM customer WHERE id = 1;
ROLLBACK;

\echo '--- changing records (rolled back): a second phone for Alan, a first one for Grace, Ada''s second one gone'
BEGIN;
UPDATE customer SET rec = kavrin_replace(rec, 2, -1, 0, '555-0200') WHERE id = 2;
UPDATE customer SET rec = kavrin_insert(rec, 2, 1, 0, '555-0300') WHERE id = 3;
UPDATE customer SET rec = kavrin_delete(rec, 2, 2, 0) WHERE id = 1;
SELECT id, (SELECT string_agg(value, ', ' ORDER BY position) FROM kavrin_values(rec, 2)) AS phones,
       kavrin_count(rec, 2) AS count
FROM customer ORDER BY id;
ROLLBACK;

\echo '--- the dictionary: each field named once, and shown as the application shows it'
SELECT name, type, "position", conversion, multivalued, association, heading, justification
FROM kavrin_dictionary WHERE source = 'customer'::regclass ORDER BY "position", name;
SELECT id, kavrin_shown(kavrin_extract_text(rec, 4), 'date(dd mon yyyy)') AS birthday,
       kavrin_shown(kavrin_extract_text(rec, 6), 'time(hh:mm)') AS call_time,
       kavrin_shown(kavrin_extract_text(rec, 9, 1), 'decimal(2)') AS first_price
FROM customer ORDER BY id;

\echo '--- records as text that any client receives intact: kavrin_show writes the marks as ^ ] \\'
SELECT id, kavrin_show(rec) AS rec FROM customer ORDER BY id;

\echo '--- a record built from relational values, and one read back from the shown form'
SELECT kavrin_show(kavrin_record('Edsger Dijkstra', kavrin_agg(phone ORDER BY phone),
                                 kavrin_date_number(date '1930-05-11')::text)) AS rec
FROM (VALUES ('555-0302'), ('555-0301')) AS p(phone);
SELECT kavrin_extract_text(kavrin_parse_text('Edsger Dijkstra^555-0301]555-0302^-13748'), 2, 2) AS phone2;
