\echo Use "CREATE EXTENSION zorovudi" to load this file. \quit

-- Extractors. Each takes a record as text (in a SQL_ASCII database, where text
-- can hold the marks) or as bytea, a field number, and optional value and
-- subvalue numbers. 0 takes the whole of the part above; a negative number
-- selects nothing. A text result from a bytea record is checked against the
-- database encoding.

CREATE FUNCTION kavrin_extract_text(rec text, field integer, value integer DEFAULT 0, subvalue integer DEFAULT 0)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_extract_text'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_extract_text(rec bytea, field integer, value integer DEFAULT 0, subvalue integer DEFAULT 0)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_extract_text_of_bytea'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_extract_text2(rec text, field integer, value integer DEFAULT 0, subvalue integer DEFAULT 0)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_extract_text2'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_extract_text2(rec bytea, field integer, value integer DEFAULT 0, subvalue integer DEFAULT 0)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_extract_text2_of_bytea'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_extract_bytea(rec text, field integer, value integer DEFAULT 0, subvalue integer DEFAULT 0)
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_extract_bytea'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_extract_bytea(rec bytea, field integer, value integer DEFAULT 0, subvalue integer DEFAULT 0)
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_extract_bytea'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- Dates are day numbers with day 0 = 1967-12-31, times are seconds, date-times
-- are decimal day numbers (the time of day is dropped).

CREATE FUNCTION kavrin_extract_date(rec text, field integer, value integer DEFAULT 0, subvalue integer DEFAULT 0)
RETURNS date
AS 'MODULE_PATHNAME', 'kavrin_extract_date'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_extract_date(rec bytea, field integer, value integer DEFAULT 0, subvalue integer DEFAULT 0)
RETURNS date
AS 'MODULE_PATHNAME', 'kavrin_extract_date'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_extract_time(rec text, field integer, value integer DEFAULT 0, subvalue integer DEFAULT 0)
RETURNS interval
AS 'MODULE_PATHNAME', 'kavrin_extract_time'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_extract_time(rec bytea, field integer, value integer DEFAULT 0, subvalue integer DEFAULT 0)
RETURNS interval
AS 'MODULE_PATHNAME', 'kavrin_extract_time'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_extract_datetime(rec text, field integer, value integer DEFAULT 0, subvalue integer DEFAULT 0)
RETURNS timestamp
AS 'MODULE_PATHNAME', 'kavrin_extract_datetime'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_extract_datetime(rec bytea, field integer, value integer DEFAULT 0, subvalue integer DEFAULT 0)
RETURNS timestamp
AS 'MODULE_PATHNAME', 'kavrin_extract_datetime'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- Remote call: packs the four segments and two integers into one request,
-- sends it on the channel's request queue and returns the application server's
-- reply. Calls on one channel are serialized across the cluster. It sends data
-- out of the database, so only roles granted EXECUTE may call it.

CREATE FUNCTION kavrin_call(channel text, segment1 text, segment2 text, segment3 text, segment4 text,
                            integer1 integer, integer2 integer)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_call'
LANGUAGE C VOLATILE STRICT PARALLEL UNSAFE;

CREATE FUNCTION kavrin_call(channel text, segment1 bytea, segment2 bytea, segment3 bytea, segment4 bytea,
                            integer1 integer, integer2 integer)
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_call_bytea'
LANGUAGE C VOLATILE STRICT PARALLEL UNSAFE;

REVOKE EXECUTE ON FUNCTION kavrin_call(text, text, text, text, text, integer, integer) FROM PUBLIC;
REVOKE EXECUTE ON FUNCTION kavrin_call(text, bytea, bytea, bytea, bytea, integer, integer) FROM PUBLIC;

-- Counting and unnesting multivalued fields. kavrin_count gives the number of
-- values of a field (value 0) or of subvalues of a value: 0 for an empty or
-- absent part, else its marks plus 1; field and value both 0 count the fields.
-- kavrin_values lists them as rows; position p is the number the extractors
-- take: kavrin_extract_text(rec, f, p) for values, (rec, f, v, p) for subvalues.

CREATE FUNCTION kavrin_count(rec text, field integer, value integer DEFAULT 0)
RETURNS integer
AS 'MODULE_PATHNAME', 'kavrin_count'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_count(rec bytea, field integer, value integer DEFAULT 0)
RETURNS integer
AS 'MODULE_PATHNAME', 'kavrin_count'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_values(rec text, field integer, of_value integer DEFAULT 0)
RETURNS TABLE ("position" integer, value text)
AS 'MODULE_PATHNAME', 'kavrin_values'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE ROWS 10;

CREATE FUNCTION kavrin_values(rec bytea, field integer, of_value integer DEFAULT 0)
RETURNS TABLE ("position" integer, value bytea)
AS 'MODULE_PATHNAME', 'kavrin_values'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE ROWS 10;
