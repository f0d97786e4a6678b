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
