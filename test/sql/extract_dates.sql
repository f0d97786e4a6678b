-- Date, time and date-time extractors: the application counts days from
-- 1967-12-31 (its day 0), times in seconds, date-times in decimal days.
CREATE FUNCTION try(query text) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    result text;
BEGIN
    EXECUTE query INTO result;
    RETURN coalesce(result, 'NULL');
EXCEPTION WHEN others THEN
    RETURN 'ERROR ' || SQLSTATE || ': ' || SQLERRM;
END $$;

CREATE FUNCTION extracted(fn text, part text) RETURNS text LANGUAGE sql
    AS $$ SELECT try(format('SELECT %s(%L::text, 2)', fn, E'x\xFE' || part)) $$;

SET datestyle = 'ISO, YMD';
SET intervalstyle = 'postgres';

SELECT part,
       extracted('kavrin_extract_date', part) AS date,
       extracted('kavrin_extract_time', part) AS time,
       extracted('kavrin_extract_datetime', part) AS datetime
FROM (VALUES ('0'), ('1'), ('11689'), ('-1'), ('15000'), ('15000.75'), ('11000.5'),
             ('43200'), ('86399'), ('90000'), ('-60'), ('3600.9'), ('15000abc'), ('abc'),
             (' 12 '), ('+5'), ('1e5'), ('12a'), ('.'), ('.5'), (' '), ('12 .5'),
             ('2147483647'), ('-2147483648'), ('2147483648'), ('9999999999'),
             ('inf'), ('nan'), ('1e300'), ('-1e300'),
             -- the edges of the server's dates and timestamps
             ('-2439856'), ('-2439857'), ('2145043637'), ('2145043638'),
             ('106763671'), ('106763672'),
             -- 20 bytes are converted, 21 are refused
             ('00000000000000015000'), ('000000000000000015000'),
             ('0000000000000011689.'), ('0000000000000011689.0')) AS t(part);

-- An empty, absent or NULL part gives NULL, never an error.
SELECT kavrin_extract_date(E'x\xFE', 2) IS NULL AS empty_date,
       kavrin_extract_time('x', 2) IS NULL AS absent_time,
       kavrin_extract_datetime('x', -1) IS NULL AS negative_datetime,
       kavrin_extract_date(NULL::text, 1) IS NULL AS null_date,
       kavrin_extract_time(NULL::bytea, 1) IS NULL AS null_time,
       kavrin_extract_datetime('1', NULL) IS NULL AS null_field;

-- A zero byte ends the text that is read; bytea records work alike.
SELECT kavrin_extract_date('\x313200fe33'::bytea, 1) AS date_12,
       kavrin_extract_time('\x3600fe'::bytea, 1) AS six_seconds,
       kavrin_extract_datetime('\x3131363839003939'::bytea, 1) AS y2k,
       try($$SELECT kavrin_extract_date('\x00'::bytea, 1)$$) AS starts_with_zero;

-- The messages as they reach the client.
SELECT kavrin_extract_date('000000000000000015000', 1);
SELECT kavrin_extract_time('000000000000000015000', 1);
SELECT kavrin_extract_datetime('000000000000000015000', 1);
SELECT kavrin_extract_date('12a', 1);
SELECT kavrin_extract_time('9999999999', 1);
SELECT kavrin_extract_date('2147483647', 1);
SELECT kavrin_extract_datetime('nan', 1);

-- Values stored in a table print as text the server reads back.
CREATE TABLE stamps AS
    SELECT kavrin_extract_date('-2439856', 1) AS d, kavrin_extract_datetime('106763671', 1) AS ts;
SELECT d, ts, d::text::date = d AND ts::text::timestamp = ts AS reads_back FROM stamps;
