\echo Use "ALTER EXTENSION zorovudi UPDATE TO '1.2'" to load this file. \quit

-- Version 1.2: what it adds to 1.1. A new database runs zorovudi--1.2.sql
-- instead; both give the same objects.

-- Reading and writing records by hand.

-- Several servers.

-- The call bridge.

-- kavrin_channels() tells whether a channel's queues are trusted. Its
-- columns change, so it is made anew: grants of it to roles are to be given
-- again.
DROP FUNCTION kavrin_channels();

-- The channels whose two queues exist on this host: for each queue the
-- messages waiting, its limits, the owner of its object and the thread that
-- holds its mutex (NULL when free); the replies owed on the channel to calls
-- that gave up (NULL before the first call); each queue's mode, and whether
-- kavrin_call would use the queues (their owner trusted, nobody else allowed
-- to write; the facts of a queue that is not trusted are not read). It reads
-- the queues without taking their mutexes, so it never waits.
CREATE FUNCTION kavrin_channels(
    OUT channel text,
    OUT request_messages bigint, OUT request_max_messages bigint, OUT request_max_message_size bigint,
    OUT request_owner text, OUT request_locked_by integer,
    OUT response_messages bigint, OUT response_max_messages bigint, OUT response_max_message_size bigint,
    OUT response_owner text, OUT response_locked_by integer,
    OUT replies_owed bigint,
    OUT request_mode text, OUT response_mode text, OUT trusted boolean)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'kavrin_channels'
LANGUAGE C VOLATILE PARALLEL SAFE ROWS 10;

-- For operators: it shows the application's queues and who holds them.
REVOKE EXECUTE ON FUNCTION kavrin_channels() FROM PUBLIC;

-- For an operator, after the application server lost a request or answered
-- one twice: takes every message queued on the channel, clears the count of
-- replies owed on it, and gives how many messages it took. Calls on the
-- channel wait meanwhile.
CREATE FUNCTION kavrin_channel_reset(channel text)
RETURNS integer
AS 'MODULE_PATHNAME', 'kavrin_channel_reset'
LANGUAGE C VOLATILE STRICT PARALLEL UNSAFE;

REVOKE EXECUTE ON FUNCTION kavrin_channel_reset(text) FROM PUBLIC;
