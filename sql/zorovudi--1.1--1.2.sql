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
