\echo Use "ALTER EXTENSION zorovudi UPDATE TO '1.1'" to load this file. \quit

-- Version 1.1. CREATE EXTENSION runs the 1.0 script and then this one, so a
-- new database and an upgraded one hold the same objects.

-- Typed rows from a record.
-- Column i takes the part at positions[i] (F, F.V or F.V.S, numbered as the
-- extractors number them; no positions: field i), converted by the column's
-- declared type, all in one pass over the record. A NULL record gives a row
-- of NULLs, so they are not strict. STABLE, as jsonb_to_record is: a column's
-- input function may depend on settings (timestamptz, money), so the result
-- is not immutable and expression indexes stay on the extractors.

CREATE FUNCTION kavrin_to_record(rec text, VARIADIC positions text[] DEFAULT '{}')
RETURNS record
AS 'MODULE_PATHNAME', 'kavrin_to_record'
LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_to_record(rec bytea, VARIADIC positions text[] DEFAULT '{}')
RETURNS record
AS 'MODULE_PATHNAME', 'kavrin_to_record_of_bytea'
LANGUAGE C STABLE PARALLEL SAFE;

-- The same for a named row type, as json_populate_record: base gives only the type.
CREATE FUNCTION kavrin_populate_record(base anyelement, rec text, VARIADIC positions text[] DEFAULT '{}')
RETURNS anyelement
AS 'MODULE_PATHNAME', 'kavrin_populate_record'
LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_populate_record(base anyelement, rec bytea, VARIADIC positions text[] DEFAULT '{}')
RETURNS anyelement
AS 'MODULE_PATHNAME', 'kavrin_populate_record_of_bytea'
LANGUAGE C STABLE PARALLEL SAFE;

-- Finding records by any value of a multivalued field.

-- Changing records.

-- The call bridge in operation.
