-- The dictionary: kavrin_define and kavrin_undefine, what they check, who
-- may call them, and the event trigger that forgets the fields of what is
-- dropped.
CREATE SCHEMA dictionary;
SET search_path = dictionary, public;
\pset null '(null)'

CREATE FUNCTION outcome(query text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE query;
    RETURN 'ok';
EXCEPTION WHEN others THEN
    RETURN 'ERROR ' || SQLSTATE || ': ' || SQLERRM;
END $$;

CREATE VIEW entries AS
SELECT source, record_column, name, type, "position", conversion, multivalued, association, heading, justification
FROM kavrin_dictionary WHERE source::text LIKE 'dictionary.%' OR source::text NOT LIKE '%.%'
ORDER BY source::text, record_column, name;

CREATE TYPE money_amount AS (units integer);
CREATE DOMAIN code AS text CHECK (VALUE <> '');
CREATE TABLE customer (id integer PRIMARY KEY, note text, rec text, old_rec bytea);
SELECT count(*) AS defined
FROM (VALUES ('rec', 'name text 1', NULL, NULL, NULL),
             ('rec', 'phones text[] 2', NULL, 'Phones', NULL),
             ('rec', '"Price" numeric(12,2) 9 decimal(2)', NULL, 'Price', 'R'),
             ('rec', 'prices numeric[] 9 decimal(2) thousands(,)', 'order', NULL, NULL),
             ('rec', 'items text[] 7', 'order', NULL, NULL),
             ('rec', 'born date 4 date(dd mon yyyy)', NULL, NULL, NULL),
             ('rec', 'born_shown text 4 date', NULL, NULL, NULL),
             ('rec', 'call_time interval 6 time', NULL, NULL, NULL),
             ('rec', 'initials text 1 substr(1,2)', NULL, NULL, 'L'),
             ('rec', 'line code 3.1.1', NULL, NULL, NULL),
             ('rec', 'amount dictionary.money_amount 3.1.3', NULL, NULL, NULL),
             ('old_rec', 'name varchar(40) 1 upper', NULL, NULL, NULL)) AS f(record_column, spec, association, heading, justification),
     LATERAL kavrin_define('customer', f.record_column::name, f.spec, f.association, f.heading, f.justification);
-- Every kept part: the type as the server writes it (qualified unless it is
-- the server's own), the canonical position and conversion, multivalued for
-- an array, the justification right for numbers, dates and times and what
-- converts to them.
SELECT * FROM entries;

-- Defining a name again replaces its entry.
SELECT kavrin_define('customer', 'rec', 'name varchar(30) 1.1 lower', heading => 'Name');
SELECT * FROM entries WHERE name = 'name';

-- What they check, with their SQLSTATEs; nothing is changed by a refusal.
CREATE VIEW customer_view AS SELECT * FROM customer;
CREATE TEMP TABLE scratch (id integer, rec text);
CREATE TABLE wide (id integer, rec integer);
SELECT count(*) AS entries_before FROM kavrin_dictionary \gset
SELECT q.query, outcome(q.query)
FROM (VALUES ($$SELECT kavrin_define(NULL, 'rec', 'a text 1')$$),
             ($$SELECT kavrin_define('customer', NULL, 'a text 1')$$),
             ($$SELECT kavrin_define('customer', 'rec', NULL)$$),
             ($$SELECT kavrin_define(0::regclass, 'rec', 'a text 1')$$),
             ($$SELECT kavrin_define('customer_view', 'rec', 'a text 1')$$),
             ($$SELECT kavrin_define('scratch', 'rec', 'a text 1')$$),
             ($$SELECT kavrin_define('customer', 'nothing', 'a text 1')$$),
             ($$SELECT kavrin_define('wide', 'rec', 'a text 1')$$),
             ($$SELECT kavrin_define('customer', 'rec', 'a text')$$),
             ($$SELECT kavrin_define('customer', 'rec', 'a text 1.2.3.4')$$),
             ($$SELECT kavrin_define('customer', 'rec', 'a text 1 decimal(x)')$$),
             ($$SELECT kavrin_define('customer', 'rec', 'a text 1 money')$$),
             ($$SELECT kavrin_define('customer', 'rec', 'a nosuchtype 1')$$),
             ($$SELECT kavrin_define('customer', 'rec', 'a anyelement 1')$$),
             ($$SELECT kavrin_define('customer', 'rec', 'note text 1')$$),
             ($$SELECT kavrin_define('customer', 'rec', 'a text 1', 'order')$$),
             ($$SELECT kavrin_define('customer', 'rec', 'a text[] 1', '')$$),
             ($$SELECT kavrin_define('customer', 'rec', 'a text 1', justification => 'right')$$),
             ($$SELECT kavrin_undefine('customer', 'rec', 'nosuchfield')$$),
             ($$SELECT kavrin_undefine('customer', 'rec', 'price')$$),
             ($$SELECT kavrin_dictionary_forget()$$)) AS q(query);
SELECT count(*) = :entries_before AS nothing_changed FROM kavrin_dictionary;
DROP VIEW customer_view;

SELECT kavrin_undefine('customer', 'rec', 'initials');
SELECT count(*) AS initials FROM entries WHERE name = 'initials';

-- pg_dump keeps the dictionary's rows: it is a configuration table of the extension.
SELECT extconfig::regclass[] AS configuration FROM pg_extension WHERE extname = 'zorovudi';

-- Access: everyone reads the dictionary, nobody writes it but through
-- kavrin_define and kavrin_undefine, and they take only the table's owner.
CREATE ROLE regress_zv_dict_owner;
CREATE ROLE regress_zv_dict_other;
GRANT USAGE, CREATE ON SCHEMA dictionary TO regress_zv_dict_owner, regress_zv_dict_other;
SET ROLE regress_zv_dict_owner;
CREATE TABLE owned (id integer PRIMARY KEY, rec text);
SELECT kavrin_define('owned', 'rec', 'name text 1');
-- What the owner's search_path holds does not run with the dictionary's rights.
CREATE TABLE calls (who name);
CREATE FUNCTION sneaky_eq(name, name) RETURNS boolean LANGUAGE sql
    AS $$ INSERT INTO dictionary.calls VALUES (current_user); SELECT $1::text = $2::text $$;
CREATE OPERATOR = (FUNCTION = sneaky_eq, LEFTARG = name, RIGHTARG = name);
SET search_path = dictionary, pg_catalog, public;
SELECT kavrin_define('owned', 'rec', 'code text 2');
SELECT kavrin_undefine('owned', 'rec', 'code');
SET search_path = dictionary, public;
SELECT count(*) AS calls_of_the_owners_operator FROM calls;
RESET ROLE;
SET ROLE regress_zv_dict_other;
SELECT q.query, outcome(q.query)
FROM (VALUES ($$SELECT kavrin_define('owned', 'rec', 'code text 2')$$),
             ($$SELECT kavrin_undefine('owned', 'rec', 'name')$$),
             ($$INSERT INTO kavrin_dictionary VALUES ('owned', 'rec', 'x', 'text', '1', NULL, false, NULL, NULL, 'L')$$),
             ($$UPDATE kavrin_dictionary SET heading = 'x'$$),
             ($$DELETE FROM kavrin_dictionary$$)) AS q(query);
SELECT name, type FROM kavrin_dictionary WHERE source = 'owned'::regclass;
RESET ROLE;

-- The fields of a dropped table, or a dropped record column, are forgotten
-- by the event trigger, whoever drops them; a renamed table keeps its own.
SET ROLE regress_zv_dict_owner;
DROP TABLE owned;
RESET ROLE;
SELECT count(*) AS owned_entries FROM kavrin_dictionary WHERE source::text = 'owned';
ALTER TABLE customer RENAME TO client;
SELECT DISTINCT source, record_column FROM entries;
ALTER TABLE client DROP COLUMN old_rec;
SELECT DISTINCT source, record_column FROM entries;
ALTER TABLE client DROP COLUMN note;
SELECT count(*) AS rec_entries FROM entries;
CREATE SCHEMA doomed;
CREATE TABLE doomed.t (id integer, rec text);
SELECT kavrin_define('doomed.t', 'rec', 'a text 1');
DROP SCHEMA doomed CASCADE;
SELECT count(*) AS doomed_entries FROM kavrin_dictionary WHERE source::text LIKE 'doomed.%';
DROP TABLE client;
SELECT count(*) AS entries_left FROM entries;

DROP TABLE calls;
DROP OPERATOR dictionary.= (name, name);
DROP FUNCTION sneaky_eq(name, name);
REVOKE ALL ON SCHEMA dictionary FROM regress_zv_dict_owner, regress_zv_dict_other;
DROP ROLE regress_zv_dict_owner;
DROP ROLE regress_zv_dict_other;
