-- Conversions in a UTF8 database, on bytea records: substr counts UTF-8
-- characters, case changes only ASCII letters, typed rows convert the parts
-- of bytea records, and an error quotes bytes that are no text escaped.
SELECT current_database() AS regression_db \gset
CREATE DATABASE zorovudi_conversions_utf8 TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C';
\c zorovudi_conversions_utf8
CREATE EXTENSION zorovudi;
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

-- The round trip both ways on bytea, parts with marks among them.
SELECT c.conversion, kavrin_shown(c.stored::bytea, c.conversion) = c.shown::bytea AS shows,
       kavrin_stored(c.shown::bytea, c.conversion) = c.stored::bytea AS stores
FROM (VALUES ('decimal(2)', '\x2d35fd31393930', '\x2d302e3035fd31392e3930'),
             ('date', '\x30fc2d31', '\x313936372d31322d3331fc313936372d31322d3330'),
             ('time', '\x3836333939', '\x32333a35393a3539'),
             ('upper', '\x5a4fc3ab', '\x5a4fc3ab')) AS c(conversion, stored, shown);

-- Characters, not bytes: ë is two bytes, € three; case leaves them be.
SELECT kavrin_shown('Zoë €5', 'substr(3,3)') AS substr_text,
       convert_from(kavrin_shown(convert_to('Zoë €5', 'UTF8'), 'substr(3,3)'), 'UTF8') AS substr_bytea,
       kavrin_shown('Zoë Éa', 'upper') AS upper, kavrin_shown('ZOË Éa', 'lower') AS lower;
-- A group's separator is one ASCII character.
SELECT outcome($$SELECT kavrin_shown('Zoë·Ada', 'group(·,2)')$$);

-- Typed rows of bytea records: name, prices, born, a code cut from the name.
CREATE TABLE customer (id integer PRIMARY KEY, rec bytea);
INSERT INTO customer VALUES
    (1, convert_to('Zoë Ünal', 'UTF8') || '\xfe'::bytea || convert_to('1990', 'UTF8') || '\xfd'::bytea
        || convert_to('-5', 'UTF8') || '\xfe'::bytea || convert_to('-55538', 'UTF8')),
    (2, convert_to('Ada', 'UTF8') || '\xfefe'::bytea),
    (3, '\xc3fe31fe30'::bytea);
SELECT c.id, r.*
FROM customer c,
     kavrin_to_record(c.rec, '1 upper', '1 substr(1,3)', '2 decimal(2)', '2.1 decimal(2)', '3 date(dd Mon yyyy)')
         AS r(name text, code text, prices numeric[], price numeric, born text)
WHERE c.id < 3 ORDER BY c.id;
-- A part whose conversion gives broken UTF-8 is refused as text, as any
-- part is; bytes that are no text are quoted escaped.
SELECT outcome($$SELECT r.code FROM customer c, kavrin_to_record(c.rec, '1 substr(1,1)') AS r(code text) WHERE c.id = 3$$),
       outcome($$SELECT r.n::text FROM customer c, kavrin_to_record(c.rec, '1 decimal(2)') AS r(n numeric) WHERE c.id = 3$$),
       outcome($$SELECT kavrin_shown('\x31c3'::bytea, 'decimal(2)')::text$$);

\c :regression_db
DROP DATABASE zorovudi_conversions_utf8;
