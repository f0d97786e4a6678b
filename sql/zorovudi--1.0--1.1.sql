\echo Use "ALTER EXTENSION zorovudi UPDATE TO '1.1'" to load this file. \quit

-- Version 1.1. CREATE EXTENSION runs the 1.0 script and then this one, so a
-- new database and an upgraded one hold the same objects.

-- Typed rows from a record.

-- Finding records by any value of a multivalued field.

-- Changing records.

-- The call bridge in operation.

-- The channels whose two queues exist on this host: for each queue the
-- messages waiting, its limits, the owner of its object and the thread that
-- holds its mutex (NULL when free), and the replies owed on the channel to
-- calls that gave up (NULL when the library is not preloaded). It reads the
-- queues without taking their mutexes, so it never waits.
CREATE FUNCTION kavrin_channels(
    OUT channel text,
    OUT request_messages bigint, OUT request_max_messages bigint, OUT request_max_message_size bigint,
    OUT request_owner text, OUT request_locked_by integer,
    OUT response_messages bigint, OUT response_max_messages bigint, OUT response_max_message_size bigint,
    OUT response_owner text, OUT response_locked_by integer,
    OUT replies_owed bigint)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'kavrin_channels'
LANGUAGE C VOLATILE PARALLEL SAFE ROWS 10;

-- For operators: it shows the application's queues and who holds them.
REVOKE EXECUTE ON FUNCTION kavrin_channels() FROM PUBLIC;
