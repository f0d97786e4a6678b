\echo Use "ALTER EXTENSION zorovudi UPDATE TO '1.4'" to load this file. \quit

-- Version 1.4: what it adds to 1.3. The build makes zorovudi--1.4.sql, the
-- script a new database runs, from zorovudi--1.3.sql and this one, so both
-- ways give the same objects.
