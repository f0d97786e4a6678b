\echo Use "CREATE EXTENSION zorovudi" to load this file. \quit

-- zorovudi 1.3: the whole SQL surface of the extension. A new database runs
-- this script; a database on an earlier version reaches the same objects
-- through the upgrade scripts beside it (1.0 -> 1.1 -> 1.2 -> 1.3).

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
-- The edits take numbers as the extractors do; a part past the end is
-- created with the marks it lacks, a negative number is one past the last
-- part of its level. Not strict: a NULL record is an empty record and a NULL
-- new part an empty part, so an UPDATE never makes a record NULL; a NULL
-- number is an error. The result has the record's type.

CREATE FUNCTION kavrin_replace(rec text, field integer, value integer, subvalue integer, new text)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_replace'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_replace(rec bytea, field integer, value integer, subvalue integer, new bytea)
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_replace_bytea'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_insert(rec text, field integer, value integer, subvalue integer, new text)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_insert'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_insert(rec bytea, field integer, value integer, subvalue integer, new bytea)
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_insert_bytea'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_delete(rec text, field integer, value integer, subvalue integer)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_delete'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_delete(rec bytea, field integer, value integer, subvalue integer)
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_delete_bytea'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

-- A record from its fields, a NULL part as an empty field.

CREATE FUNCTION kavrin_record(VARIADIC parts text[])
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_record'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_record(VARIADIC parts bytea[])
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_record_bytea'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

-- kavrin_agg(part, level) joins the rows' parts in the aggregate's order with
-- the mark of level (1 fields, 2 values, 3 subvalues); kavrin_agg(part) joins
-- values. A NULL part is an empty part; no rows give NULL. Partial states join
-- by concatenation, so it can run in parallel where no ORDER BY is given.

CREATE FUNCTION kavrin_agg_transfn(internal, text, integer)
RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_agg_transfn'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_agg_transfn(internal, text)
RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_agg_transfn'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_agg_transfn(internal, bytea, integer)
RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_agg_transfn'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_agg_transfn(internal, bytea)
RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_agg_transfn'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_agg_finalfn(internal)
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_agg_finalfn'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_agg_bytea_finalfn(internal)
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_agg_bytea_finalfn'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_agg_combinefn(internal, internal)
RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_agg_combinefn'
LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_agg_serialfn(internal)
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_agg_serialfn'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_agg_deserialfn(bytea, internal)
RETURNS internal
AS 'MODULE_PATHNAME', 'kavrin_agg_deserialfn'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE AGGREGATE kavrin_agg(part text, level integer) (
    SFUNC = kavrin_agg_transfn, STYPE = internal, FINALFUNC = kavrin_agg_finalfn,
    COMBINEFUNC = kavrin_agg_combinefn, SERIALFUNC = kavrin_agg_serialfn,
    DESERIALFUNC = kavrin_agg_deserialfn, PARALLEL = SAFE);

CREATE AGGREGATE kavrin_agg(part text) (
    SFUNC = kavrin_agg_transfn, STYPE = internal, FINALFUNC = kavrin_agg_finalfn,
    COMBINEFUNC = kavrin_agg_combinefn, SERIALFUNC = kavrin_agg_serialfn,
    DESERIALFUNC = kavrin_agg_deserialfn, PARALLEL = SAFE);

CREATE AGGREGATE kavrin_agg(part bytea, level integer) (
    SFUNC = kavrin_agg_transfn, STYPE = internal, FINALFUNC = kavrin_agg_bytea_finalfn,
    COMBINEFUNC = kavrin_agg_combinefn, SERIALFUNC = kavrin_agg_serialfn,
    DESERIALFUNC = kavrin_agg_deserialfn, PARALLEL = SAFE);

CREATE AGGREGATE kavrin_agg(part bytea) (
    SFUNC = kavrin_agg_transfn, STYPE = internal, FINALFUNC = kavrin_agg_bytea_finalfn,
    COMBINEFUNC = kavrin_agg_combinefn, SERIALFUNC = kavrin_agg_serialfn,
    DESERIALFUNC = kavrin_agg_deserialfn, PARALLEL = SAFE);

-- Dates and times in the application's notation: a day number (day 0 =
-- 1967-12-31) and whole seconds, truncated toward zero and counted as
-- extract(epoch from ...) counts them; the inverses of kavrin_extract_date and
-- kavrin_extract_time.

CREATE FUNCTION kavrin_date_number(date)
RETURNS integer
AS 'MODULE_PATHNAME', 'kavrin_date_number'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION kavrin_time_number(interval)
RETURNS integer
AS 'MODULE_PATHNAME', 'kavrin_time_number'
LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

-- The call bridge in operation.

-- The channels whose two queues exist on this host: for each queue the
-- messages waiting, its limits, the owner of its object and the thread that
-- holds its mutex (NULL when free); the replies owed on the channel to calls
-- that gave up (NULL before the first call); each queue's mode, and whether
-- kavrin_call would use the queues (their owner trusted, nobody else allowed
-- to write; the facts of a queue that is not trusted are not read). It reads
-- the queues without taking their mutexes, so it never waits.
CREATE FUNCTION kavrin_channels(
    OUT channel text,
    OUT request_messages bigint, OUT request_max_messages bigint, OUT request_max_message_size bigint,
    OUT request_owner text, OUT request_locked_by integer,
    OUT response_messages bigint, OUT response_max_messages bigint, OUT response_max_message_size bigint,
    OUT response_owner text, OUT response_locked_by integer,
    OUT replies_owed bigint,
    OUT request_mode text, OUT response_mode text, OUT trusted boolean)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'kavrin_channels'
LANGUAGE C VOLATILE PARALLEL SAFE ROWS 10;

-- For operators: it shows the application's queues and who holds them.
REVOKE EXECUTE ON FUNCTION kavrin_channels() FROM PUBLIC;

-- Added in 1.2.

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

-- For an operator, after the application server lost a request or answered
-- one twice: takes every message queued on the channel, clears the count of
-- replies owed on it, and gives how many messages it took. Calls on the
-- channel wait meanwhile.
CREATE FUNCTION kavrin_channel_reset(channel text)
RETURNS integer
AS 'MODULE_PATHNAME', 'kavrin_channel_reset'
LANGUAGE C VOLATILE STRICT PARALLEL UNSAFE;

REVOKE EXECUTE ON FUNCTION kavrin_channel_reset(text) FROM PUBLIC;

-- Relational views that take writes.

-- Writes typed values into a record at their positions, as the rules of a
-- view made by kavrin_create_view do: for column i, positions[i], its name
-- (for errors), whether it is written, and its value (VARIADIC, of any
-- type). Each written value becomes its part as kavrin_to_record reads it
-- back: text and bytea as their bytes, a date as its day number, an interval
-- as its whole seconds, a timestamp at midnight as its day number, a boolean
-- as 1 or 0, any other type by its output function, an array as its
-- elements joined by the mark one level below its position, NULL as an
-- empty part. Every other byte of the record stays. Stable: output functions
-- may depend on settings.
CREATE FUNCTION kavrin_write(rec text, positions text[], names text[], changed boolean[], VARIADIC "any")
RETURNS text
AS 'MODULE_PATHNAME', 'kavrin_write'
LANGUAGE C STABLE PARALLEL SAFE;

CREATE FUNCTION kavrin_write(rec bytea, positions text[], names text[], changed boolean[], VARIADIC "any")
RETURNS bytea
AS 'MODULE_PATHNAME', 'kavrin_write_bytea'
LANGUAGE C STABLE PARALLEL SAFE;

-- Makes a view of a table of records: the table's columns less the record
-- column, then the columns given as 'name type position', with DO INSTEAD
-- rules that write UPDATE, INSERT and DELETE through to the table, finding
-- its rows by its primary key (or a unique index over NOT NULL columns).
-- Gives the view.
CREATE FUNCTION kavrin_create_view(view_name text, source regclass, record_column name, VARIADIC columns text[])
RETURNS regclass
AS 'MODULE_PATHNAME', 'kavrin_create_view'
LANGUAGE C VOLATILE STRICT PARALLEL UNSAFE;
