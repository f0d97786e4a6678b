-- An expression index on an extracted field is built and used, and parallel
-- scans may call the extractors.
CREATE TABLE customers (id int PRIMARY KEY, rec text);
INSERT INTO customers
SELECT i, 'Name ' || i || E'\xFE' || 'Street ' || i || E'\xFE' || 'K' || i || E'\xFD' || 'P' || (i % 7)
          || E'\xFE' || (15000 + i % 365)::text
FROM generate_series(1, 20000) AS i;
CREATE INDEX customers_key ON customers (kavrin_extract_text(rec, 3, 1, 0));
CREATE INDEX customers_day ON customers (kavrin_extract_date(rec, 4));
ANALYZE customers;

EXPLAIN (COSTS OFF) SELECT id FROM customers WHERE kavrin_extract_text(rec, 3, 1, 0) = 'K1234';
SELECT id FROM customers WHERE kavrin_extract_text(rec, 3, 1, 0) = 'K1234';
EXPLAIN (COSTS OFF) SELECT count(*) FROM customers WHERE kavrin_extract_date(rec, 4) = '2009-01-24';
SELECT count(*) FROM customers WHERE kavrin_extract_date(rec, 4) = '2009-01-24';

SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
SET max_parallel_workers_per_gather = 2;
EXPLAIN (COSTS OFF) SELECT count(*) FROM customers WHERE kavrin_extract_text(rec, 3, 2) = 'P3';
SELECT count(*) FROM customers WHERE kavrin_extract_text(rec, 3, 2) = 'P3';
RESET ALL;

-- Every extractor is immutable, parallel safe and, but for the text one whose
-- NULL record gives an empty text, strict.
SELECT p.oid::regprocedure AS function, provolatile, proparallel, proisstrict
FROM pg_proc p JOIN pg_depend d ON d.objid = p.oid AND d.deptype = 'e'
JOIN pg_extension e ON e.oid = d.refobjid AND e.extname = 'zorovudi'
WHERE proname LIKE 'kavrin_extract%'
ORDER BY p.oid::regprocedure::text;
