-- Typed rows from bytea records in a UTF8 database: text handed to a column,
-- or to a type's input function, is checked against the database encoding.
SELECT current_database() AS regression_db \gset
CREATE DATABASE zorovudi_rows_utf8 TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C';
\c zorovudi_rows_utf8
CREATE EXTENSION zorovudi;
SET datestyle = 'ISO, YMD';
\pset null '(null)'

CREATE FUNCTION outcome(query text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    result text;
BEGIN
    EXECUTE query INTO result;
    RETURN coalesce(result, 'NULL');
EXCEPTION WHEN others THEN
    RETURN 'ERROR ' || SQLSTATE || ': ' || SQLERRM;
END $$;

-- Fields: customer, lines (values of item and quantity), date, a broken
-- UTF-8 sequence, a quantity in broken UTF-8.
CREATE TABLE orders (id int, rec bytea);
INSERT INTO orders VALUES (1, convert_to('Zoë', 'UTF8') || '\xfe'::bytea
    || convert_to('äpple', 'UTF8') || '\xfc'::bytea || convert_to('3', 'UTF8') || '\xfd'::bytea
    || convert_to('poire', 'UTF8') || '\xfc'::bytea || convert_to('12', 'UTF8')
    || '\xfe'::bytea || convert_to('15000', 'UTF8') || '\xfe'::bytea || '\xc328'::bytea
    || '\xfe'::bytea || '\x31c3'::bytea), (2, NULL);

SELECT o.id, c.*
FROM orders o,
     kavrin_to_record(o.rec, '1', '1', '2.1.1', '2.2.2', '2.1', '3', '2')
         AS c(customer text, short varchar(3), item text, qty integer, first_line text[], ordered date, lines bytea)
ORDER BY o.id;

-- A part that holds marks or broken UTF-8 is refused as text, in a column,
-- in an array element and before an input function; as bytea it is taken.
SELECT outcome('SELECT c.v FROM orders, kavrin_to_record(rec, ''2'') AS c(v text) WHERE id = 1') AS marks,
       outcome('SELECT c.v FROM orders, kavrin_to_record(rec, ''4'') AS c(v text) WHERE id = 1') AS broken,
       outcome('SELECT c.v::text FROM orders, kavrin_to_record(rec, ''4'') AS c(v text[]) WHERE id = 1')
           AS broken_element,
       outcome('SELECT c.v::text FROM orders, kavrin_to_record(rec, ''5'') AS c(v integer) WHERE id = 1')
           AS broken_integer,
       outcome('SELECT c.v::text FROM orders, kavrin_to_record(rec, ''4'') AS c(v bytea) WHERE id = 1') AS bytes;

-- kavrin_populate_record takes bytea records too.
CREATE TYPE order_line AS (item text, qty integer);
SELECT o.id, l.* FROM orders o, kavrin_populate_record(NULL::order_line, o.rec, '2.2.1', '2.2.2') AS l ORDER BY o.id;

\c :regression_db
DROP DATABASE zorovudi_rows_utf8;
