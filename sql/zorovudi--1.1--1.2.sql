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

-- Checks a postgres_fdw foreign server that shards tables of records before
-- queries ship the extension's functions to it: the server lists zorovudi in
-- its extensions option (else nothing ships), and its database has zorovudi
-- at this database's version in this database's schema (the shipped SQL names
-- each function by that schema). It reads the shard's catalogs through
-- temporary foreign tables, so it needs USAGE on the server and a user
-- mapping. Different database encodings only warn: bytea records pass, text
-- records holding marks do not. Gives the facts it checked.
CREATE FUNCTION kavrin_check_server(server name)
RETURNS text
LANGUAGE plpgsql VOLATILE STRICT PARALLEL UNSAFE
SET search_path = pg_catalog, pg_temp
AS $check$
DECLARE
    version_here text;
    schema_here name;
    encoding_here text := current_setting('server_encoding');
    handler name;
    listed boolean;
    version_there text;
    schema_there name;
    encoding_there text;
BEGIN
    SELECT e.extversion, n.nspname INTO version_here, schema_here
    FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace
    WHERE e.extname = 'zorovudi';

    SELECT h.proname,
           EXISTS (SELECT FROM unnest(s.srvoptions) AS o, unnest(string_to_array(substr(o, 12), ',')) AS x
                   WHERE o LIKE 'extensions=%' AND (parse_ident(btrim(x)))[1] = 'zorovudi')
    INTO handler, listed
    FROM pg_foreign_server s
    JOIN pg_foreign_data_wrapper w ON w.oid = s.srvfdw
    LEFT JOIN pg_proc h ON h.oid = w.fdwhandler
    WHERE s.srvname = server;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'server "%" does not exist', server USING ERRCODE = 'undefined_object';
    END IF;
    IF handler IS DISTINCT FROM 'postgres_fdw_handler' THEN
        RAISE EXCEPTION 'foreign server "%" does not use postgres_fdw', server
            USING ERRCODE = 'wrong_object_type',
                  DETAIL = 'Only postgres_fdw ships functions of zorovudi to another server.';
    END IF;
    IF NOT listed THEN
        RAISE EXCEPTION 'foreign server "%" does not list zorovudi in its extensions option', server
            USING ERRCODE = 'object_not_in_prerequisite_state',
                  DETAIL = 'Without it no function of zorovudi is shipped: every record travels to this server and is read here.',
                  HINT = format('ALTER SERVER %I OPTIONS (ADD extensions %L), or add zorovudi to the list the option holds.',
                                server, 'zorovudi');
    END IF;

    -- The shard's catalogs, read through postgres_fdw itself.
    EXECUTE format('CREATE FOREIGN TABLE pg_temp.kavrin_check_extension (extname name, extnamespace oid, extversion text) '
                   'SERVER %I OPTIONS (schema_name %L, table_name %L)', server, 'pg_catalog', 'pg_extension');
    EXECUTE format('CREATE FOREIGN TABLE pg_temp.kavrin_check_namespace (oid oid, nspname name) '
                   'SERVER %I OPTIONS (schema_name %L, table_name %L)', server, 'pg_catalog', 'pg_namespace');
    EXECUTE format('CREATE FOREIGN TABLE pg_temp.kavrin_check_settings (name text, setting text) '
                   'SERVER %I OPTIONS (schema_name %L, table_name %L)', server, 'pg_catalog', 'pg_settings');
    EXECUTE 'SELECT e.extversion, n.nspname FROM pg_temp.kavrin_check_extension e '
            'LEFT JOIN pg_temp.kavrin_check_namespace n ON n.oid = e.extnamespace WHERE e.extname = $1'
        INTO version_there, schema_there USING 'zorovudi';
    EXECUTE 'SELECT setting FROM pg_temp.kavrin_check_settings WHERE name = $1'
        INTO encoding_there USING 'server_encoding';
    DROP FOREIGN TABLE pg_temp.kavrin_check_extension, pg_temp.kavrin_check_namespace, pg_temp.kavrin_check_settings;

    IF version_there IS NULL THEN
        RAISE EXCEPTION 'zorovudi is not installed on foreign server "%"', server
            USING ERRCODE = 'undefined_object',
                  DETAIL = 'A query that ships a function of zorovudi fails there with "function ... does not exist".',
                  HINT = format('Install zorovudi %s on the shard and run CREATE EXTENSION zorovudi SCHEMA %I in its database.',
                                version_here, schema_here);
    END IF;
    IF version_there <> version_here THEN
        RAISE EXCEPTION 'foreign server "%" has zorovudi %, this database has %', server, version_there, version_here
            USING ERRCODE = 'object_not_in_prerequisite_state',
                  DETAIL = 'A shipped query may call a function that one of the versions lacks or gives otherwise.',
                  HINT = 'Install the same version on every node and run ALTER EXTENSION zorovudi UPDATE where it is older.';
    END IF;
    IF schema_there <> schema_here THEN
        RAISE EXCEPTION 'foreign server "%" has zorovudi in schema "%", this database in "%"', server, schema_there, schema_here
            USING ERRCODE = 'object_not_in_prerequisite_state',
                  DETAIL = 'The shipped SQL names each function by this database''s schema, so the shard does not find it.',
                  HINT = format('Run ALTER EXTENSION zorovudi SET SCHEMA %I in the shard''s database.', schema_here);
    END IF;
    IF encoding_there <> encoding_here THEN
        RAISE WARNING 'foreign server "%" has database encoding %, this database %', server, encoding_there, encoding_here
            USING DETAIL = 'Text records holding marks do not pass between them: fetched text fails with "invalid byte sequence".',
                  HINT = 'Keep records as bytea, or give every node the same encoding (SQL_ASCII for text records).';
    END IF;
    RETURN format('zorovudi %s in schema %s, database encoding %s', version_there, schema_there, encoding_there);
END
$check$;

-- The call bridge.
