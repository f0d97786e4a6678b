-- Run by t/030_dump.pl in a database made by objects.sql and in its restored
-- copy: the outputs must be equal. With -v role=NAME -v channel=NAME.
SELECT * FROM customer_view ORDER BY id;
SELECT * FROM customer_line WHERE id % 47 = 0 ORDER BY id, position;
SELECT * FROM customer_typed WHERE id % 53 = 0 ORDER BY id;
SELECT id FROM customer WHERE kavrin_extract_text(rec, 2, 1) = 'K1234';
SELECT indexdef FROM pg_indexes WHERE tablename = 'customer' ORDER BY indexname;
SELECT p.oid::regprocedure, p.proacl FROM pg_proc p WHERE p.proname = 'kavrin_call' ORDER BY p.oid::regprocedure::text;

-- What the granted role may do.
SET ROLE :"role";
SELECT count(*), sum(qty) FROM customer_line;
SELECT count(*), sum(qty1), max(born) FROM customer_typed;
SELECT kavrin_call(:'channel', 'ORDER', '1001', '', '', 7, 0);
SELECT kavrin_call(:'channel', '\x4f5244fe4552'::bytea, ''::bytea, ''::bytea, ''::bytea, 7, 0);
RESET ROLE;
