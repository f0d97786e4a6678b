-- Run by t/030_dump.pl in a database made by objects.sql and in its restored
-- copy: the outputs must be equal. With -v role=NAME -v channel=NAME.
SELECT * FROM customer_view ORDER BY id;
SELECT * FROM customer_line WHERE id % 47 = 0 ORDER BY id, position;
SELECT * FROM customer_typed WHERE id % 53 = 0 ORDER BY id;
SELECT id FROM customer WHERE kavrin_extract_text(rec, 2, 1) = 'K1234';
SELECT indexdef FROM pg_indexes WHERE tablename = 'customer' ORDER BY indexname;
SELECT p.oid::regprocedure, p.proacl FROM pg_proc p WHERE p.proname = 'kavrin_call' ORDER BY p.oid::regprocedure::text;
SELECT * FROM kavrin_dictionary ORDER BY source::text, record_column, name;
SELECT * FROM customer_shown WHERE id % 997 = 0 ORDER BY id;

-- What the granted role may do.
SET ROLE :"role";
SELECT count(*), sum(qty) FROM customer_line;
SELECT count(*), sum(qty1), max(born) FROM customer_typed;
SELECT kavrin_call(:'channel', 'ORDER', '1001', '', '', 7, 0);
SELECT kavrin_call(:'channel', '\x4f5244fe4552'::bytea, ''::bytea, ''::bytea, ''::bytea, 7, 0);
RESET ROLE;

-- Writes through the views that kavrin_create_view made, as the granted
-- role, rolled back so that both databases answer alike.
SELECT * FROM customer_edit WHERE id % 997 = 0 ORDER BY id;
SET ROLE :"role";
BEGIN;
UPDATE customer_edit SET key = 'K1234-new', born = '2009-01-25', qty1 = 42 WHERE key = 'K1234' RETURNING *;
INSERT INTO customer_edit (id, name, keys, born) VALUES (9001, 'New', '{K9001,P1}', '2010-02-03') RETURNING *;
-- (the sequence moves on in a transaction rolled back: the key is only compared)
INSERT INTO contact_edit (name) VALUES ('Second') RETURNING id > 1 AS new_key, name, since;
DELETE FROM customer_edit WHERE id = 2 RETURNING id, name;
RESET ROLE;
SELECT id, kavrin_show(rec) FROM customer WHERE id IN (1234, 9001) ORDER BY id;
SELECT kavrin_show(rec) FROM contact ORDER BY id;
ROLLBACK;

-- Writes through the child view, as the granted role, rolled back.
SELECT * FROM order_line WHERE id % 97 = 0 ORDER BY id, line;
SET ROLE :"role";
BEGIN;
UPDATE order_line SET qty = 42 WHERE id = 123 AND line = 2 RETURNING *;
INSERT INTO order_line (id, item, qty, price) VALUES (123, 'extra', 7, 1.50) RETURNING *;
DELETE FROM order_line WHERE id = 123 AND line = 1 RETURNING *;
RESET ROLE;
SELECT id, kavrin_show(rec) FROM orders WHERE id = 123;
ROLLBACK;
