\echo Use "ALTER EXTENSION zorovudi UPDATE TO '1.4'" to load this file. \quit

-- Version 1.4: what it adds to 1.3. The build makes zorovudi--1.4.sql, the
-- script a new database runs, from zorovudi--1.3.sql and this one, so both
-- ways give the same objects.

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
