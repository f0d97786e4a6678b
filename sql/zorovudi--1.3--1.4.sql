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
