\echo Use "ALTER EXTENSION zorovudi UPDATE TO '1.4'" to load this file. \quit

-- Version 1.4: what it adds to 1.3. The build makes zorovudi--1.4.sql, the
-- script a new database runs, from zorovudi--1.3.sql and this one, so both
-- ways give the same objects.

-- Writes through views as safe as a table's.

-- What the rules of a view made by kavrin_create_view ask of each row they
-- write, so that a row another transaction changed meanwhile is written as on
-- the table or refused with 40001 (serialization_failure), never written from
-- a stale read: whether a row version is one the statement's snapshot sees;
-- whether the view's columns of a row's newest version are those the
-- statement read (by their bytes); and whether a row with the key read is
-- still there. The rules name the key's index in kavrin_view_key, which makes
-- them depend on it.
CREATE FUNCTION kavrin_view_seen(row_xmin xid) RETURNS boolean
AS 'MODULE_PATHNAME', 'kavrin_view_seen'
LANGUAGE C STABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_view_same(view regclass, VARIADIC "any") RETURNS boolean
AS 'MODULE_PATHNAME', 'kavrin_view_same'
LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_view_key(view regclass, key_index regclass, VARIADIC "any") RETURNS boolean
AS 'MODULE_PATHNAME', 'kavrin_view_key'
LANGUAGE C STABLE PARALLEL RESTRICTED;

-- One position of a record read as the type of a template (a NULL of that
-- type, whose type modifier counts too), exactly as a column of
-- kavrin_to_record: a view's column of a type that no extractor reads.
CREATE FUNCTION kavrin_extract_typed(rec text, "position" text, template anyelement) RETURNS anyelement
AS 'MODULE_PATHNAME', 'kavrin_extract_typed'
LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_extract_typed(rec bytea, "position" text, template anyelement) RETURNS anyelement
AS 'MODULE_PATHNAME', 'kavrin_extract_typed_of_bytea'
LANGUAGE C STABLE PARALLEL SAFE;

-- What the planner learns of a view's UPDATE: the columns the statement does
-- not set are neither computed nor compared.
CREATE FUNCTION kavrin_write_support(internal) RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_write_support'
LANGUAGE C STRICT;

ALTER FUNCTION kavrin_write(text, text[], text[], boolean[], "any") SUPPORT kavrin_write_support;
ALTER FUNCTION kavrin_write(bytea, text[], text[], boolean[], "any") SUPPORT kavrin_write_support;

-- A view made by kavrin_create_view made again with the same columns, as
-- this version makes it: the view's grants and what depends on it stay, its
-- rules are replaced. Views made by 1.3 need it for 1.4's writes.
CREATE FUNCTION kavrin_remake_view(view regclass) RETURNS regclass
AS 'MODULE_PATHNAME', 'kavrin_remake_view'
LANGUAGE C VOLATILE STRICT PARALLEL UNSAFE;

-- A table column as a view's UPDATE rule sets it: kavrin_set(new.c, t.c) is
-- new.c, which the planner makes t.c (the row's newest value) when the
-- statement does not set the column. And the test of a row another
-- transaction changed compares only the columns the statement reads.
CREATE FUNCTION kavrin_set_support(internal) RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_set_support'
LANGUAGE C STRICT;

CREATE FUNCTION kavrin_set(value anyelement, current anyelement) RETURNS anyelement
AS 'MODULE_PATHNAME', 'kavrin_set'
LANGUAGE C IMMUTABLE PARALLEL SAFE SUPPORT kavrin_set_support;

CREATE FUNCTION kavrin_view_same_support(internal) RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_view_same_support'
LANGUAGE C STRICT;

ALTER FUNCTION kavrin_view_same(regclass, "any") SUPPORT kavrin_view_same_support;
-- The planner.

-- Whether some value of a field is value, as kavrin_split(rec, field) @>
-- ARRAY[value] is (a NULL value is held by no record; a NULL record or
-- field gives NULL), in one pass over the record. Its support function gives
-- the planner that containment in its place where the table has a GIN index
-- on kavrin_split(rec, field), so that the index serves it, and otherwise
-- the containment's estimate from the statistics of that expression.
CREATE FUNCTION kavrin_has_support(internal)
RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_has_support'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_has(rec text, field integer, value text)
RETURNS boolean
AS 'MODULE_PATHNAME', 'kavrin_has'
LANGUAGE C IMMUTABLE PARALLEL SAFE SUPPORT kavrin_has_support;

CREATE FUNCTION kavrin_has(rec bytea, field integer, value bytea)
RETURNS boolean
AS 'MODULE_PATHNAME', 'kavrin_has_bytea'
LANGUAGE C IMMUTABLE PARALLEL SAFE SUPPORT kavrin_has_support;

-- The rows of kavrin_values for each record: the mean of kavrin_count(rec,
-- field, of_value) from its statistics, else the mean number of distinct
-- values of kavrin_split(rec, field, of_value) from a GIN index's, else
-- ROWS, 3 (1.3 declared 10, more than most multivalued fields hold). Replaced
-- in place, so that the functions keep their grants and what depends on them.
CREATE FUNCTION kavrin_rows_support(internal)
RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_rows_support'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE OR REPLACE FUNCTION kavrin_values(rec text, field integer, of_value integer DEFAULT 0)
RETURNS TABLE ("position" integer, value text)
AS 'MODULE_PATHNAME', 'kavrin_values'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE ROWS 3 SUPPORT kavrin_rows_support;

CREATE OR REPLACE FUNCTION kavrin_values(rec bytea, field integer, of_value integer DEFAULT 0)
RETURNS TABLE ("position" integer, value bytea)
AS 'MODULE_PATHNAME', 'kavrin_values'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE ROWS 3 SUPPORT kavrin_rows_support;

-- Extended statistics on the expressions that queries and views write for
-- the positions ('5', '2.1', or with a type where they are read so: '4 date',
-- '6 interval', '7 timestamp'): kavrin_extract_text and kavrin_extract_text2
-- of the position, the typed extractor, and kavrin_count and kavrin_split of
-- its field, one object each, named <table>_<position>_<kind> in the table's
-- schema. Objects of those names already on the table are kept. Only the
-- table's owner may call it. Gives the objects' names; ANALYZE fills them.
CREATE FUNCTION kavrin_create_statistics(source regclass, record_column name, VARIADIC positions text[])
RETURNS SETOF name
AS 'MODULE_PATHNAME', 'kavrin_create_statistics'
LANGUAGE C VOLATILE STRICT PARALLEL UNSAFE;
-- Conversions and the dictionary.

-- A part's stored form and the form people see, by a conversion in the
-- extension's words: decimal(N) [scale(S)] [thousands(C)] [sign(after)], a
-- stored integer with N (+ S) implied decimals; date or date(FORMAT), a day
-- number; time or time(hh:mm), seconds since midnight; upper; lower;
-- substr(START,LENGTH); group(C,N) or group(C,N,COUNT), groups cut by C. A
-- part holding marks converts value by value. kavrin_stored takes a shown
-- value back, and refuses substr and group, which keep only some of it. No
-- server setting changes either.
CREATE FUNCTION kavrin_shown(part text, conversion text)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_shown'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_shown(part bytea, conversion text)
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_shown'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_stored(shown text, conversion text)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_stored'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_stored(shown bytea, conversion text)
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_stored'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- The order of a field by its justification: 'R' (right) sorts the numbers
-- in it as numbers (-5, 3, 10, 10.5) and the rest byte by byte, 'L' (left)
-- byte by byte. The key is bytea, compared as bytes whatever the collation,
-- for ORDER BY and an expression index.
CREATE FUNCTION kavrin_sort_key(part text, justification text DEFAULT 'R')
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_sort_key'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_sort_key(part bytea, justification text DEFAULT 'R')
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_sort_key'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- The dictionary: a field of a table's records a row, named once and read
-- by name. Its rows are the database's own data, which pg_dump dumps and a
-- restore brings back. Everyone may read it; kavrin_define and
-- kavrin_undefine write it, for the table's owner, and an event trigger
-- forgets the fields of a table or a record column that is dropped.
CREATE TABLE kavrin_dictionary (
    source regclass NOT NULL,
    record_column name NOT NULL,
    name name NOT NULL,
    type text NOT NULL,
    "position" text NOT NULL,
    conversion text,
    multivalued boolean NOT NULL,
    association text,
    heading text,
    justification text NOT NULL CHECK (justification IN ('L', 'R')),
    PRIMARY KEY (source, record_column, name)
);
SELECT pg_extension_config_dump('kavrin_dictionary', '');
GRANT SELECT ON kavrin_dictionary TO PUBLIC;

-- Adds a field, or replaces the one of that name: spec is a column as
-- kavrin_create_view takes it ('price numeric(12,2) 9 decimal(2)'). A field
-- of an array type is multivalued; only such a field belongs to an
-- association. The justification is 'L' or 'R'; by default 'R' for numbers,
-- dates, times and their conversions, else 'L'.
CREATE FUNCTION kavrin_define(source regclass, record_column name, spec text, association text DEFAULT NULL,
                              heading text DEFAULT NULL, justification text DEFAULT NULL)
RETURNS void
AS 'MODULE_PATHNAME', 'kavrin_define'
LANGUAGE C VOLATILE PARALLEL UNSAFE;

CREATE FUNCTION kavrin_undefine(source regclass, record_column name, name name)
RETURNS void
AS 'MODULE_PATHNAME', 'kavrin_undefine'
LANGUAGE C VOLATILE STRICT PARALLEL UNSAFE;

CREATE FUNCTION kavrin_dictionary_forget()
RETURNS event_trigger
AS 'MODULE_PATHNAME', 'kavrin_dictionary_forget'
LANGUAGE C VOLATILE PARALLEL UNSAFE;

CREATE EVENT TRIGGER kavrin_dictionary_forget ON sql_drop EXECUTE FUNCTION kavrin_dictionary_forget();

-- Call bridge

-- kavrin_channels() also shows what an operator judges a channel whose count
-- of owed replies stays above 0 by: since when replies have been owed
-- (NULL while none is; between calls that went well none is), when a call
-- last took a reply, and the live application server registered in the
-- channel's file for its queues. Its columns change, so it is made anew:
-- grants of it to roles are to be given again.
DROP FUNCTION kavrin_channels();

-- The channels whose two queues exist on this host: for each queue the
-- messages waiting, its limits, the owner of its object and the thread that
-- holds its mutex (NULL when free); the replies owed on the channel to calls
-- that gave up (NULL before the first call); each queue's mode, and whether
-- kavrin_call would use the queues (their owner trusted, nobody else allowed
-- to write; the facts of a queue that is not trusted are not read); since
-- when replies have been owed, when the last reply was taken, and the
-- registered application server. It reads the queues without taking their
-- mutexes, so it never waits.
CREATE FUNCTION kavrin_channels(
    OUT channel text,
    OUT request_messages bigint, OUT request_max_messages bigint, OUT request_max_message_size bigint,
    OUT request_owner text, OUT request_locked_by integer,
    OUT response_messages bigint, OUT response_max_messages bigint, OUT response_max_message_size bigint,
    OUT response_owner text, OUT response_locked_by integer,
    OUT replies_owed bigint,
    OUT request_mode text, OUT response_mode text, OUT trusted boolean,
    OUT owed_since timestamptz, OUT last_reply timestamptz, OUT server_pid integer)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'kavrin_channels'
LANGUAGE C VOLATILE PARALLEL SAFE ROWS 10;

-- For operators: it shows the application's queues and who holds them.
REVOKE EXECUTE ON FUNCTION kavrin_channels() FROM PUBLIC;

-- Calls after commit.

-- The requests that kavrin_call_after_commit queued, one row each, written
-- in the caller's transaction, and what became of them. A background worker
-- of the database sends the committed ones in the order of their ids and
-- writes their outcome here; finished rows are deleted after
-- zorovudi.after_commit_retention. Only the extension's functions write it:
-- nobody is granted anything on it, and the policy keeps a role granted
-- SELECT by an operator to its own rows.
CREATE TABLE kavrin_after_commit_calls (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    -- The database the request was queued in: a copy of the database (CREATE
    -- DATABASE ... TEMPLATE) does not send what the original sends.
    database oid NOT NULL,
    caller regrole NOT NULL,
    channel text NOT NULL,
    key text,
    bytea_form boolean NOT NULL,
    -- The request record as kavrin_call sends it.
    request bytea NOT NULL,
    timeout_ms integer NOT NULL CHECK (timeout_ms >= 0),
    max_attempts integer NOT NULL CHECK (max_attempts >= 1),
    state text NOT NULL DEFAULT 'queued'
        CHECK (state IN ('queued', 'sending', 'done', 'failed', 'timed_out', 'unknown', 'cancelled')),
    attempts integer NOT NULL DEFAULT 0,
    not_before timestamptz NOT NULL,
    queued_at timestamptz NOT NULL,
    sent_at timestamptz,
    finished_at timestamptz,
    reply bytea,
    sqlstate text,
    message text
);

-- A caller's key is unique on its channel among the rows kept.
CREATE UNIQUE INDEX kavrin_after_commit_calls_key ON kavrin_after_commit_calls (channel, key) WHERE key IS NOT NULL;
-- What the worker picks, in the order of the ids; what it finds sending after
-- a crash.
CREATE INDEX kavrin_after_commit_calls_open ON kavrin_after_commit_calls (id) WHERE state IN ('queued', 'sending');
-- When the next queued request comes due.
CREATE INDEX kavrin_after_commit_calls_due ON kavrin_after_commit_calls (not_before) WHERE state = 'queued';
-- What retention deletes, the oldest first.
CREATE INDEX kavrin_after_commit_calls_finished ON kavrin_after_commit_calls (finished_at) WHERE finished_at IS NOT NULL;

ALTER TABLE kavrin_after_commit_calls ENABLE ROW LEVEL SECURITY;
CREATE POLICY kavrin_after_commit_calls_own ON kavrin_after_commit_calls
    USING (pg_has_role(caller, 'USAGE'));
REVOKE ALL ON kavrin_after_commit_calls FROM PUBLIC;

-- Queues a request for the application server, sent once the transaction
-- commits; gives its id. Both forms like kavrin_call's; NULL in the request's
-- arguments gives NULL and queues nothing, as kavrin_call sends nothing.
CREATE FUNCTION kavrin_call_after_commit(channel text, segment1 text, segment2 text, segment3 text, segment4 text,
    integer1 integer, integer2 integer, key text DEFAULT NULL, timeout interval DEFAULT NULL,
    attempts integer DEFAULT 1, not_before timestamptz DEFAULT NULL) RETURNS bigint
AS 'MODULE_PATHNAME', 'kavrin_call_after_commit'
LANGUAGE C VOLATILE PARALLEL UNSAFE;

CREATE FUNCTION kavrin_call_after_commit(channel text, segment1 bytea, segment2 bytea, segment3 bytea, segment4 bytea,
    integer1 integer, integer2 integer, key text DEFAULT NULL, timeout interval DEFAULT NULL,
    attempts integer DEFAULT 1, not_before timestamptz DEFAULT NULL) RETURNS bigint
AS 'MODULE_PATHNAME', 'kavrin_call_after_commit_bytea'
LANGUAGE C VOLATILE PARALLEL UNSAFE;

-- A request's state and outcome, waiting up to `wait` for it to finish; the
-- reply in the form of the request (reply for text, reply_bytea for bytea).
CREATE FUNCTION kavrin_call_result(id bigint, wait interval DEFAULT '0',
    OUT state text, OUT reply text, OUT reply_bytea bytea, OUT attempts integer, OUT sqlstate text,
    OUT message text, OUT queued_at timestamptz, OUT sent_at timestamptz, OUT finished_at timestamptz)
RETURNS record
AS 'MODULE_PATHNAME', 'kavrin_call_result'
LANGUAGE C VOLATILE PARALLEL UNSAFE;

-- Cancels a request not yet sent: true when it was queued and is cancelled now.
CREATE FUNCTION kavrin_call_cancel(id bigint) RETURNS boolean
AS 'MODULE_PATHNAME', 'kavrin_call_cancel'
LANGUAGE C VOLATILE STRICT PARALLEL UNSAFE;

-- The worker of this database, as the shared memory of the cluster holds it.
CREATE FUNCTION kavrin_after_commit_worker(OUT pid integer, OUT state text, OUT started_at timestamptz,
    OUT calls_sent bigint, OUT last_error text, OUT last_error_at timestamptz)
RETURNS record
AS 'MODULE_PATHNAME', 'kavrin_after_commit_worker'
LANGUAGE C VOLATILE STRICT PARALLEL RESTRICTED;

-- The operator's view: the requests by channel and state, the earliest
-- queued_at of each, and this database's worker.
CREATE VIEW kavrin_after_commit_queue AS
SELECT q.channel, q.state, q.calls, q.oldest_queued_at,
       w.pid AS worker_pid, w.state AS worker_state, w.calls_sent, w.last_error, w.last_error_at
FROM kavrin_after_commit_worker() AS w
LEFT JOIN (SELECT c.channel, c.state, count(*) AS calls, min(c.queued_at) AS oldest_queued_at
           FROM kavrin_after_commit_calls AS c GROUP BY c.channel, c.state) AS q ON true;

REVOKE EXECUTE ON FUNCTION kavrin_call_after_commit(text, text, text, text, text, integer, integer, text, interval,
    integer, timestamptz) FROM PUBLIC;
REVOKE EXECUTE ON FUNCTION kavrin_call_after_commit(text, bytea, bytea, bytea, bytea, integer, integer, text, interval,
    integer, timestamptz) FROM PUBLIC;
REVOKE EXECUTE ON FUNCTION kavrin_call_result(bigint, interval) FROM PUBLIC;
REVOKE EXECUTE ON FUNCTION kavrin_call_cancel(bigint) FROM PUBLIC;
REVOKE EXECUTE ON FUNCTION kavrin_after_commit_worker() FROM PUBLIC;
REVOKE ALL ON kavrin_after_commit_queue FROM PUBLIC;

-- Child views of associations

-- The lines of an association, one row a line, read in one pass: typed by a
-- column definition list whose first column is the line number (integer,
-- from 1) and whose others take the positions in order, each a field (its
-- values are the lines) or a value (its subvalues are), converted as
-- kavrin_to_record converts a part of its type. A record has as many lines
-- as its longest part has elements; a shorter part gives NULL; a NULL record
-- or one with no lines gives no rows (LEFT JOIN LATERAL ... ON true keeps
-- its row).
CREATE FUNCTION kavrin_lines(rec text, VARIADIC positions text[])
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'kavrin_lines'
LANGUAGE C STABLE PARALLEL SAFE ROWS 10;

CREATE FUNCTION kavrin_lines(rec bytea, VARIADIC positions text[])
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'kavrin_lines_of_bytea'
LANGUAGE C STABLE PARALLEL SAFE ROWS 10;

-- A child view of an association: a row for each line, with the table's key
-- columns, the line number and a column for each field (or value) of the
-- association, given as kavrin_create_view's columns are. It takes UPDATE,
-- INSERT and DELETE of lines through three triggers: the first opens each
-- statement's changes, the second records each row's, the third writes
-- them all to the table in one UPDATE with the view owner's rights.
CREATE FUNCTION kavrin_create_child_view(view_name text, source regclass, record_column name,
                                         VARIADIC columns text[]) RETURNS regclass
AS 'MODULE_PATHNAME', 'kavrin_create_child_view'
LANGUAGE C VOLATILE STRICT PARALLEL UNSAFE;

CREATE FUNCTION kavrin_child_begin() RETURNS trigger
AS 'MODULE_PATHNAME', 'kavrin_child_begin'
LANGUAGE C;

CREATE FUNCTION kavrin_child_row() RETURNS trigger
AS 'MODULE_PATHNAME', 'kavrin_child_row'
LANGUAGE C;

CREATE FUNCTION kavrin_child_end() RETURNS trigger
AS 'MODULE_PATHNAME', 'kavrin_child_end'
LANGUAGE C;

-- The record as the UPDATE of the table finds it, with the changes that a
-- statement through a child view made to the lines of the record of the
-- key; called only while that statement's last trigger writes them.
CREATE FUNCTION kavrin_child_apply(frame bigint, rec text, row_xmin xid, row_table oid, row_tid tid,
                                   VARIADIC key "any")
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_child_apply'
LANGUAGE C VOLATILE PARALLEL UNSAFE;

CREATE FUNCTION kavrin_child_apply(frame bigint, rec bytea, row_xmin xid, row_table oid, row_tid tid,
                                   VARIADIC key "any")
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_child_apply_bytea'
LANGUAGE C VOLATILE PARALLEL UNSAFE;

-- Whether the statement's changes being written hold a record of the key:
-- the WHERE of a write of many records.
CREATE FUNCTION kavrin_child_pending(frame bigint, VARIADIC key "any") RETURNS boolean
AS 'MODULE_PATHNAME', 'kavrin_child_pending'
LANGUAGE C VOLATILE PARALLEL UNSAFE;

-- True: a child view names its table's key's index with it, which makes the
-- view depend on the index.
CREATE FUNCTION kavrin_child_key(key_index regclass) RETURNS boolean
AS 'MODULE_PATHNAME', 'kavrin_child_key'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- What each function does, as \df+ and the function reference show it.
-- (Keep this section last: it comments the functions made above.)
COMMENT ON FUNCTION kavrin_extract_text(text, integer, integer, integer) IS 'The part of a record at a field, value and subvalue (0: the whole of the level above), as text; '''' for an empty or absent part';
COMMENT ON FUNCTION kavrin_extract_text(bytea, integer, integer, integer) IS 'The part of a bytea record at a field, value and subvalue, as text of the database encoding; '''' for an empty or absent part';
COMMENT ON FUNCTION kavrin_extract_text2(text, integer, integer, integer) IS 'The part of a record at a field, value and subvalue, as text; NULL for an empty or absent part, as typed rows read it';
COMMENT ON FUNCTION kavrin_extract_text2(bytea, integer, integer, integer) IS 'The part of a bytea record at a field, value and subvalue, as text; NULL for an empty or absent part';
COMMENT ON FUNCTION kavrin_extract_bytea(text, integer, integer, integer) IS 'The part of a record at a field, value and subvalue, as bytea';
COMMENT ON FUNCTION kavrin_extract_bytea(bytea, integer, integer, integer) IS 'The part of a bytea record at a field, value and subvalue, as bytea';
COMMENT ON FUNCTION kavrin_extract_date(text, integer, integer, integer) IS 'A part read as the application''s day number (day 0 = 1967-12-31), as a date; NULL for an empty part';
COMMENT ON FUNCTION kavrin_extract_date(bytea, integer, integer, integer) IS 'A part of a bytea record read as a day number, as a date; NULL for an empty part';
COMMENT ON FUNCTION kavrin_extract_time(text, integer, integer, integer) IS 'A part read as seconds since midnight, as an interval; NULL for an empty part';
COMMENT ON FUNCTION kavrin_extract_time(bytea, integer, integer, integer) IS 'A part of a bytea record read as seconds, as an interval; NULL for an empty part';
COMMENT ON FUNCTION kavrin_extract_datetime(text, integer, integer, integer) IS 'A part read as a decimal number of days, as a timestamp; NULL for an empty part';
COMMENT ON FUNCTION kavrin_extract_datetime(bytea, integer, integer, integer) IS 'A part of a bytea record read as a decimal number of days, as a timestamp; NULL for an empty part';
COMMENT ON FUNCTION kavrin_extract_typed(text, text, anyelement) IS 'One position (with a conversion, if any) read as the type of the template, as a column of kavrin_to_record';
COMMENT ON FUNCTION kavrin_extract_typed(bytea, text, anyelement) IS 'One position of a bytea record read as the type of the template, as a column of kavrin_to_record';
COMMENT ON FUNCTION kavrin_call(text, text, text, text, text, integer, integer) IS 'Sends a request of four text segments and two integers to the application server on a channel, and gives its reply as text';
COMMENT ON FUNCTION kavrin_call(text, bytea, bytea, bytea, bytea, integer, integer) IS 'Sends a request of four bytea segments and two integers to the application server on a channel, and gives its reply as bytea';
COMMENT ON FUNCTION kavrin_channel_reset(text) IS 'Makes a channel''s count of replies owed to calls that gave up known again: nothing owed, its response queue emptied';
COMMENT ON FUNCTION kavrin_channels() IS 'The channels of the host: each one''s queues, their owners, modes and lock holders, and the replies owed';
COMMENT ON FUNCTION kavrin_count(text, integer, integer) IS 'The number of values of a field (of subvalues of a value): 0 for an empty part';
COMMENT ON FUNCTION kavrin_count(bytea, integer, integer) IS 'The number of values of a field (of subvalues of a value) of a bytea record';
COMMENT ON FUNCTION kavrin_values(text, integer, integer) IS 'The values of a field (or subvalues of a value), a row each, with their number';
COMMENT ON FUNCTION kavrin_values(bytea, integer, integer) IS 'The values of a field (or subvalues of a value) of a bytea record, a row each, with their number';
COMMENT ON FUNCTION kavrin_split(text, integer, integer) IS 'The values of a field (or subvalues of a value) as a text array, for a GIN index';
COMMENT ON FUNCTION kavrin_split(bytea, integer, integer) IS 'The values of a field (or subvalues of a value) of a bytea record as a bytea array, for a GIN index';
COMMENT ON FUNCTION kavrin_has(text, integer, text) IS 'Whether some value of a field is the value given, as kavrin_split(rec, field) @> ARRAY[value]; a GIN index on kavrin_split serves it';
COMMENT ON FUNCTION kavrin_has(bytea, integer, bytea) IS 'Whether some value of a field of a bytea record is the value given; a GIN index on kavrin_split serves it';
COMMENT ON FUNCTION kavrin_has_support(internal) IS 'Planner support of kavrin_has: the GIN index on kavrin_split of the same field, and its estimate';
COMMENT ON FUNCTION kavrin_rows_support(internal) IS 'Planner support of kavrin_values: its rows from the statistics of kavrin_count or kavrin_split';
COMMENT ON FUNCTION kavrin_create_statistics(regclass, name, text[]) IS 'Extended statistics on the expressions that queries and views write for the positions of a table''s records';
COMMENT ON FUNCTION kavrin_to_record(text, text[]) IS 'The parts at the positions as the columns of a row, typed by a column definition list';
COMMENT ON FUNCTION kavrin_to_record(bytea, text[]) IS 'The parts of a bytea record at the positions as the columns of a row, typed by a column definition list';
COMMENT ON FUNCTION kavrin_populate_record(anyelement, text, text[]) IS 'The parts at the positions as a row of the type of the first argument';
COMMENT ON FUNCTION kavrin_populate_record(anyelement, bytea, text[]) IS 'The parts of a bytea record at the positions as a row of the type of the first argument';
COMMENT ON FUNCTION kavrin_replace(text, integer, integer, integer, text) IS 'The record with the part at a field, value and subvalue replaced, every other byte kept';
COMMENT ON FUNCTION kavrin_replace(bytea, integer, integer, integer, bytea) IS 'The bytea record with the part at a field, value and subvalue replaced, every other byte kept';
COMMENT ON FUNCTION kavrin_replace(text, integer, integer, integer, bytea) IS 'The text record with the part replaced by bytes, checked as text of the database encoding';
COMMENT ON FUNCTION kavrin_insert(text, integer, integer, integer, text) IS 'The record with a part inserted before the field, value or subvalue given, the later ones moved on';
COMMENT ON FUNCTION kavrin_insert(bytea, integer, integer, integer, bytea) IS 'The bytea record with a part inserted before the field, value or subvalue given';
COMMENT ON FUNCTION kavrin_insert(text, integer, integer, integer, bytea) IS 'The text record with bytes inserted as a part, checked as text of the database encoding';
COMMENT ON FUNCTION kavrin_delete(text, integer, integer, integer) IS 'The record without the field, value or subvalue given, with its mark';
COMMENT ON FUNCTION kavrin_delete(bytea, integer, integer, integer) IS 'The bytea record without the field, value or subvalue given, with its mark';
COMMENT ON FUNCTION kavrin_record(text[]) IS 'A record of the fields given, joined by field marks';
COMMENT ON FUNCTION kavrin_record(bytea[]) IS 'A bytea record of the fields given, joined by field marks';
COMMENT ON FUNCTION kavrin_record_text(bytea[]) IS 'A text record of bytea fields, checked as text of the database encoding';
COMMENT ON FUNCTION kavrin_agg(text, integer) IS 'Aggregate: the values of the rows joined by the mark of a level (1 field, 2 value, 3 subvalue)';
COMMENT ON FUNCTION kavrin_agg(text) IS 'Aggregate: the values of the rows joined by field marks';
COMMENT ON FUNCTION kavrin_agg(bytea, integer) IS 'Aggregate: the bytea values of the rows joined by the mark of a level';
COMMENT ON FUNCTION kavrin_agg(bytea) IS 'Aggregate: the bytea values of the rows joined by field marks';
COMMENT ON FUNCTION kavrin_agg_transfn(internal, text, integer) IS 'State transition of kavrin_agg(text, integer)';
COMMENT ON FUNCTION kavrin_agg_transfn(internal, text) IS 'State transition of kavrin_agg(text)';
COMMENT ON FUNCTION kavrin_agg_transfn(internal, bytea, integer) IS 'State transition of kavrin_agg(bytea, integer)';
COMMENT ON FUNCTION kavrin_agg_transfn(internal, bytea) IS 'State transition of kavrin_agg(bytea)';
COMMENT ON FUNCTION kavrin_agg_finalfn(internal) IS 'Final function of kavrin_agg of text';
COMMENT ON FUNCTION kavrin_agg_bytea_finalfn(internal) IS 'Final function of kavrin_agg of bytea';
COMMENT ON FUNCTION kavrin_agg_combinefn(internal, internal) IS 'Combine function of kavrin_agg, for parallel aggregation';
COMMENT ON FUNCTION kavrin_agg_serialfn(internal) IS 'Serial function of kavrin_agg, for parallel aggregation';
COMMENT ON FUNCTION kavrin_agg_deserialfn(bytea, internal) IS 'Deserial function of kavrin_agg, for parallel aggregation';
COMMENT ON FUNCTION kavrin_date_number(date) IS 'A date as the application''s day number (day 0 = 1967-12-31)';
COMMENT ON FUNCTION kavrin_time_number(interval) IS 'An interval as its whole seconds';
COMMENT ON FUNCTION kavrin_show(text) IS 'A record''s shown form: marks as ^ ] \, bytes that would not reach a client as ~ and two hexadecimal digits';
COMMENT ON FUNCTION kavrin_show(bytea) IS 'A bytea record''s shown form: marks as ^ ] \, bytes that would not reach a client as ~XX';
COMMENT ON FUNCTION kavrin_parse(text) IS 'A shown form read back into a bytea record';
COMMENT ON FUNCTION kavrin_parse_text(text) IS 'A shown form read back into a text record, checked as text of the database encoding';
COMMENT ON FUNCTION kavrin_check_server(name) IS 'Checks that a postgres_fdw server ships the extension''s functions: its extensions option, the version and schema there';
COMMENT ON FUNCTION kavrin_write(text, text[], text[], boolean[], "any") IS 'Typed values written into a record at their positions, as the rules of a view write them; every other byte kept';
COMMENT ON FUNCTION kavrin_write(bytea, text[], text[], boolean[], "any") IS 'Typed values written into a bytea record at their positions; every other byte kept';
COMMENT ON FUNCTION kavrin_write_support(internal) IS 'Planner support of kavrin_write: a view''s UPDATE neither reads nor writes the columns it does not set';
COMMENT ON FUNCTION kavrin_set(anyelement, anyelement) IS 'A table column as a view''s UPDATE rule sets it: the new value, or the row''s newest one where the statement does not set it';
COMMENT ON FUNCTION kavrin_set_support(internal) IS 'Planner support of kavrin_set';
COMMENT ON FUNCTION kavrin_create_view(text, regclass, name, text[]) IS 'Makes a view of a table''s records, typed columns at positions (or the dictionary''s fields), that takes UPDATE, INSERT and DELETE';
COMMENT ON FUNCTION kavrin_remake_view(regclass) IS 'Makes a view of kavrin_create_view again, as this version makes it, keeping its grants, defaults and dependents';
COMMENT ON FUNCTION kavrin_view_seen(xid) IS 'For the rules of a view: whether a row version is one the statement''s snapshot sees';
COMMENT ON FUNCTION kavrin_view_same(regclass, "any") IS 'For the rules of a view: whether the columns of a row changed meanwhile are as the statement read them; otherwise 40001';
COMMENT ON FUNCTION kavrin_view_same_support(internal) IS 'Planner support of kavrin_view_same: only the columns the statement reads are compared';
COMMENT ON FUNCTION kavrin_view_key(regclass, regclass, "any") IS 'For the rules of a view: whether a row with the key read is still there after a wait; otherwise 40001';
COMMENT ON FUNCTION kavrin_shown(text, text) IS 'A stored part in the form a conversion shows it (decimal(2): 1990 is 19.90)';
COMMENT ON FUNCTION kavrin_shown(bytea, text) IS 'A stored bytea part in the form a conversion shows it';
COMMENT ON FUNCTION kavrin_stored(text, text) IS 'A shown value stored back through a conversion (decimal(2): 19.90 is 1990)';
COMMENT ON FUNCTION kavrin_stored(bytea, text) IS 'A shown bytea value stored back through a conversion';
COMMENT ON FUNCTION kavrin_sort_key(text, text) IS 'A key that sorts a part as its justification orders it: a right-justified field as numbers where its parts are';
COMMENT ON FUNCTION kavrin_sort_key(bytea, text) IS 'A key that sorts a bytea part as its justification orders it';
COMMENT ON FUNCTION kavrin_define(regclass, name, text, text, text, text) IS 'Adds a field to the dictionary of a table''s record column, or replaces the one of that name';
COMMENT ON FUNCTION kavrin_undefine(regclass, name, name) IS 'Drops a field from the dictionary of a table''s record column';
COMMENT ON FUNCTION kavrin_dictionary_forget() IS 'Event trigger: forgets the dictionary''s fields of the tables and record columns dropped';
COMMENT ON FUNCTION kavrin_call_after_commit(text, text, text, text, text, integer, integer, text, interval, integer, timestamp with time zone) IS 'Queues a request of text segments, sent to the application server once the transaction commits; gives its id';
COMMENT ON FUNCTION kavrin_call_after_commit(text, bytea, bytea, bytea, bytea, integer, integer, text, interval, integer, timestamp with time zone) IS 'Queues a request of bytea segments, sent to the application server once the transaction commits; gives its id';
COMMENT ON FUNCTION kavrin_call_result(bigint, interval) IS 'What became of a call after commit: its state, reply, attempts, error and times, waiting up to the interval for it to finish';
COMMENT ON FUNCTION kavrin_call_cancel(bigint) IS 'Cancels a call after commit that has not been sent; whether it did';
COMMENT ON FUNCTION kavrin_after_commit_worker() IS 'The worker that sends this database''s calls after commit, as the cluster''s shared memory holds it';
COMMENT ON FUNCTION kavrin_lines(text, text[]) IS 'The lines of an association: a row for each value of the fields at the positions, with its line number, typed by a column definition list';
COMMENT ON FUNCTION kavrin_lines(bytea, text[]) IS 'The lines of an association of a bytea record, a row a line, typed by a column definition list';
COMMENT ON FUNCTION kavrin_create_child_view(text, regclass, name, text[]) IS 'Makes a view with a row for each line of an association of a table''s records, that takes UPDATE, INSERT and DELETE of lines';
COMMENT ON FUNCTION kavrin_child_begin() IS 'Trigger of a child view: opens the record of a statement''s line changes';
COMMENT ON FUNCTION kavrin_child_row() IS 'Trigger of a child view: records a row''s change of a line';
COMMENT ON FUNCTION kavrin_child_end() IS 'Trigger of a child view: writes a statement''s line changes in one UPDATE of the table';
COMMENT ON FUNCTION kavrin_child_apply(bigint, text, xid, oid, tid, "any") IS 'For a child view''s writes: the record with the statement''s changes of its lines';
COMMENT ON FUNCTION kavrin_child_apply(bigint, bytea, xid, oid, tid, "any") IS 'For a child view''s writes: the bytea record with the statement''s changes of its lines';
COMMENT ON FUNCTION kavrin_child_pending(bigint, "any") IS 'For a child view''s writes: whether the statement changed lines of the record of the key';
COMMENT ON FUNCTION kavrin_child_key(regclass) IS 'True: a child view names its table''s key''s index with it, and so depends on it';
