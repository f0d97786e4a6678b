\echo Use "ALTER EXTENSION zorovudi UPDATE TO '1.2'" to load this file. \quit

-- Version 1.2: what it adds to 1.1. A new database runs zorovudi--1.2.sql
-- instead; both give the same objects.

-- Reading and writing records by hand.

-- A record as text that reaches any client intact: the marks as ^ (field),
-- ] (value) and \ (subvalue); ~ and two hexadecimal digits for a ^, ], \ or
-- ~ that is content, for control bytes, and for every byte that a client
-- might not receive as it is (in a UTF8 database the bytes outside valid
-- UTF-8, in any other every byte above 0x7F). The result depends on the
-- database encoding, which a database keeps for its life, so it is
-- immutable. kavrin_parse and kavrin_parse_text read it back byte for byte;
-- the text one is checked as the extractors check text.

CREATE FUNCTION kavrin_show(rec text)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_show'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_show(rec bytea)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_show'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_parse(shown text)
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_parse'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_parse_text(shown text)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_parse_text'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- Text records written with bytes, as drivers send them: a bytea part for a
-- text record, and a text record from bytea parts (one part: the whole
-- record). The bytes are checked as the extractors check text. A string
-- literal for the part still resolves to the text form.

CREATE FUNCTION kavrin_replace(rec text, field integer, value integer, subvalue integer, new bytea)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_replace_text_bytea'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_insert(rec text, field integer, value integer, subvalue integer, new bytea)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_insert_text_bytea'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_record_text(VARIADIC parts bytea[])
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_record_text'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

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
