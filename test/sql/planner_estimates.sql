-- What the planner estimates for queries on records against the rows they
-- give: after ANALYZE with the server's defaults, then with the statistics
-- of kavrin_create_statistics. Each estimate is held to within 2x of the
-- actual rows. 20,000 fixed records, fewer than ANALYZE samples, so that it
-- reads every row and the statistics are the same on every run.
CREATE OR REPLACE FUNCTION mv(text) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT translate($1, '^]\', E'\xFE\xFD\xFC') $$;

-- Field 1 a key, 2 one to five codes (3 on average; P7 held by 6 records),
-- 3 a name, 4 a day number (every one before 2023), 5 a kind ('C' for one
-- record in 20, else 'B'), 6 eight values.
CREATE TABLE planner_orders (id int PRIMARY KEY, rec text);
INSERT INTO planner_orders
SELECT i, concat_ws(E'\xFE', 'K' || i,
                    (SELECT string_agg('P' || (i * 7919 + k * 104729) % 10000, E'\xFD') FROM generate_series(1, 1 + i % 5) AS k),
                    'Name ' || i, 19000 + i % 1000, CASE WHEN i % 20 = 0 THEN 'C' ELSE 'B' END,
                    (SELECT string_agg('v' || k, E'\xFD') FROM generate_series(1, 8) AS k))
FROM generate_series(1, 20000) AS i;

-- The rows the planner expects from the query's top node, and those it gives.
CREATE FUNCTION planner_estimate(query text) RETURNS float8 LANGUAGE plpgsql AS $$
DECLARE
    plan json;
BEGIN
    EXECUTE 'EXPLAIN (FORMAT JSON) ' || query INTO plan;
    RETURN (plan -> 0 -> 'Plan' ->> 'Plan Rows')::float8;
END $$;
CREATE FUNCTION planner_actual(query text) RETURNS float8 LANGUAGE plpgsql AS $$
DECLARE
    n float8;
BEGIN
    EXECUTE 'SELECT count(*) FROM (' || query || ') q' INTO n;
    RETURN n;
END $$;
CREATE FUNCTION planner_within_2x(estimate float8, actual float8) RETURNS boolean LANGUAGE sql IMMUTABLE
    AS $$ SELECT estimate BETWEEN actual / 2 AND actual * 2 $$;

CREATE TABLE planner_cases (n int, name text, query text);
INSERT INTO planner_cases VALUES
    (1, 'a field equal to a kind', $$SELECT * FROM planner_orders WHERE kavrin_extract_text(rec, 5) = 'C'$$),
    (2, 'a date before 2023', $$SELECT * FROM planner_orders WHERE kavrin_extract_date(rec, 4) < '2023-01-01'$$),
    (3, 'groups of the kinds', $$SELECT kavrin_extract_text(rec, 5) FROM planner_orders GROUP BY 1$$),
    (4, 'holders of a code by @>', $$SELECT * FROM planner_orders WHERE kavrin_split(rec, 2) @> '{P7}'$$),
    (5, 'holders of a code by kavrin_has', $$SELECT * FROM planner_orders WHERE kavrin_has(rec, 2, 'P7')$$),
    (6, 'the codes as rows', $$SELECT * FROM planner_orders, kavrin_values(rec, 2)$$),
    (7, 'eight values as rows', $$SELECT * FROM planner_orders, kavrin_values(rec, 6)$$),
    (8, 'eight values in the select list', $$SELECT kavrin_values(rec, 6) FROM planner_orders$$);

ANALYZE planner_orders;
CREATE TABLE planner_before AS SELECT n, planner_estimate(query) AS estimate FROM planner_cases;

SELECT * FROM kavrin_create_statistics('planner_orders', 'rec', '2', '4 date', '5', '6');
-- Every value of the codes is counted: a target big enough to keep them all.
SET default_statistics_target = 10000;
ANALYZE planner_orders;
RESET default_statistics_target;

SELECT c.n, c.name, planner_actual(c.query) AS actual, planner_within_2x(b.estimate, planner_actual(c.query)) AS before,
       planner_within_2x(planner_estimate(c.query), planner_actual(c.query)) AS after
FROM planner_cases c JOIN planner_before b USING (n) ORDER BY c.n;

-- Without the statistics of kavrin_count(rec, 6), those of the GIN index on
-- kavrin_split(rec, 6) give the values as rows (their mean distinct count).
DROP STATISTICS planner_orders_6_count, planner_orders_6_split;
ANALYZE planner_orders;
SELECT planner_within_2x(planner_estimate(query), planner_actual(query)) AS without FROM planner_cases WHERE n = 7;
CREATE INDEX planner_orders_values ON planner_orders USING gin (kavrin_split(rec, 6));
ANALYZE planner_orders;
SELECT planner_within_2x(planner_estimate(query), planner_actual(query)) AS with_index FROM planner_cases WHERE n = 7;

-- A constant record gives its own count; field 0 lists field 1's values.
SELECT r, f, planner_estimate(format('SELECT * FROM kavrin_values(mv(%L), %s)', r, f)) AS estimate,
       (SELECT count(*) FROM kavrin_values(mv(r), f)) AS actual
FROM (VALUES ('a]b]c]d]e', 1), ('a]b^c', 0), ('a]b^c', 2), ('a^b', 5)) AS t(r, f);
