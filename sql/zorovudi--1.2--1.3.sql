\echo Use "ALTER EXTENSION zorovudi UPDATE TO '1.3'" to load this file. \quit

-- Version 1.3: what it adds to 1.2. A new database runs zorovudi--1.3.sql
-- instead; both give the same objects.
