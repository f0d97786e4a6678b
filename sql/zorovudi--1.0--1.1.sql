\echo Use "ALTER EXTENSION zorovudi UPDATE TO '1.1'" to load this file. \quit

-- Version 1.1. CREATE EXTENSION runs the 1.0 script and then this one, so a
-- new database and an upgraded one hold the same objects.

-- Typed rows from a record.

-- Finding records by any value of a multivalued field. kavrin_split gives
-- the values of a field (value 0) or the subvalues of a value as an array, in
-- the order and with the numbering of kavrin_values, empty ones as empty
-- strings; immutable, so that a GIN index on it answers @> and &&.

CREATE FUNCTION kavrin_split(rec text, field integer, value integer DEFAULT 0)
RETURNS text[]
AS 'MODULE_PATHNAME', 'kavrin_split'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_split(rec bytea, field integer, value integer DEFAULT 0)
RETURNS bytea[]
AS 'MODULE_PATHNAME', 'kavrin_split_bytea'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- Changing records.

-- The call bridge in operation.
