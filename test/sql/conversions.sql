-- Conversions between a part's stored and shown forms: kavrin_shown and
-- kavrin_stored on a table of cases read both ways, on text and bytea, what
-- they refuse and with which SQLSTATE, that no setting changes them, the
-- sort key of a right-justified field, and conversions in typed rows.
CREATE SCHEMA conversions;
SET search_path = conversions, public;
\pset null '(null)'

-- ^ field mark, ] value mark, \ subvalue mark.
CREATE FUNCTION mv(text) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT translate($1, '^]\', E'\xFE\xFD\xFC') $$;

CREATE FUNCTION outcome(query text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    result text;
BEGIN
    EXECUTE query INTO result;
    RETURN coalesce(quote_literal(result), 'NULL');
EXCEPTION WHEN others THEN
    RETURN 'ERROR ' || SQLSTATE || ': ' || SQLERRM;
END $$;

-- Each stored form shows as its shown form and each shown form is stored as
-- its stored form: the round trip both ways, as text and as bytea.
CREATE TABLE cases (conversion text, stored text, shown text);
INSERT INTO cases VALUES
    ('decimal(2)', '1990', '19.90'),
    ('decimal(2)', '-5', '-0.05'),
    ('decimal(2)', '-199', '-1.99'),
    ('decimal(2)', '0', '0.00'),
    ('decimal(0)', '-42', '-42'),
    ('decimal(4)', '12', '0.0012'),
    ('decimal(2)', '123456789012345678901234567890', '1234567890123456789012345678.90'),
    ('decimal(2) thousands(,)', '123456789', '1,234,567.89'),
    ('decimal(2) thousands(,)', '-100000', '-1,000.00'),
    ('decimal(0) thousands( )', '1234567', '1 234 567'),
    ('decimal(2) sign(after)', '-1990', '19.90-'),
    ('decimal(2) scale(2)', '199000', '19.90'),
    ('decimal(2) scale(2)', '-500', '-0.05'),
    ('decimal(1) scale(3) thousands(,) sign(after)', '-12345000', '1,234.5-'),
    ('date', '0', '1967-12-31'),
    ('date', '-1', '1967-12-30'),
    ('date', '-55538', '1815-12-10'),
    ('date', '-25000', '1899-07-20'),
    ('date', '48000', '2099-06-01'),
    ('date', '85000', '2200-09-20'),
    ('date', '60', '1968-02-29'),
    ('date', '-718430', '0001-01-01'),
    ('date', '2933628', '9999-12-31'),
    ('date(dd mon yyyy)', '-55538', '10 dec 1815'),
    ('date(Mon dd, yyyy)', '20454', 'Dec 31, 2023'),
    ('date(dd/mm/yyyy)', '-1', '30/12/1967'),
    ('date(yyyymmdd)', '11689', '20000101'),
    ('time', '0', '00:00:00'),
    ('time', '86399', '23:59:59'),
    ('time', '5400', '01:30:00'),
    ('time(hh:mm)', '0', '00:00'),
    ('time(hh:mm)', '86340', '23:59'),
    ('upper', 'ADA 12', 'ADA 12'),
    ('lower', 'ada-12', 'ada-12'),
    -- Empty parts stay empty; parts that hold marks convert value by value.
    ('decimal(2)', '', ''),
    ('date', '', ''),
    ('time', '', ''),
    ('decimal(2)', mv('1990]350]]-5'), mv('19.90]3.50]]-0.05')),
    ('date', mv('0\-1^60'), mv('1967-12-31\1967-12-30^1968-02-29'));
SELECT c.conversion, kavrin_show(c.stored) AS stored, kavrin_show(c.shown) AS shown,
       kavrin_shown(c.stored, c.conversion) = c.shown AS shows,
       kavrin_stored(c.shown, c.conversion) = c.stored AS stores,
       kavrin_shown(convert_to(c.stored, 'SQL_ASCII'), c.conversion) = convert_to(c.shown, 'SQL_ASCII')
           AND kavrin_stored(convert_to(c.shown, 'SQL_ASCII'), c.conversion) = convert_to(c.stored, 'SQL_ASCII')
           AS as_bytea
FROM cases c;

-- One way only: stored forms that are not normal, rounding at the last
-- shown digit (half away from zero, the sign apart), shown forms taken back
-- that another writes, and the conversions that show a part of the value.
SELECT c.conversion, c.stored, kavrin_shown(c.stored, c.conversion) AS shown
FROM (VALUES ('decimal(2)', '007'), ('decimal(2)', '+5'), ('decimal(2)', '-0'),
             ('decimal(2) scale(1)', '19994'), ('decimal(2) scale(1)', '19995'), ('decimal(2) scale(1)', '-19995'),
             ('decimal(2) scale(1)', '99995'), ('decimal(2) scale(1)', '-4'), ('decimal(2) scale(1)', '-5'),
             ('decimal(0) scale(3)', '499'), ('decimal(0) scale(3)', '500'), ('time(hh:mm)', '86399'),
             ('date', '00012'), ('upper', 'Zoë ada'), ('lower', 'ZOË ADA'), ('substr(2,3)', 'abcdef'),
             ('substr(5,10)', 'abcdef'), ('substr(7,1)', 'abcdef'), ('group(-,2)', '555-0101'),
             ('group(-,1,2)', 'a-b-c'), ('group( ,2)', 'Ada King Lovelace'), ('group(-,4)', 'a-b-c')) AS c(conversion, stored);
SELECT c.conversion, c.shown, kavrin_stored(c.shown, c.conversion) AS stored
FROM (VALUES ('decimal(2)', '19.9'), ('decimal(2)', '19'), ('decimal(2)', '+19.90'), ('decimal(2)', '-0.00'),
             ('decimal(2)', '19.900'), ('decimal(2)', '.5'), ('decimal(2) scale(1)', '19.995'),
             ('decimal(2) thousands(,)', '1234567.89'), ('decimal(2) sign(after)', '-19.90'),
             ('date(dd/mm/yyyy)', '1/2/2024'), ('date(dd mon yyyy)', '10 DEC 1815'), ('date', '2024-02-29'),
             ('time', '9:05:00'), ('upper', 'Smith')) AS c(conversion, shown);

-- An absent part is an empty one: nothing to convert.
SELECT kavrin_shown(kavrin_extract_text(mv('1990^x'), 9), 'decimal(2)') AS absent,
       kavrin_shown(kavrin_extract_text(mv('1990^x'), 1), 'decimal(2)') AS present;

-- What each refuses, quoting the value and the conversion, with its
-- SQLSTATE: a value not of the form (22P02), a number the stored form cannot
-- hold (22003), no such date or time (22008), a conversion that cannot be
-- written back (0A000), an unknown or malformed conversion (22P02).
SELECT q.query, outcome(q.query)
FROM (VALUES ($$SELECT kavrin_shown('12a', 'decimal(2)')$$), ($$SELECT kavrin_shown('19.90', 'decimal(2)')$$),
             ($$SELECT kavrin_shown(mv('1]x]3'), 'decimal(2)')$$),
             ($$SELECT kavrin_stored('12.345', 'decimal(2)')$$), ($$SELECT kavrin_stored('19.90-', 'decimal(2)')$$),
             ($$SELECT kavrin_stored('12,34.00', 'decimal(2) thousands(,)')$$),
             ($$SELECT kavrin_stored('1e3', 'decimal(2)')$$), ($$SELECT kavrin_stored(' 1', 'decimal(2)')$$),
             ($$SELECT kavrin_shown('-718431', 'date')$$), ($$SELECT kavrin_shown('99999999999', 'date')$$),
             ($$SELECT kavrin_shown('20813.75', 'date')$$),
             ($$SELECT kavrin_stored('31 feb 2024', 'date(dd mon yyyy)')$$),
             ($$SELECT kavrin_stored('1900-02-29', 'date')$$), ($$SELECT kavrin_stored('24-01-01', 'date')$$),
             ($$SELECT kavrin_shown('86400', 'time')$$), ($$SELECT kavrin_shown('-1', 'time')$$),
             ($$SELECT kavrin_stored('24:00:00', 'time')$$), ($$SELECT kavrin_stored('23:59:59', 'time(hh:mm)')$$),
             ($$SELECT kavrin_stored('abc', 'substr(1,2)')$$), ($$SELECT kavrin_stored('a-b', 'group(-,1)')$$),
             ($$SELECT kavrin_shown('1', 'money')$$), ($$SELECT kavrin_shown('1', 'Decimal(2)')$$),
             ($$SELECT kavrin_shown('1', 'decimal(19)')$$), ($$SELECT kavrin_shown('1', 'decimal(2) scale(1) scale(2)')$$),
             ($$SELECT kavrin_shown('1', 'decimal(2) thousands(.)')$$), ($$SELECT kavrin_shown('1', 'date(dd/mm)')$$),
             ($$SELECT kavrin_shown('1', 'substr(0,2)')$$), ($$SELECT kavrin_shown('1', 'group(-,0)')$$),
             ($$SELECT kavrin_shown('1', 'time(hh)')$$), ($$SELECT kavrin_shown('1', '')$$),
             -- Bytes that are no text are quoted in the shown notation, a long value cut.
             ($$SELECT kavrin_shown(E'12\x01\xFB', 'decimal(2)')$$),
             ($$SELECT kavrin_shown(repeat('7', 70) || 'x', 'decimal(2)')$$)) AS q(query);
SELECT kavrin_shown(NULL, 'decimal(2)') AS null_part, kavrin_shown('1', NULL) AS null_conversion,
       kavrin_stored(NULL::bytea, 'decimal(2)') AS null_shown;

-- A write that a conversion refuses changes nothing.
CREATE TABLE prices (id integer PRIMARY KEY, rec text);
INSERT INTO prices VALUES (1, mv('disk^1990'));
UPDATE prices SET rec = kavrin_replace(rec, 2, 0, 0, kavrin_stored('12.345', 'decimal(2)')) WHERE id = 1;
UPDATE prices SET rec = kavrin_replace(rec, 2, 0, 0, kavrin_stored('12.34', 'decimal(2)')) WHERE id = 1;
SELECT kavrin_show(rec) FROM prices;

-- No setting of the session changes a conversion: the same results under
-- other date, interval and time zone settings.
CREATE TABLE results AS SELECT c.*, kavrin_shown(c.stored, c.conversion) AS shown_now FROM cases c;
SET datestyle = 'SQL, DMY';
SET intervalstyle = 'sql_standard';
SET timezone = 'Pacific/Kiritimati';
SET extra_float_digits = -15;
SELECT count(*) AS cases,
       count(*) FILTER (WHERE kavrin_shown(stored, conversion) <> shown_now
                           OR kavrin_stored(shown, conversion) <> stored) AS changed_by_settings
FROM results;
RESET ALL;
SET search_path = conversions, public;

-- Both are immutable, strict and parallel safe, for indexes and workers.
SELECT p.oid::regprocedure AS function, provolatile, proparallel, proisstrict
FROM pg_proc p WHERE proname IN ('kavrin_shown', 'kavrin_stored', 'kavrin_sort_key')
ORDER BY p.oid::regprocedure::text;

-- A right-justified field sorts as numbers where its parts are numbers;
-- left-justified by its bytes. The key takes an expression index.
CREATE TABLE amounts (id integer PRIMARY KEY, rec text);
INSERT INTO amounts VALUES (1, mv('x^10')), (2, mv('x^9')), (3, mv('x^-5')), (4, mv('x^10.5')), (5, mv('x^')),
    (6, mv('x^A10')), (7, mv('x^A9')), (8, mv('x^007')), (9, mv('x^-0.5')), (10, mv('x^2]30')), (11, mv('x^2]4'));
SELECT string_agg(kavrin_show(kavrin_extract_text(rec, 2)), ' ' ORDER BY kavrin_sort_key(kavrin_extract_text(rec, 2)), id)
           AS right_justified,
       string_agg(kavrin_show(kavrin_extract_text(rec, 2)), ' '
                  ORDER BY kavrin_sort_key(kavrin_extract_text(rec, 2), 'L'), id) AS left_justified
FROM amounts;
CREATE INDEX amounts_order ON amounts (kavrin_sort_key(kavrin_extract_text(rec, 2)));
SET enable_seqscan = off;
EXPLAIN (COSTS OFF) SELECT id FROM amounts ORDER BY kavrin_sort_key(kavrin_extract_text(rec, 2));
SELECT string_agg(id::text, ' ') AS by_index FROM (SELECT id FROM amounts ORDER BY kavrin_sort_key(kavrin_extract_text(rec, 2))) s;
RESET enable_seqscan;
SELECT outcome($$SELECT kavrin_sort_key('1', 'X')$$), outcome($$SELECT kavrin_sort_key('1', 'right')$$),
       kavrin_sort_key('\x3130'::bytea) = kavrin_sort_key('10') AS bytea_alike;

-- Typed rows: a position may carry a conversion; the part is converted,
-- then typed. An array converts element by element; a date or interval
-- column takes the stored number itself, so no DateStyle misreads the shown
-- form; an empty shown form is NULL, as an empty part is.
CREATE TABLE orders (id integer PRIMARY KEY, rec text);
INSERT INTO orders VALUES
    (1, mv('ada^1990]350]10^-55538^5400^Ada Lovelace^x-1990')),
    (2, mv('alan^-5^0^86399^Alan Turing^')),
    (3, mv('^^^^^')),
    (4, NULL);
SET datestyle = 'SQL, MDY';
SELECT o.id, r.*
FROM orders o,
     kavrin_to_record(o.rec, '1 upper', '2.1 decimal(2)', '2 decimal(2)', '3 date', '3 date(dd/mm/yyyy)',
                      '3 date(dd/mm/yyyy)', '4 time(hh:mm)', '4 time', '5 group( ,2)', '6 group(-,2)')
         AS r(name text, price numeric(10,2), prices numeric[], born date, born_shown text, born_at timestamp,
              call_shown text, call_time interval, second_name text, code integer)
ORDER BY o.id;
RESET datestyle;
-- They read what kavrin_shown gives, typed.
SELECT count(*) AS records,
       count(*) FILTER (WHERE (r.price, r.name, r.born_shown)
                              IS DISTINCT FROM (nullif(kavrin_shown(kavrin_extract_text(o.rec, 2, 1), 'decimal(2)'), '')::numeric,
                                                nullif(kavrin_shown(kavrin_extract_text(o.rec, 1), 'upper'), ''),
                                                nullif(kavrin_shown(kavrin_extract_text(o.rec, 3), 'date(dd mon yyyy)'), '')))
           AS disagreeing
FROM orders o, kavrin_to_record(o.rec, '2.1 decimal(2)', '1 upper', '3 date(dd mon yyyy)')
    AS r(price numeric, name text, born_shown text);
CREATE TYPE order_line AS (name text, price numeric);
SELECT l.* FROM orders o, kavrin_populate_record(NULL::order_line, o.rec, '1', '2.2 decimal(2) thousands(,)') AS l
WHERE o.id = 1;
-- Errors name the value, the conversion and the column; bad conversions
-- are refused before any row is read.
SELECT q.query, outcome(q.query)
FROM (VALUES ($$SELECT r.p::text FROM orders o, kavrin_to_record(o.rec, '5 decimal(2)') AS r(p numeric) WHERE o.id = 1$$),
             ($$SELECT r.d::text FROM orders o, kavrin_to_record(o.rec, '2 date') AS r(d date) WHERE o.id = 1$$),
             ($$SELECT r.d::text FROM orders o, kavrin_to_record(o.rec, '5 date(dd mon yyyy)') AS r(d date) WHERE o.id = 1$$),
             ($$SELECT r.t::text FROM orders o, kavrin_to_record(o.rec, '3 time') AS r(t interval) WHERE o.id = 1$$),
             ($$SELECT r.p::text FROM orders o, kavrin_to_record(o.rec, '2 decimal(x)') AS r(p numeric)$$),
             ($$SELECT r.p::text FROM orders o, kavrin_to_record(o.rec, '2 ') AS r(p numeric)$$),
             ($$SELECT r.p::text FROM orders o, kavrin_to_record(o.rec, 'decimal(2)') AS r(p numeric)$$)) AS q(query);
