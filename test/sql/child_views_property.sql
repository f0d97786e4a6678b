-- A random sequence of UPDATE, INSERT and DELETE of lines through a child
-- view, from a fixed seed, on records of many shapes, beside the same
-- changes made by hand: the records stay those the hand edits make, the
-- fields of an association whose counts were equal stay equal (the values
-- written are never empty: a field of one empty value is an empty field),
-- and every byte outside the association stays as it was.
CREATE SCHEMA child_property;
SET search_path = child_property, public;
SELECT setseed(0.34);

-- Fields 1 and 5 lie outside the association of fields 2, 3 and 4, and a
-- sixth field holds all three marks. Records 1 to 20 start with equal
-- counts (0 to 4 lines), 21 to 30 ragged.
CREATE TABLE orders (id integer PRIMARY KEY, rec text);
INSERT INTO orders
SELECT id, concat_ws(E'\xFE', 'order ' || id,
                     (SELECT coalesce(string_agg('item' || i, E'\xFD'), '') FROM generate_series(1, lines) i),
                     (SELECT coalesce(string_agg((id * i)::text, E'\xFD'), '') FROM generate_series(1, lines + shorter) i),
                     (SELECT coalesce(string_agg(i || '.5' || E'\xFC' || 'x', E'\xFD'), '') FROM generate_series(1, lines) i),
                     'keep ' || id, 'a' || E'\xFD' || 'b' || E'\xFC' || 'c')
FROM (SELECT id, id % 5 AS lines, CASE WHEN id > 20 THEN id % 3 - 1 ELSE 0 END AS shorter
      FROM generate_series(1, 30) AS id) AS shapes;
CREATE TABLE by_hand AS SELECT * FROM orders;
CREATE TABLE started AS SELECT * FROM orders;
SELECT kavrin_create_child_view('order_line', 'orders', 'rec', 'item text 2', 'qty integer 3', 'price text[] 4');

-- The association's fields emptied: what stays outside it.
CREATE FUNCTION outside(rec text) RETURNS text LANGUAGE sql IMMUTABLE
AS $$ SELECT kavrin_replace(kavrin_replace(kavrin_replace(rec, 2, 0, 0, ''), 3, 0, 0, ''), 4, 0, 0, '') $$;

DO $$
DECLARE
    r integer;
    n_lines integer;
    at integer;
    other integer;
    new_item text;
    new_qty integer;
    kind float8;
BEGIN
    FOR step IN 1 .. 400 LOOP
        r := 1 + floor(random() * 30)::integer;
        SELECT greatest(kavrin_count(rec, 2), kavrin_count(rec, 3), kavrin_count(rec, 4)) INTO n_lines
        FROM by_hand WHERE id = r;
        kind := random();
        new_item := 'i' || step;
        new_qty := step;
        IF kind < 0.35 AND n_lines > 0 THEN
            -- One line's columns, or one column of every line.
            at := 1 + floor(random() * n_lines)::integer;
            IF random() < 0.7 THEN
                UPDATE order_line SET qty = coalesce(qty, 0) + 1000, price = ARRAY['p' || step] WHERE id = r AND line = at;
                UPDATE by_hand SET rec = kavrin_replace(kavrin_replace(rec, 3, at, 0, (coalesce((
                    SELECT l.qty FROM kavrin_lines(rec, '3') AS l(line integer, qty integer) WHERE l.line = at), 0) + 1000)::text),
                    4, at, 0, 'p' || step) WHERE id = r;
            ELSE
                UPDATE order_line SET item = item || '+' WHERE id = r;
                FOR k IN 1 .. n_lines LOOP
                    UPDATE by_hand SET rec = kavrin_replace(rec, 2, k, 0, (
                        SELECT l.item FROM kavrin_lines(rec, '2') AS l(line integer, item text) WHERE l.line = k) || '+')
                    WHERE id = r AND kavrin_extract_text(rec, 2, k) <> '';
                END LOOP;
            END IF;
        ELSIF kind < 0.7 THEN
            IF random() < 0.5 THEN
                INSERT INTO order_line (id, item, qty, price) VALUES (r, new_item, new_qty, ARRAY['n' || step, 'm']);
                at := n_lines + 1;
            ELSE
                at := 1 + floor(random() * (n_lines + 1))::integer;
                INSERT INTO order_line VALUES (r, at, new_item, new_qty, ARRAY['n' || step, 'm']);
            END IF;
            UPDATE by_hand SET rec = kavrin_insert(kavrin_insert(kavrin_insert(rec, 2, at, 0, new_item),
                                                   3, at, 0, new_qty::text), 4, at, 0, 'n' || step || E'\xFC' || 'm')
            WHERE id = r;
        ELSIF n_lines > 0 THEN
            -- One line, or two in one statement, as the statement read them.
            at := 1 + floor(random() * n_lines)::integer;
            other := 1 + floor(random() * n_lines)::integer;
            DELETE FROM order_line WHERE id = r AND order_line.line IN (at, other);
            FOR k IN REVERSE n_lines .. 1 LOOP
                IF k = at OR k = other THEN
                    UPDATE by_hand SET rec = kavrin_delete(kavrin_delete(kavrin_delete(rec, 2, k, 0), 3, k, 0), 4, k, 0)
                    WHERE id = r;
                END IF;
            END LOOP;
        END IF;
    END LOOP;
END $$;

SELECT count(*) AS records,
       count(*) FILTER (WHERE o.rec IS DISTINCT FROM h.rec) AS unlike_by_hand,
       count(*) FILTER (WHERE outside(o.rec) IS DISTINCT FROM outside(s.rec)) AS changed_outside,
       count(*) FILTER (WHERE s.id <= 20 AND NOT (kavrin_count(o.rec, 2) = kavrin_count(o.rec, 3)
                                                AND kavrin_count(o.rec, 3) = kavrin_count(o.rec, 4))) AS counts_apart
FROM orders o JOIN by_hand h USING (id) JOIN started s USING (id);
-- The sequence did change the records.
SELECT count(*) FILTER (WHERE o.rec <> s.rec) > 20 AS most_changed FROM orders o JOIN started s USING (id);

RESET search_path;
DROP SCHEMA child_property CASCADE;
