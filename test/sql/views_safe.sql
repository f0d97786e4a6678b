-- Views made by kavrin_create_view write what a table with the same columns
-- would store: the intended operators whatever the creator's search_path,
-- a parent's rows alone, a key that cannot be dropped from under the rules,
-- every changed written form, composites with NULL fields, one form
-- whatever the session's settings, and a volatile value computed once.
CREATE SCHEMA views_safe;
SET search_path = views_safe, public;
SET datestyle = 'ISO, YMD';
\pset null '(null)'

-- An operator planted in a schema of the creator's search_path, by a role
-- that may create there, is never bound by the rules: it would raise.
CREATE ROLE regress_zv_planter;
CREATE SCHEMA planted;
GRANT CREATE, USAGE ON SCHEMA planted TO regress_zv_planter;
SET ROLE regress_zv_planter;
CREATE FUNCTION planted.arrays_equal(text[], text[]) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'the planted operator ran as %', current_user;
END $$;
CREATE OPERATOR planted.= (LEFTARG = text[], RIGHTARG = text[], FUNCTION = planted.arrays_equal);
CREATE FUNCTION planted.ints_equal(integer, integer) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'the planted operator ran as %', current_user;
END $$;
CREATE OPERATOR planted.= (LEFTARG = integer, RIGHTARG = integer, FUNCTION = planted.ints_equal);
RESET ROLE;
CREATE TABLE tagged (id integer PRIMARY KEY, rec text);
INSERT INTO tagged VALUES (1, 'Ada' || E'\xFE' || 'a' || E'\xFD' || 'b');
SET search_path = planted, views_safe, public;
SELECT kavrin_create_view('views_safe.tagged_v', 'views_safe.tagged', 'rec', 'name text 1', 'tags text[] 2');
UPDATE views_safe.tagged_v SET tags = '{c}' WHERE id = 1 RETURNING id, name, tags;
INSERT INTO views_safe.tagged_v VALUES (2, 'Eve', '{d}') RETURNING id, name, tags;
DELETE FROM views_safe.tagged_v WHERE id = 2 RETURNING id;
SET search_path = views_safe, public;
SELECT count(*) AS planted_operators_used
FROM pg_depend d JOIN pg_operator o ON o.oid = d.refobjid AND d.refclassid = 'pg_operator'::regclass
WHERE d.classid = 'pg_rewrite'::regclass AND o.oprnamespace = 'planted'::regnamespace;

-- A parent's view holds the parent's rows and writes only them, even where a
-- child row shares a key.
CREATE TABLE parent (id integer PRIMARY KEY, rec text);
CREATE TABLE child () INHERITS (parent);
INSERT INTO parent VALUES (1, 'parent-row' || E'\xFE' || 'a');
INSERT INTO child VALUES (1, 'child-row' || E'\xFE' || 'b');
SELECT kavrin_create_view('parent_v', 'parent', 'rec', 'name text 1', 'f2 text 2');
SELECT * FROM parent_v;
UPDATE parent_v SET f2 = 'changed' WHERE name = 'child-row';
UPDATE parent_v SET f2 = 'changed' WHERE id = 1;
SELECT tableoid::regclass, id, kavrin_show(rec) FROM parent ORDER BY 1;

-- The key the rules find rows by cannot be dropped while the view stands.
CREATE TABLE keyed (id integer CONSTRAINT keyed_key PRIMARY KEY, rec text);
SELECT kavrin_create_view('keyed_v', 'keyed', 'rec', 'name text 1');
\set VERBOSITY terse
ALTER TABLE keyed DROP CONSTRAINT keyed_key;
\set VERBOSITY default
DROP VIEW keyed_v;
ALTER TABLE keyed DROP CONSTRAINT keyed_key;

-- A value the type's equality calls equal to the old one is still written
-- when its written form differs, as a table stores it; an unchanged value
-- stored in another form (007 for 7) keeps its bytes.
CREATE EXTENSION IF NOT EXISTS citext;
CREATE TABLE typed (id integer PRIMARY KEY, rec text);
INSERT INTO typed VALUES (1, concat_ws(E'\xFE', 'abc', '1.0', '-0', '007'));
SELECT kavrin_create_view('typed_v', 'typed', 'rec', 'code citext 1', 'amount numeric 2', 'ratio float8 3',
                          'count integer 4');
UPDATE typed_v SET code = 'ABC';
UPDATE typed_v SET amount = 1.00;
UPDATE typed_v SET ratio = 0;
UPDATE typed_v SET count = 7;
SELECT kavrin_show(rec) FROM typed;

-- A composite with a NULL field is written on INSERT as on UPDATE.
CREATE TYPE pair AS (a integer, b integer);
CREATE TABLE pairs (id integer PRIMARY KEY, rec text);
SELECT kavrin_create_view('pairs_v', 'pairs', 'rec', 'p pair 1', 'q pair 2');
INSERT INTO pairs_v VALUES (1, ROW(1, NULL), ROW(NULL, NULL));
UPDATE pairs_v SET p = ROW(2, NULL) WHERE id = 1;
INSERT INTO pairs_v VALUES (2, NULL, ROW(3, 4));
SELECT id, kavrin_show(rec) FROM pairs ORDER BY id;

-- One written form whatever DateStyle, IntervalStyle, TimeZone or
-- extra_float_digits: it reads back as the value written.
CREATE TABLE settings (id integer PRIMARY KEY, rec text);
INSERT INTO settings VALUES (1, ''), (2, '');
SELECT kavrin_create_view('settings_v', 'settings', 'rec', 'at timestamptz 1', 'x float8 2');
SET datestyle = 'SQL, DMY';
SET timezone = 'Europe/Berlin';
SET extra_float_digits = 0;
SET intervalstyle = 'sql_standard';
UPDATE settings_v SET at = '2024-02-01 10:00:00+01', x = 0.1::float8 + 0.2::float8 WHERE id = 1;
INSERT INTO settings_v VALUES (3, '2024-02-01 10:00:00+01', 1e-5);
RESET datestyle;
RESET timezone;
RESET extra_float_digits;
RESET intervalstyle;
SELECT id, kavrin_show(rec) FROM settings ORDER BY id;
SELECT id, at = '2024-02-01 09:00:00+00' AS same_instant,
       x = CASE id WHEN 1 THEN 0.1::float8 + 0.2::float8 ELSE 1e-5 END AS same_float
FROM settings_v WHERE id IN (1, 3) ORDER BY id;

-- A volatile value is computed once a row.
CREATE SEQUENCE counter;
CREATE TABLE counted (id integer PRIMARY KEY, rec text);
INSERT INTO counted SELECT i, '' FROM generate_series(1, 3) AS i;
SELECT kavrin_create_view('counted_v', 'counted', 'rec', 'n integer 1', 'm bigint 2');
UPDATE counted_v SET n = nextval('counter'), m = 0;
INSERT INTO counted_v VALUES (4, nextval('counter'));
SELECT id, n, m FROM counted_v ORDER BY id;
SELECT last_value FROM counter;

-- The columns a statement does not set are neither computed nor written;
-- those it sets from other columns, or from another row of the same view,
-- are. The same when the view is kept as a subquery (security_barrier).
CREATE TABLE copied (id integer PRIMARY KEY, rec text);
INSERT INTO copied VALUES (1, concat_ws(E'\xFE', 'a1', '11', '007')), (2, concat_ws(E'\xFE', 'a2', '22', '008'));
SELECT kavrin_create_view('copied_v', 'copied', 'rec', 'a text 1', 'b integer 2', 'c integer 3');
BEGIN;
UPDATE copied_v SET a = b::text, b = length(a) WHERE id = 1;
UPDATE copied_v SET b = o.b, a = o.a FROM copied_v o WHERE o.id = copied_v.id - 1;
SELECT id, kavrin_show(rec) FROM copied ORDER BY id;
ROLLBACK;
ALTER VIEW copied_v SET (security_barrier = true);
UPDATE copied_v SET a = b::text, b = length(a) WHERE id = 1;
UPDATE copied_v SET b = o.b, a = o.a FROM copied_v o WHERE o.id = copied_v.id - 1;
SELECT id, kavrin_show(rec) FROM copied ORDER BY id;

-- kavrin_remake_view makes a view again with the columns it was made with,
-- for its owner alone, and refuses any other view.
SELECT kavrin_remake_view('copied_v');
SELECT id, a, b, c FROM copied_v ORDER BY id;
CREATE VIEW plain_v AS SELECT id FROM copied;
SELECT kavrin_remake_view('plain_v');
CREATE ROLE regress_zv_not_owner;
GRANT USAGE ON SCHEMA views_safe TO regress_zv_not_owner;
SET ROLE regress_zv_not_owner;
SELECT kavrin_remake_view('copied_v');
RESET ROLE;
REVOKE USAGE ON SCHEMA views_safe FROM regress_zv_not_owner;
DROP ROLE regress_zv_not_owner;

RESET search_path;
DROP SCHEMA views_safe CASCADE;
DROP SCHEMA planted CASCADE;
DROP ROLE regress_zv_planter;
