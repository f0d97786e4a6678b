\echo Use "ALTER EXTENSION zorovudi UPDATE TO '1.1'" to load this file. \quit

-- Version 1.1. CREATE EXTENSION runs the 1.0 script and then this one, so a
-- new database and an upgraded one hold the same objects.

-- Typed rows from a record.

-- Finding records by any value of a multivalued field.

-- Changing records.

-- The call bridge in operation.
