-- Views of kavrin_create_view with conversions, and made from the
-- dictionary: they read what kavrin_to_record reads with the same
-- conversions, write a value back through its conversion, keep every byte
-- no column covers, and refuse a write to a column whose conversion cannot
-- be written back, naming it.
CREATE SCHEMA views_converted;
SET search_path = views_converted, public;
SET datestyle = 'ISO, YMD';
\pset null '(null)'

-- Fields: 1 a code, 2 a price in cents, 3 a day number, 4 seconds, 5 prices
-- of lines (values, in cents), 6 left alone.
CREATE TABLE item (id integer PRIMARY KEY, rec text);
INSERT INTO item VALUES
    (1, concat_ws(E'\xFE', 'abc-12', '1990', '20813', '5400', '100' || E'\xFD' || '-5' || E'\xFD' || '0', 'kept')),
    (2, concat_ws(E'\xFE', '', '', '', '', '', 'kept')),
    (3, 'xyz-99'),
    (4, NULL);
SELECT kavrin_define('item', 'rec', 'code text 1 upper');
SELECT kavrin_define('item', 'rec', 'family text 1 group(-,1)');
SELECT kavrin_define('item', 'rec', 'price numeric(12,2) 2 decimal(2)');
SELECT kavrin_define('item', 'rec', 'amount numeric 2 decimal(2)');
SELECT kavrin_define('item', 'rec', 'day text 3 date(dd mon yyyy)');
SELECT kavrin_define('item', 'rec', 'born date 3 date');
SELECT kavrin_define('item', 'rec', 'at text 4 time(hh:mm)');
SELECT kavrin_define('item', 'rec', 'prices numeric[] 5 decimal(2)', 'lines');

-- A view of bare names takes the dictionary's entries.
SELECT kavrin_create_view('item_v', 'item', 'rec', 'code', 'family', 'price', 'amount', 'day', 'born', 'at', 'prices');
SELECT * FROM item_v ORDER BY id;

-- It reads what kavrin_to_record reads with the same conversions.
SELECT count(*) AS rows,
       count(*) FILTER (WHERE (v.code, v.family, v.price, v.amount, v.day, v.born, v.at, v.prices)
                              IS DISTINCT FROM (r.code, r.family, r.price, r.amount, r.day, r.born, r.at, r.prices))
           AS disagreeing
FROM item i JOIN item_v v USING (id),
     kavrin_to_record(i.rec, '1 upper', '1 group(-,1)', '2 decimal(2)', '2 decimal(2)', '3 date(dd mon yyyy)', '3 date',
                      '4 time(hh:mm)', '5 decimal(2)')
         AS r(code text, family text, price numeric(12,2), amount numeric, day text, born date, at text,
              prices numeric[]);

-- Written back through their conversions; every other byte stays.
BEGIN;
UPDATE item_v SET price = 20.5 WHERE id = 1 RETURNING id, price;
UPDATE item_v SET day = '11 dec 1815' WHERE id = 1 RETURNING id, day, born;
UPDATE item_v SET at = '02:30', prices = '{1.50,-0.05}' WHERE id = 1 RETURNING id, at, prices;
UPDATE item_v SET code = 'def-34' WHERE id = 1 RETURNING id, code, family;
UPDATE item_v SET price = 0.01, day = '01 jan 1968' WHERE id = 2 RETURNING id, price, day;
INSERT INTO item_v (id, code, price, born) VALUES (5, 'new', -3.5, '2000-02-29') RETURNING *;
SELECT id, kavrin_show(rec) FROM item ORDER BY id;
ROLLBACK;

-- A value stored otherwise than its conversion would store it keeps its
-- bytes until it changes.
BEGIN;
UPDATE item SET rec = kavrin_replace(rec, 2, 0, 0, '001990') WHERE id = 1;
UPDATE item_v SET code = 'abc-12' WHERE id = 1;
SELECT kavrin_extract_text(rec, 2) FROM item WHERE id = 1;
UPDATE item_v SET price = 19.90, at = '01:30' WHERE id = 1;
SELECT kavrin_extract_text(rec, 2), kavrin_extract_text(rec, 4) FROM item WHERE id = 1;
ROLLBACK;

-- What is refused, naming the column, and nothing changes.
UPDATE item_v SET family = 'qq' WHERE id = 1;
INSERT INTO item_v (id, family) VALUES (6, 'qq');
UPDATE item_v SET amount = 1.234 WHERE id = 1;
UPDATE item_v SET day = '31 feb 2024' WHERE id = 1;
SELECT kavrin_create_view('item_w', 'item', 'rec', 'nosuch');
SELECT id, kavrin_show(rec) FROM item ORDER BY id;

-- A dictionary entry changed afterwards leaves the view as it was, and
-- kavrin_remake_view keeps the columns it was made with; the view made
-- anew from the dictionary takes the entry as it now is.
SELECT kavrin_define('item', 'rec', 'price numeric(12,3) 2 decimal(3)');
SELECT price FROM item_v WHERE id = 1;
SELECT kavrin_remake_view('item_v');
SELECT price FROM item_v WHERE id = 1;
DROP VIEW item_v;
SELECT kavrin_create_view('item_v', 'item', 'rec', 'code', 'price');
SELECT price FROM item_v WHERE id = 1;

-- A child view reads and writes the lines of a converted field the same way.
SELECT kavrin_create_child_view('item_line', 'item', 'rec', 'price numeric 5 decimal(2)');
SELECT * FROM item_line ORDER BY id, line;
BEGIN;
UPDATE item_line SET price = 7.25 WHERE id = 1 AND line = 2 RETURNING *;
INSERT INTO item_line (id, price) VALUES (1, 0.5) RETURNING *;
SELECT kavrin_show(kavrin_extract_text(rec, 5)) FROM item WHERE id = 1;
ROLLBACK;

RESET search_path;
DROP SCHEMA views_converted CASCADE;
