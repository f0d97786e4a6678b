-- kavrin_create_statistics: the objects it makes, their names and their
-- expressions, made again without error, dropped with the table, safe from
-- the caller's search_path, and what it refuses.
CREATE SCHEMA "Planner Stats";
CREATE TABLE "Planner Stats"."Orders ""2""" (id int, rec text, n int);

-- Each position's text extractors, the typed extractor where a type follows
-- it, and its field's count and split, each once; positions as views write
-- them (3.0.2 is 3.1.2).
CREATE FUNCTION planner_made(source regclass) RETURNS TABLE (name name, expression text) LANGUAGE sql AS $$
    SELECT s.stxname, e
    FROM pg_statistic_ext s, unnest(pg_get_statisticsobjdef_expressions(s.oid)) AS e
    WHERE s.stxrelid = source ORDER BY s.stxname $$;
SELECT * FROM kavrin_create_statistics('"Planner Stats"."Orders ""2"""', 'rec',
                                       '5', ' 2.1 ', '2.2', '4 date', '6 interval', '7 timestamp without time zone',
                                       '8 text', '3.0.2');
SELECT * FROM planner_made('"Planner Stats"."Orders ""2"""');
SELECT s.stxnamespace::regnamespace AS schema, count(*) FROM pg_statistic_ext s
WHERE s.stxrelid = '"Planner Stats"."Orders ""2"""'::regclass GROUP BY 1;

-- A second call finds them made and makes nothing; a new position adds its own.
SELECT count(*) AS names FROM kavrin_create_statistics('"Planner Stats"."Orders ""2"""', 'rec', '5', '2.1');
SELECT count(*) AS names FROM kavrin_create_statistics('"Planner Stats"."Orders ""2"""', 'rec', '5', '9');
SELECT count(*) AS objects FROM pg_statistic_ext WHERE stxrelid = '"Planner Stats"."Orders ""2"""'::regclass;

-- A long table name is cut so that the position stays whole.
CREATE TABLE planner_a_table_whose_name_takes_all_of_the_sixty_three_bytes_ (rec bytea);
SELECT name, length(name)
FROM kavrin_create_statistics('planner_a_table_whose_name_takes_all_of_the_sixty_three_bytes_', 'rec',
                              '2147483647.2147483647.2147483647 timestamp') AS s(name);

-- The caller's search_path redirects nothing: every function is the
-- extension's own, though another schema's function of the same name and
-- arguments comes first.
CREATE SCHEMA planner_other;
CREATE FUNCTION planner_other.kavrin_extract_text(rec text, field integer, value integer, subvalue integer)
    RETURNS text LANGUAGE sql IMMUTABLE AS $$ SELECT 'other' $$;
CREATE FUNCTION planner_other.kavrin_count(rec text, field integer, value integer)
    RETURNS integer LANGUAGE sql IMMUTABLE AS $$ SELECT 0 $$;
CREATE TABLE planner_other.redirected (rec text);
SET search_path = planner_other, public;
SELECT count(*) FROM kavrin_create_statistics('planner_other.redirected', 'rec', '1');
RESET search_path;
SELECT DISTINCT p.pronamespace::regnamespace AS schema
FROM pg_statistic_ext s JOIN pg_depend d ON d.classid = 'pg_statistic_ext'::regclass AND d.objid = s.oid
     JOIN pg_proc p ON d.refclassid = 'pg_proc'::regclass AND p.oid = d.refobjid
WHERE s.stxrelid = 'planner_other.redirected'::regclass;

-- DROP TABLE drops them.
DROP TABLE "Planner Stats"."Orders ""2""";
SELECT count(*) AS left_behind FROM pg_statistic_ext WHERE stxnamespace = '"Planner Stats"'::regnamespace;
SET client_min_messages = warning;
DROP SCHEMA "Planner Stats", planner_other CASCADE;
RESET client_min_messages;

-- What it refuses, with its SQLSTATE.
CREATE FUNCTION planner_refused(call text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE 'SELECT count(*) FROM ' || call;
    RETURN 'made';
EXCEPTION
    WHEN others THEN
        RETURN SQLSTATE || ': ' || SQLERRM;
END $$;
CREATE TABLE planner_refusing (id int, rec text, n int);
CREATE VIEW planner_refusing_view AS SELECT * FROM planner_refusing;
CREATE TABLE planner_refusing_2 (rec text);
CREATE ROLE regress_zv_planner_stranger;
GRANT SELECT ON planner_refusing TO regress_zv_planner_stranger;
SELECT call, planner_refused(call)
FROM (VALUES ($$kavrin_create_statistics('planner_refusing_view', 'rec', '1')$$),
             ($$kavrin_create_statistics('planner_refusing', 'nothing', '1')$$),
             ($$kavrin_create_statistics('planner_refusing', 'n', '1')$$),
             ($$kavrin_create_statistics('planner_refusing', 'rec', VARIADIC '{}')$$),
             ($$kavrin_create_statistics('planner_refusing', 'rec', '1', NULL)$$),
             ($$kavrin_create_statistics('planner_refusing', 'rec', 'x')$$),
             ($$kavrin_create_statistics('planner_refusing', 'rec', '1.2.3.4')$$),
             ($$kavrin_create_statistics('planner_refusing', 'rec', '0')$$),
             ($$kavrin_create_statistics('planner_refusing', 'rec', '0.2')$$), -- is 1.2, as for the extractors
             ($$kavrin_create_statistics('planner_refusing', 'rec', '1 integer')$$),
             ($$kavrin_create_statistics('planner_refusing', 'rec', '1 nosuchtype')$$),
             ($$kavrin_create_statistics('planner_refusing', 'rec', '1 date; DROP TABLE planner_refusing')$$),
             -- planner_refusing_2_1_text is the name of position 2.1 of planner_refusing too.
             ($$kavrin_create_statistics('planner_refusing_2', 'rec', '1')$$),
             ($$kavrin_create_statistics('planner_refusing', 'rec', '2.1')$$)) AS t(call);
SELECT count(*) AS made FROM pg_statistic_ext WHERE stxrelid = 'planner_refusing'::regclass;
-- Only the table's owner makes statistics on it.
SET ROLE regress_zv_planner_stranger;
SELECT planner_refused($$kavrin_create_statistics('planner_refusing', 'rec', '3')$$);
RESET ROLE;
DROP OWNED BY regress_zv_planner_stranger;
DROP ROLE regress_zv_planner_stranger;
