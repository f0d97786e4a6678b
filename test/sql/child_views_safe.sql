-- Child views write what their lines' types write and only the rows they
-- read: the intended operators whatever the creator's search_path, a
-- parent's rows alone, the partitions of a partitioned table, the view
-- owner's rights for a caller granted the view alone, a statement nested in
-- another, a savepoint rolled back, COPY, and values of any type in one form
-- whatever the session's settings.
CREATE SCHEMA child_safe;
SET search_path = child_safe, public;
SET datestyle = 'ISO, YMD';
\pset null '(null)'

-- An operator planted in a schema of the creator's search_path, or of the
-- writer's, by a role that may create there, is never bound: it would raise.
CREATE ROLE regress_zv_child_planter;
CREATE SCHEMA planted;
GRANT CREATE, USAGE ON SCHEMA planted TO regress_zv_child_planter;
SET ROLE regress_zv_child_planter;
CREATE FUNCTION planted.ints_equal(integer, integer) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'the planted operator ran as %', current_user;
END $$;
CREATE OPERATOR planted.= (LEFTARG = integer, RIGHTARG = integer, FUNCTION = planted.ints_equal);
CREATE FUNCTION planted.unnest(integer[]) RETURNS SETOF integer LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'the planted unnest ran as %', current_user;
END $$;
RESET ROLE;
CREATE TABLE tagged (id integer PRIMARY KEY, rec text);
INSERT INTO tagged VALUES (1, kavrin_parse_text('t1^a]b^1]2'));
SET search_path = planted, child_safe, public;
SELECT kavrin_create_child_view('child_safe.tagged_lines', 'child_safe.tagged', 'rec', 'tag text 2', 'n integer 3');
UPDATE child_safe.tagged_lines SET n = 20 WHERE id = 1 AND line = 2 RETURNING *;
INSERT INTO child_safe.tagged_lines (id, tag, n) VALUES (1, 'c', 3) RETURNING *;
DELETE FROM child_safe.tagged_lines WHERE id = 1 AND line = 1 RETURNING *;
SET search_path = child_safe, public;
SELECT kavrin_show(rec) FROM tagged;

-- A parent's view reads and writes the parent's rows alone, even where a
-- child row shares a key.
CREATE TABLE parent (id integer PRIMARY KEY, rec text);
CREATE TABLE child () INHERITS (parent);
INSERT INTO parent VALUES (1, kavrin_parse_text('parent^a]b'));
INSERT INTO child VALUES (1, kavrin_parse_text('child^c]d'));
SELECT kavrin_create_child_view('parent_lines', 'parent', 'rec', 'v text 2');
SELECT * FROM parent_lines;
UPDATE parent_lines SET v = 'x' WHERE line = 2;
INSERT INTO parent_lines (id, v) VALUES (1, 'y');
SELECT tableoid::regclass, id, kavrin_show(rec) FROM parent ORDER BY 1;

-- A partitioned table's view reads and writes each partition.
CREATE TABLE parts (region integer, id integer, rec text, PRIMARY KEY (region, id)) PARTITION BY LIST (region);
CREATE TABLE parts_1 PARTITION OF parts FOR VALUES IN (1);
CREATE TABLE parts_2 (id integer NOT NULL, note text, rec text, region integer NOT NULL);
ALTER TABLE parts_2 DROP COLUMN note;
ALTER TABLE parts ATTACH PARTITION parts_2 FOR VALUES IN (2);
INSERT INTO parts VALUES (1, 1, kavrin_parse_text('p1^a]b')), (2, 1, kavrin_parse_text('p2^c'));
SELECT kavrin_create_child_view('part_lines', 'parts', 'rec', 'v text 2');
UPDATE part_lines SET v = upper(v) WHERE line = 1;
INSERT INTO part_lines (region, id, v) VALUES (2, 1, 'e'), (1, 1, 'f') RETURNING *;
DELETE FROM part_lines WHERE region = 1 AND line = 2;
SELECT tableoid::regclass, region, id, kavrin_show(rec) FROM parts ORDER BY 1;

-- A role granted the view alone writes through it with the owner's rights,
-- and only with the rights the view grants it: UPDATE of one column.
CREATE TABLE stock (id integer PRIMARY KEY, rec text);
INSERT INTO stock VALUES (1, kavrin_parse_text('s1^bolt]nut^10]20'));
SELECT kavrin_create_child_view('stock_lines', 'stock', 'rec', 'item text 2', 'qty integer 3');
CREATE ROLE regress_zv_child_clerk;
GRANT USAGE ON SCHEMA child_safe TO regress_zv_child_clerk;
GRANT SELECT, INSERT, DELETE, UPDATE (qty) ON stock_lines TO regress_zv_child_clerk;
SET ROLE regress_zv_child_clerk;
UPDATE stock_lines SET qty = qty + 1 WHERE id = 1 RETURNING *;
UPDATE stock_lines SET item = 'screw' WHERE id = 1 AND line = 1;
INSERT INTO stock_lines (id, item, qty) VALUES (1, 'washer', 5) RETURNING *;
DELETE FROM stock_lines WHERE id = 1 AND line = 2 RETURNING *;
SELECT * FROM stock;
RESET ROLE;
SELECT kavrin_show(rec) FROM stock;
-- The owner's rights are the ones used: an owner who may not write the
-- table cannot write through the view.
CREATE ROLE regress_zv_child_owner;
GRANT USAGE ON SCHEMA child_safe TO regress_zv_child_owner;
GRANT SELECT ON stock TO regress_zv_child_owner;
ALTER VIEW stock_lines OWNER TO regress_zv_child_owner;
UPDATE stock_lines SET qty = 0 WHERE id = 1;
ALTER VIEW stock_lines OWNER TO CURRENT_USER;

-- A statement nested in another, through the same view: each applies its
-- own changes when it ends; the outer one lands on the nested one's result
-- when the lines it changes are as it read them, and fails otherwise.
CREATE FUNCTION restock(i integer, n integer) RETURNS integer LANGUAGE plpgsql AS $$
BEGIN
    UPDATE stock_lines SET qty = n WHERE id = i AND line = 2;
    RETURN n;
END $$;
CREATE FUNCTION drop_line(i integer) RETURNS integer LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM stock_lines WHERE id = i AND line = 2;
    RETURN 0;
END $$;
UPDATE stock_lines SET qty = restock(id, 99) WHERE id = 1 AND line = 1 RETURNING *;
SELECT kavrin_show(rec) FROM stock;
\set VERBOSITY terse
UPDATE stock_lines SET qty = drop_line(id) WHERE id = 1 AND line = 1;
\set VERBOSITY default
SELECT kavrin_show(rec) FROM stock;

-- A savepoint rolled back drops the changes made after it.
BEGIN;
UPDATE stock_lines SET qty = 1 WHERE id = 1 AND line = 1;
SAVEPOINT before_error;
UPDATE stock_lines SET item = E'a\xFDb' WHERE id = 1 AND line = 2;
ROLLBACK TO before_error;
UPDATE stock_lines SET qty = 2 WHERE id = 1 AND line = 2;
COMMIT;
SELECT kavrin_show(rec) FROM stock;

-- COPY into the view inserts lines.
COPY stock_lines (id, item, qty) FROM STDIN;
1	pin	7
1	peg	8
\.
SELECT * FROM stock_lines ORDER BY id, line;

-- Values of any type, written as the 1.3 views write them: a type
-- modifier, a domain, arrays of a line's subvalues, and types whose output
-- depends on the session's settings, in one form whatever they are; a
-- value read as another form of what it holds (007) stays unless changed.
CREATE DOMAIN positive AS integer CHECK (VALUE > 0);
CREATE TABLE typed (id integer PRIMARY KEY, rec text);
INSERT INTO typed VALUES (1, kavrin_parse_text('t^007]8^1.5]2^a\b]c^^'));
SELECT kavrin_create_child_view('typed_lines', 'typed', 'rec', 'n positive 2', 'price numeric(10,2) 3',
                                'parts text[] 4', 'at timestamptz 5', 'ratio float8 6');
SET datestyle = 'SQL, DMY';
SET timezone = 'Europe/Berlin';
SET extra_float_digits = 0;
UPDATE typed_lines SET at = '2024-02-01 10:00:00+01', ratio = 0.1::float8 + 0.2::float8, price = 7.5,
                       parts = '{x,NULL,y}' WHERE line = 2 RETURNING line, n, price, parts, ratio;
RESET datestyle;
RESET timezone;
RESET extra_float_digits;
SELECT kavrin_show(rec) FROM typed;
SELECT line, at = '2024-02-01 09:00:00+00' AS same_instant, ratio = 0.1::float8 + 0.2::float8 AS same_float
FROM typed_lines ORDER BY line;
UPDATE typed_lines SET n = 0 WHERE line = 1;
UPDATE typed_lines SET parts = '{{a}}' WHERE line = 1;
INSERT INTO typed_lines (id, line, n, parts) VALUES (1, 1, 3, '{p,q}') RETURNING line, n, price, parts;
SELECT kavrin_show(rec) FROM typed;

-- A key whose equal values are written otherwise (numeric 1.0 and 1.00):
-- the lines of one row meet in one record, and RETURNING gives the key as
-- the table holds it.
CREATE TABLE priced (id numeric PRIMARY KEY, rec text);
INSERT INTO priced VALUES (1.0, kavrin_parse_text('a]b'));
SELECT kavrin_create_child_view('priced_lines', 'priced', 'rec', 'v text 1');
INSERT INTO priced_lines VALUES (1.00, 1, 'x'), (1.000, 3, 'y') RETURNING *;
SELECT kavrin_show(rec) FROM priced;

-- Many records in one statement, against the rows of the table: each
-- record written as by hand, with keys of one column and of two.
CREATE TABLE many (id integer PRIMARY KEY, rec text);
INSERT INTO many SELECT i, 'r' || i || E'\xFE' || 'a' || E'\xFD' || 'b' || E'\xFE' || i || E'\xFD' || '2' FROM generate_series(1, 3000) AS i;
ANALYZE many;
CREATE TABLE many_by_hand AS SELECT * FROM many;
SELECT kavrin_create_child_view('many_lines', 'many', 'rec', 'v text 2', 'n integer 3');
UPDATE many_lines SET n = n + 1 WHERE line = 1 AND id > 500;
UPDATE many_by_hand SET rec = kavrin_replace(rec, 3, 1, 0, (kavrin_extract_text(rec, 3, 1)::integer + 1)::text) WHERE id > 500;
DELETE FROM many_lines WHERE line = 2 AND id % 2 = 0;
UPDATE many_by_hand SET rec = kavrin_delete(kavrin_delete(rec, 2, 2, 0), 3, 2, 0) WHERE id % 2 = 0;
SELECT count(*) AS records, count(*) FILTER (WHERE m.rec IS DISTINCT FROM h.rec) AS differ
FROM many m JOIN many_by_hand h USING (id);
CREATE TABLE many2 (a integer, b integer, rec text, PRIMARY KEY (a, b));
INSERT INTO many2 SELECT i % 7, i, 'x' || E'\xFD' || 'y' FROM generate_series(1, 2000) AS i;
ANALYZE many2;
SELECT kavrin_create_child_view('many2_lines', 'many2', 'rec', 'v text 1');
INSERT INTO many2_lines (a, b, line, v) SELECT a, b, 2, 'z' FROM many2 WHERE a < 4;
SELECT kavrin_show(rec), count(*) FROM many2 GROUP BY 1 ORDER BY 1;

-- The subvalues of a value as the lines.
CREATE TABLE invoices (id integer PRIMARY KEY, rec text);
INSERT INTO invoices VALUES (1, kavrin_parse_text('i^disk\tape^2\10'));
SELECT kavrin_create_child_view('invoice_lines', 'invoices', 'rec', 'item text 2.1', 'qty integer 3.1');
SELECT * FROM invoice_lines;
INSERT INTO invoice_lines VALUES (1, 2, 'pen', 5);
UPDATE invoice_lines SET qty = 11 WHERE line = 3;
SELECT kavrin_show(rec) FROM invoices;
UPDATE invoice_lines SET item = E'a\xFCb' WHERE line = 1;

RESET search_path;
DROP SCHEMA child_safe CASCADE;
DROP SCHEMA planted CASCADE;
DROP ROLE regress_zv_child_planter;
DROP ROLE regress_zv_child_clerk;
DROP ROLE regress_zv_child_owner;
