-- Calls after commit as SQL sees them: what is queued, refused, shown and
-- cancelled. Every request is queued in a transaction that rolls back, so
-- the database's worker never sees one and nothing is sent (the process
-- tests t/10x send them).
CREATE SCHEMA after_commit;
SET search_path = after_commit, public;
\pset null '(null)'

-- The error of a statement, as SQLSTATE: message, an id in it written N.
CREATE FUNCTION error_of(statement text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE statement;
    RETURN 'no error';
EXCEPTION WHEN others THEN
    RETURN SQLSTATE || ': ' || regexp_replace(SQLERRM, 'with id [0-9]+', 'with id N');
END $$;

-- Bad input gets a clear error at enqueue time, and nothing is queued.
SELECT label, error_of(statement) AS error
FROM (VALUES
    (1, 'a slash', $$SELECT kavrin_call_after_commit('zv/x', 'a', '', '', '', 0, 0)$$),
    (3, '248 bytes', $$SELECT kavrin_call_after_commit(repeat('x', 248), 'a', '', '', '', 0, 0)$$),
    (4, 'bytea, 5000 bytes', $$SELECT kavrin_call_after_commit(repeat('x', 5000), 'a'::bytea, '', '', '', 0, 0)$$),
    (5, 'negative timeout', $$SELECT kavrin_call_after_commit('zv', 'a', '', '', '', 0, 0, timeout => '-1 ms')$$),
    (6, 'timeout of 30 days', $$SELECT kavrin_call_after_commit('zv', 'a', '', '', '', 0, 0, timeout => '30 days')$$),
    (7, 'no attempt', $$SELECT kavrin_call_after_commit('zv', 'a', '', '', '', 0, 0, attempts => 0)$$),
    (8, '101 attempts', $$SELECT kavrin_call_after_commit('zv', 'a', '', '', '', 0, 0, attempts => 101)$$),
    (9, 'NULL attempts', $$SELECT kavrin_call_after_commit('zv', 'a', '', '', '', 0, 0, attempts => NULL)$$),
    (10, 'never', $$SELECT kavrin_call_after_commit('zv', 'a', '', '', '', 0, 0, not_before => 'infinity')$$),
    (11, 'a key of 1025 bytes', $$SELECT kavrin_call_after_commit('zv', 'a', '', '', '', 0, 0, key => repeat('k', 1025))$$),
    (12, 'a negative wait', $$SELECT kavrin_call_result(1, wait => '-1 s')$$),
    (13, 'no such call', $$SELECT kavrin_call_result(-1)$$),
    (14, 'no such call to cancel', $$SELECT kavrin_call_cancel(-1)$$))
    AS t(n, label, statement)
ORDER BY n;
SELECT count(*) AS queued FROM kavrin_after_commit_calls;

-- NULL in any argument of the request gives NULL and queues nothing, as
-- kavrin_call sends nothing; a NULL key, timeout or time is the default.
SELECT position, form, queued IS NULL AS gives_null
FROM generate_series(1, 7) AS position,
     (VALUES ('text'), ('bytea')) AS f(form),
     LATERAL (SELECT CASE form
         WHEN 'text' THEN kavrin_call_after_commit(CASE WHEN position = 1 THEN NULL ELSE 'zv' END,
             CASE WHEN position = 2 THEN NULL ELSE 'a' END, CASE WHEN position = 3 THEN NULL ELSE '' END,
             CASE WHEN position = 4 THEN NULL ELSE '' END, CASE WHEN position = 5 THEN NULL ELSE '' END,
             CASE WHEN position = 6 THEN NULL ELSE 0 END, CASE WHEN position = 7 THEN NULL ELSE 0 END)
         ELSE kavrin_call_after_commit(CASE WHEN position = 1 THEN NULL ELSE 'zv' END,
             CASE WHEN position = 2 THEN NULL ELSE 'a'::bytea END, CASE WHEN position = 3 THEN NULL ELSE ''::bytea END,
             CASE WHEN position = 4 THEN NULL ELSE ''::bytea END, CASE WHEN position = 5 THEN NULL ELSE ''::bytea END,
             CASE WHEN position = 6 THEN NULL ELSE 0 END, CASE WHEN position = 7 THEN NULL ELSE 0 END)
         END AS queued) AS q
ORDER BY position, form;
SELECT count(*) AS queued FROM kavrin_after_commit_calls;

-- A request is a row written in the caller's transaction: the request record
-- as kavrin_call sends it, the caller, the settings of its attempts.
BEGIN;
SET LOCAL zorovudi.call_timeout = '1500ms';
SELECT kavrin_call_after_commit('zv_ac', 'INVOICE', '1001', '', '', 7, -1, key => 'order-1', attempts => 3) AS first \gset
SELECT channel, key, bytea_form, encode(request, 'hex') AS request, timeout_ms, max_attempts, caller,
       database = (SELECT oid FROM pg_database WHERE datname = current_database()) AS this_database, state, attempts,
       not_before = now() AS due_now
FROM kavrin_after_commit_calls WHERE id = :first;
SELECT state, reply, reply_bytea, attempts, sqlstate, message, queued_at >= now() AS queued_in_this_transaction,
       sent_at, finished_at
FROM kavrin_call_result(:first);
-- The same key on the channel is the same request, queued once; on another
-- channel it is another.
SELECT kavrin_call_after_commit('zv_ac', 'other', '', '', '', 0, 0, key => 'order-1') = :first AS same_request;
SELECT kavrin_call_after_commit('zv_ac2', 'other', '', '', '', 0, 0, key => 'order-1') AS other \gset
SELECT :other <> :first AS other_channel;
-- The bytea form, a timeout of its own, a time to wait for; the longest
-- channel name.
SELECT kavrin_call_after_commit('zv_ac', '\xfe00'::bytea, '', '', '', 0, 0, timeout => '2 min',
                                not_before => '2030-01-01 00:00:00+00') AS bytes \gset
SELECT bytea_form, encode(request, 'hex') AS request, timeout_ms, not_before
FROM kavrin_after_commit_calls WHERE id = :bytes;
SELECT kavrin_call_after_commit(repeat('x', 247), 'a', '', '', '', 0, 0) IS NOT NULL AS longest_channel;
SELECT count(*) AS queued FROM kavrin_after_commit_calls;
-- A cancel of a queued request, once; what it shows then.
SELECT kavrin_call_cancel(:first) AS cancelled;
SELECT kavrin_call_cancel(:first) AS cancelled_again;
SELECT state, attempts, message, finished_at IS NOT NULL AS finished FROM kavrin_call_result(:first);
-- A wait for a request that nothing commits gives up at its time.
SELECT state FROM kavrin_call_result(:other, wait => '20 ms');
ROLLBACK;
SELECT count(*) AS queued_after_rollback FROM kavrin_after_commit_calls;

-- Access: EXECUTE is revoked from PUBLIC, and nobody is granted the table;
-- a role sees and cancels only its own requests (and those of roles it is a
-- member of); a superuser sees all.
CREATE ROLE regress_zv_ac_a;
CREATE ROLE regress_zv_ac_b;
GRANT USAGE ON SCHEMA after_commit TO regress_zv_ac_a, regress_zv_ac_b;
BEGIN;
SET ROLE regress_zv_ac_a;
SELECT error_of($$SELECT kavrin_call_after_commit('zv_ac', 'a', '', '', '', 0, 0)$$) AS not_granted;
RESET ROLE;
GRANT EXECUTE ON FUNCTION kavrin_call_after_commit(text, text, text, text, text, integer, integer, text, interval,
    integer, timestamptz), kavrin_call_result(bigint, interval), kavrin_call_cancel(bigint)
    TO regress_zv_ac_a, regress_zv_ac_b;
SET ROLE regress_zv_ac_a;
SELECT kavrin_call_after_commit('zv_ac', 'a', '', '', '', 0, 0, key => 'a-1') AS a_request \gset
SELECT state FROM kavrin_call_result(:a_request);
SELECT error_of('SELECT count(*) FROM kavrin_after_commit_calls') AS the_table,
       error_of('SELECT * FROM kavrin_after_commit_queue') AS the_view;
SET ROLE regress_zv_ac_b;
SELECT error_of(format('SELECT kavrin_call_result(%s)', :a_request)) AS another_roles_result,
       error_of(format('SELECT kavrin_call_cancel(%s)', :a_request)) AS another_roles_cancel,
       error_of($$SELECT kavrin_call_after_commit('zv_ac', 'b', '', '', '', 0, 0, key => 'a-1')$$) AS another_roles_key;
RESET ROLE;
GRANT regress_zv_ac_a TO regress_zv_ac_b;
SET ROLE regress_zv_ac_b;
SELECT state FROM kavrin_call_result(:a_request) AS member_sees;
SELECT kavrin_call_after_commit('zv_ac', 'b', '', '', '', 0, 0, key => 'a-1') = :a_request AS member_gets_the_request;
SELECT kavrin_call_cancel(:a_request) AS member_cancels;
RESET ROLE;
SELECT caller, state FROM kavrin_after_commit_calls WHERE id = :a_request;
ROLLBACK;

-- What the callers' sessions hold never reaches the statements on the table:
-- an operator planted ahead of pg_catalog in the search_path, by a role that
-- may create there, is never bound.
CREATE ROLE regress_zv_ac_planter;
CREATE SCHEMA ac_planted;
GRANT CREATE, USAGE ON SCHEMA ac_planted TO regress_zv_ac_planter;
SET ROLE regress_zv_ac_planter;
CREATE FUNCTION ac_planted.texts_equal(text, text) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'the planted operator ran as %', current_user;
END $$;
CREATE OPERATOR ac_planted.= (LEFTARG = text, RIGHTARG = text, FUNCTION = ac_planted.texts_equal);
RESET ROLE;
BEGIN;
SET LOCAL search_path = ac_planted, pg_catalog, public;
SELECT kavrin_call_after_commit('zv_ac', 'a', '', '', '', 0, 0, key => 'k') AS planted \gset
SELECT kavrin_call_after_commit('zv_ac', 'a', '', '', '', 0, 0, key => 'k') = :planted AS same_request,
       kavrin_call_cancel(:planted) AS cancelled, (kavrin_call_result(:planted)).state;
ROLLBACK;

-- The operator's view: requests by channel and state, the worker.
BEGIN;
SELECT kavrin_call_after_commit('zv_view', 'a', '', '', '', 0, 0) IS NOT NULL AS queued
FROM generate_series(1, 3);
SELECT channel, state, calls, oldest_queued_at >= now() AS queued_now FROM kavrin_after_commit_queue
WHERE channel = 'zv_view';
SELECT attname FROM pg_attribute WHERE attrelid = 'kavrin_after_commit_queue'::regclass AND attnum > 0 ORDER BY attnum;
ROLLBACK;

-- A template database sends nothing, so nothing is queued in one: a
-- database made from it would copy what was.
BEGIN;
UPDATE pg_database SET datistemplate = true WHERE datname = current_database();
SELECT error_of($$SELECT kavrin_call_after_commit('zv_ac', 'a', '', '', '', 0, 0)$$) AS in_a_template;
ROLLBACK;

DROP SCHEMA ac_planted CASCADE;
DROP SCHEMA after_commit CASCADE;
DROP ROLE regress_zv_ac_a, regress_zv_ac_b, regress_zv_ac_planter;
