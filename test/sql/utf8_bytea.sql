-- In a UTF8 database records are bytea, and text results are checked against
-- the database encoding.
SELECT current_database() AS regression_db \gset
CREATE DATABASE zorovudi_utf8 TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C';
\c zorovudi_utf8
CREATE EXTENSION zorovudi;

CREATE TABLE orders (rec bytea);
-- Fields: customer, lines (values with subvalues), date
INSERT INTO orders VALUES (convert_to('Zoë', 'UTF8') || '\xfe'::bytea
    || convert_to('apple', 'UTF8') || '\xfc'::bytea || convert_to('3', 'UTF8') || '\xfd'::bytea
    || convert_to('poire', 'UTF8') || '\xfc'::bytea || convert_to('12', 'UTF8')
    || '\xfe'::bytea || convert_to('15000', 'UTF8'));

SELECT kavrin_extract_text(rec, 1) AS customer,
       kavrin_extract_text(rec, 2, 2, 1) AS item,
       kavrin_extract_text2(rec, 2, 1, 2) AS qty,
       kavrin_extract_text2(rec, 4) IS NULL AS absent,
       kavrin_extract_bytea(rec, 2, 1) AS line_bytes,
       kavrin_extract_date(rec, 3) AS ordered
FROM orders;

-- A part holding marks or broken UTF-8 is refused as text, with the server's error.
SELECT kavrin_extract_text(rec, 2) FROM orders;
SELECT kavrin_extract_text2('\xc3fe41'::bytea, 1);
SELECT kavrin_extract_text2('\xc3fe41'::bytea, 2) AS fine;

-- A UTF8 text record holds no marks: it is one field.
SELECT kavrin_extract_text('Zoë', 1) AS whole, kavrin_extract_text2('Zoë', 2) IS NULL AS no_field_2;

\c :regression_db
DROP DATABASE zorovudi_utf8;
