\echo Use "ALTER EXTENSION zorovudi UPDATE TO '1.2'" to load this file. \quit

-- Version 1.2: what it adds to 1.1. A new database runs zorovudi--1.2.sql
-- instead; both give the same objects.

-- Reading and writing records by hand.

-- Several servers.

-- The call bridge.
