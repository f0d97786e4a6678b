-- The lines of an association, read by kavrin_lines and written through a
-- child view made by kavrin_create_child_view: every write gives the record
-- that the hand edits (kavrin_replace, kavrin_insert and kavrin_delete on each
-- field) give, on records of every shape.
CREATE SCHEMA child_views;
SET search_path = child_views, public;
SET datestyle = 'ISO, YMD';
\pset null '(null)'

-- Fields: 1 the order's name, 2 items, 3 quantities, 4 prices (the
-- association: value i of each is line i), 5 what stays. Order 1's
-- quantities are one short, order 2 has subvalues inside a line and empty
-- values, order 3 no lines, order 4 one line, order 5 not even the fields.
CREATE TABLE orders (id integer PRIMARY KEY, rec text);
INSERT INTO orders VALUES
  (1, kavrin_parse_text('o1^disk]tape]label^2]10^19.90]3.50]0.10^keep')),
  (2, kavrin_parse_text('o2^a\b]c]^1]]3^^keep')),
  (3, kavrin_parse_text('o3^^^^keep')),
  (4, kavrin_parse_text('o4^pen^5^1.20^keep')),
  (5, kavrin_parse_text('o5'));

-- kavrin_lines: a row a line up to the longest field, NULL where a field is
-- shorter or a value empty, subvalues kept inside a value or read as an array.
SELECT o.id, l.line, kavrin_show(l.item) AS item, l.qty, l.price FROM orders o,
       kavrin_lines(o.rec, '2', '3', '4') AS l(line integer, item text, qty integer, price numeric(10,2))
ORDER BY o.id, l.line;
SELECT o.id, l.* FROM orders o, kavrin_lines(o.rec, '2', '2.1') AS l(line integer, parts text[], sub text)
ORDER BY o.id, l.line;
-- A record with no lines gives no rows; an outer join keeps it.
SELECT o.id, l.line, l.item FROM orders o
LEFT JOIN LATERAL kavrin_lines(o.rec, '2') AS l(line integer, item text) ON true
WHERE o.id >= 3 ORDER BY o.id;
SELECT count(*) FROM kavrin_lines(NULL::text, '1') AS l(line integer, v text);

-- Each column is what kavrin_to_record reads at the line's position.
SELECT count(*) AS lines, count(*) FILTER (WHERE (l.item, l.qty, l.price, l.parts)
                                 IS DISTINCT FROM (r.item, r.qty, r.price, r.parts)) AS differ
FROM orders o,
     kavrin_lines(o.rec, '2', '3', '4', '2') AS l(line integer, item text, qty integer, price numeric, parts text[]),
     kavrin_to_record(o.rec, '2.' || l.line, '3.' || l.line, '4.' || l.line, '2.' || l.line)
         AS r(item text, qty integer, price numeric, parts text[]);

-- What kavrin_lines refuses.
SELECT * FROM kavrin_lines('a', '1') AS l(line bigint, v text);
SELECT * FROM kavrin_lines('a', '1', '2') AS l(line integer, v text);
SELECT * FROM kavrin_lines('a', '1.1.1') AS l(line integer, v text);
SELECT * FROM kavrin_lines('a', '0') AS l(line integer, v text);
SELECT * FROM kavrin_lines('a', 'x') AS l(line integer, v text);
SELECT * FROM kavrin_lines('a', VARIADIC NULL::text[]) AS l(line integer, v text);
SELECT kavrin_lines('a', '1');
SELECT * FROM kavrin_lines('x]y', '1') AS l(line integer, v integer);

-- The child view: the key, the line, the association's columns.
SELECT kavrin_create_child_view('order_line', 'orders', 'rec', 'item text 2', 'qty integer 3', 'price numeric 4');
\d order_line
SELECT id, line, kavrin_show(item) AS item, qty, price FROM order_line ORDER BY id, line;

-- Each step is run through the view on one copy of the records and by hand
-- on another; after it, each record as the view left it, and whether the
-- hand edits left the same.
CREATE TABLE by_hand (id integer PRIMARY KEY, rec text);
INSERT INTO by_hand SELECT * FROM orders;
CREATE FUNCTION step(through text, hand text) RETURNS TABLE (id integer, rec text, same boolean)
LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE through;
    EXECUTE hand;
    RETURN QUERY SELECT o.id, kavrin_show(o.rec), o.rec IS NOT DISTINCT FROM h.rec
                 FROM orders o JOIN by_hand h USING (id) ORDER BY o.id;
END $$;

-- UPDATE: each changed value at its line; a value past a shorter field's
-- end is created there; NULL empties the value.
SELECT * FROM step($$UPDATE order_line SET qty = 12 WHERE id = 1 AND line = 2$$,
                   $$UPDATE by_hand SET rec = kavrin_replace(rec, 3, 2, 0, '12') WHERE id = 1$$);
SELECT * FROM step($$UPDATE order_line SET qty = 7, price = NULL WHERE id = 1 AND line = 3$$,
                   $$UPDATE by_hand SET rec = kavrin_replace(kavrin_replace(rec, 3, 3, 0, '7'), 4, 3, 0, '') WHERE id = 1$$);
-- A line holding subvalues, and an empty value, in a record with an empty field.
SELECT * FROM step($$UPDATE order_line SET price = 2.5 WHERE id = 2 AND line = 2$$,
                   $$UPDATE by_hand SET rec = kavrin_replace(rec, 4, 2, 0, '2.5') WHERE id = 2$$);
-- Several lines of several records in one statement; a value set to what it
-- was keeps its bytes.
SELECT * FROM step($$UPDATE order_line SET qty = coalesce(qty, 0) + 1, item = item WHERE line <= 2$$,
                   $$UPDATE by_hand SET rec = CASE id
                       WHEN 1 THEN kavrin_replace(kavrin_replace(rec, 3, 1, 0, '3'), 3, 2, 0, '13')
                       WHEN 2 THEN kavrin_replace(kavrin_replace(rec, 3, 1, 0, '2'), 3, 2, 0, '1')
                       WHEN 4 THEN kavrin_replace(rec, 3, 1, 0, '6') ELSE rec END$$);

-- INSERT at a line: later lines move down in every field; at the end when
-- no line is given, into a record with lines, one without, and one without
-- the fields; a shorter field takes the line at its number.
SELECT * FROM step($$INSERT INTO order_line VALUES (1, 2, 'pen', 5, 1.20)$$,
                   $$UPDATE by_hand SET rec = kavrin_insert(kavrin_insert(kavrin_insert(rec, 2, 2, 0, 'pen'),
                                                  3, 2, 0, '5'), 4, 2, 0, '1.20') WHERE id = 1$$);
SELECT * FROM step($$INSERT INTO order_line (id, item, qty) VALUES (4, 'ink', 1), (3, 'cap', 2), (5, 'box', 3)$$,
                   $$UPDATE by_hand SET rec = CASE id
                       WHEN 4 THEN kavrin_insert(kavrin_insert(kavrin_insert(rec, 2, 2, 0, 'ink'), 3, 2, 0, '1'), 4, 2, 0, '')
                       WHEN 3 THEN kavrin_insert(kavrin_insert(kavrin_insert(rec, 2, 1, 0, 'cap'), 3, 1, 0, '2'), 4, 1, 0, '')
                       WHEN 5 THEN kavrin_insert(kavrin_insert(kavrin_insert(rec, 2, 1, 0, 'box'), 3, 1, 0, '3'), 4, 1, 0, '')
                       ELSE rec END$$);
-- New lines at given lines of one record land at those lines of the result.
SELECT * FROM step($$INSERT INTO order_line (id, line, item) VALUES (2, 4, 'd'), (2, 1, 'z')$$,
                   $$UPDATE by_hand SET rec = kavrin_insert(kavrin_insert(kavrin_insert(kavrin_insert(kavrin_insert(
                       kavrin_insert(rec, 2, 1, 0, 'z'), 3, 1, 0, ''), 4, 1, 0, ''), 2, 4, 0, 'd'), 3, 4, 0, ''), 4, 4, 0, '')
                     WHERE id = 2$$);

-- DELETE: lines 2 and 4 as the statement read them, from every field; the
-- only line of a record.
SELECT * FROM step($$DELETE FROM order_line WHERE id = 1 AND line IN (2, 4)$$,
                   $$UPDATE by_hand SET rec = kavrin_delete(kavrin_delete(kavrin_delete(
                       kavrin_delete(kavrin_delete(kavrin_delete(rec, 2, 4, 0), 3, 4, 0), 4, 4, 0), 2, 2, 0), 3, 2, 0), 4, 2, 0)
                     WHERE id = 1$$);
SELECT * FROM step($$DELETE FROM order_line WHERE id = 5$$,
                   $$UPDATE by_hand SET rec = kavrin_delete(kavrin_delete(kavrin_delete(rec, 2, 1, 0), 3, 1, 0), 4, 1, 0)
                     WHERE id = 5$$);

-- RETURNING gives the row as the view then reads it.
BEGIN;
UPDATE order_line SET item = '', price = 1.5 WHERE id = 4 AND line = 1 RETURNING *;
INSERT INTO order_line (id, item, qty) VALUES (4, 'end', 9) RETURNING *;
INSERT INTO order_line VALUES (4, 9, 'far', NULL, 2) RETURNING *;
SELECT * FROM order_line WHERE id = 4 ORDER BY line;
DELETE FROM order_line WHERE id = 4 AND line = 3 RETURNING *;
ROLLBACK;

-- What cannot be made well-defined is refused, and nothing changes.
\set VERBOSITY terse
WITH gone AS (DELETE FROM order_line WHERE id = 1 AND line = 1 RETURNING id)
INSERT INTO order_line (id, item) VALUES (1, 'q');
WITH changed AS (UPDATE order_line SET qty = 1 WHERE id = 1 AND line = 1 RETURNING id)
DELETE FROM order_line WHERE id = 1 AND line = 2;
INSERT INTO order_line (id, line, item) VALUES (1, 2, 'x'), (1, 2, 'y');
INSERT INTO order_line (id, line, item) VALUES (1, 2, 'x'), (1, NULL, 'y');
UPDATE order_line o SET qty = v.q FROM (VALUES (7), (8)) AS v(q) WHERE o.id = 1 AND o.line = 1;
UPDATE order_line SET line = 5 WHERE id = 1 AND line = 1;
UPDATE order_line SET id = 4 WHERE id = 1 AND line = 1;
INSERT INTO order_line (id, item) VALUES (99, 'x');
INSERT INTO order_line VALUES (99, 1, 'x');
INSERT INTO order_line (item) VALUES ('x');
INSERT INTO order_line VALUES (1, 0, 'x');
UPDATE order_line SET item = E'a\xFDb' WHERE id = 1 AND line = 1;
UPDATE order_line SET item = E'a\xFEb' WHERE id = 1 AND line = 1;
\set VERBOSITY default
SELECT count(*) AS differ FROM orders o JOIN by_hand h USING (id) WHERE o.rec IS DISTINCT FROM h.rec;
-- The same write twice, as a join makes it, is one write.
UPDATE order_line o SET qty = v.q FROM (VALUES (7), (7)) AS v(q) WHERE o.id = 1 AND o.line = 1;
DELETE FROM order_line o USING (VALUES (1), (1)) AS v(l) WHERE o.id = 2 AND o.line = v.l;
SELECT id, line, kavrin_show(item) AS item, qty, price FROM order_line WHERE id <= 2 ORDER BY id, line;

-- What kavrin_create_child_view refuses.
SELECT kavrin_create_child_view('bad', 'orders', 'rec', 'items text[] 2', 'first text 2.1');
SELECT kavrin_create_child_view('bad', 'orders', 'rec', 'item text 2', 'again text 2');
SELECT kavrin_create_child_view('bad', 'orders', 'rec', 'sub text 2.1.1');
SELECT kavrin_create_child_view('bad', 'orders', 'rec', 'whole text 0');
SELECT kavrin_create_child_view('bad', 'orders', 'rec', 'line text 2');
SELECT kavrin_create_child_view('bad', 'orders', 'rec', 'id text 2');
SELECT kavrin_create_child_view('bad', 'orders', 'rec', 'a text 2', 'a text 3');
SELECT kavrin_create_child_view('bad', 'orders', 'nope', 'a text 2');
SELECT kavrin_create_child_view('bad', 'orders', 'rec');
CREATE TABLE keyless (id integer, rec text);
SELECT kavrin_create_child_view('bad', 'keyless', 'rec', 'a text 2');
SELECT kavrin_create_child_view('bad', 'order_line', 'item', 'a text 2');
-- The key's index cannot be dropped while the view stands.
\set VERBOSITY terse
ALTER TABLE orders DROP CONSTRAINT orders_pkey;
\set VERBOSITY default
-- A view that is not one is refused by the triggers.
CREATE VIEW pretend AS SELECT id, 1 AS line, rec AS item FROM orders;
CREATE TRIGGER kavrin_child_begin BEFORE UPDATE ON pretend FOR EACH STATEMENT EXECUTE FUNCTION kavrin_child_begin();
CREATE TRIGGER kavrin_child_row INSTEAD OF UPDATE ON pretend FOR EACH ROW EXECUTE FUNCTION kavrin_child_row();
CREATE TRIGGER kavrin_child_end AFTER UPDATE ON pretend FOR EACH STATEMENT EXECUTE FUNCTION kavrin_child_end();
UPDATE pretend SET item = 'x';
SELECT kavrin_child_apply(1, 'x'::text, '1'::xid, 0, '(0,1)', 1);

RESET search_path;
DROP SCHEMA child_views CASCADE;
