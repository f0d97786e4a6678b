-- kavrin_call against the reference application servers that the test
-- command starts: zv_echo answers with the request record it received,
-- zv_seg with segment 1, zv_empty with 0 bytes, zv_full with 262144 bytes.

-- The record of the worked example, as the server received it.
SELECT kavrin_call('zv_echo', 'ab'::bytea, '', 'xyz', 'Q', 7, -1) AS request;
SELECT kavrin_call('zv_echo', ''::bytea, '', '', '', 0, 0) AS empty_request;

-- Segments travel unchanged: zero bytes and marks included, in either form.
SELECT kavrin_call('zv_seg', '\x00fefdfc00ff'::bytea, 'x', 'y', 'z', 0, 0) AS bytes_back;
SELECT translate(kavrin_call('zv_seg', 'A' || E'\xFE' || 'B' || E'\xFD' || 'C', '', '', '', 1, 2),
                 E'\xFE\xFD\xFC', '^]\') AS text_back;
SELECT kavrin_extract_text(kavrin_call('zv_seg', 'one' || E'\xFE' || 'two', '', '', '', 0, 0), 2) AS field_2_of_reply;

-- An empty reply is an empty value, not NULL; a full one arrives whole.
SELECT kavrin_call('zv_empty', ''::bytea, '', '', '', 0, 0) AS empty_bytea,
       kavrin_call('zv_empty', '', '', '', '', 0, 0) = '' AS empty_text;
-- (the server's pattern: byte i is i mod 251)
SELECT octet_length(r) AS full_length,
       r = (SELECT string_agg(set_byte('\x00'::bytea, 0, i % 251), '' ORDER BY i)
            FROM generate_series(0, 262143) AS i) AS every_byte_right
FROM (SELECT kavrin_call('zv_full', ''::bytea, '', '', '', 0, 0) AS r) t;

-- A text reply is checked against the database encoding: the echoed record
-- holds zero bytes, which text cannot.
SELECT kavrin_call('zv_echo', 'ab', '', 'xyz', 'Q', 7, -1);

-- No server on the channel: the queue error, as the library reports it.
SELECT kavrin_call('zv_missing', 'a', 'b', 'c', 'd', 0, 0);
SELECT kavrin_call('zv_missing', 'a'::bytea, 'b', 'c', 'd', 0, 0);
-- A channel name must fit its 4096-byte buffer with the terminating zero.
SELECT kavrin_call(repeat('c', 4096), 'a', 'b', 'c', 'd', 0, 0);
-- 4095 bytes are used whole in the queue name (too long for the system).
DO $$
BEGIN
    PERFORM kavrin_call(repeat('c', 4095), 'a', 'b', 'c', 'd', 0, 0);
EXCEPTION WHEN others THEN
    RAISE NOTICE '%', replace(SQLERRM, repeat('c', 4095), '<4095 times c>');
END $$;

-- Strict: a NULL argument gives NULL and nothing is sent.
SELECT kavrin_call(NULL, 'a', 'b', 'c', 'd', 0, 0) IS NULL AS null_channel,
       kavrin_call('zv_missing', 'a', NULL, 'c', 'd', 0, 0) IS NULL AS null_segment,
       kavrin_call('zv_missing', 'a'::bytea, 'b', 'c', 'd', NULL, 0) IS NULL AS null_integer;

-- Only granted roles may call it; the extractors stay open to everyone.
CREATE ROLE regress_zv_app;
CREATE ROLE regress_zv_other;
GRANT EXECUTE ON FUNCTION kavrin_call(text, text, text, text, text, integer, integer) TO regress_zv_app;
SET ROLE regress_zv_other;
SELECT kavrin_call('zv_seg', 'x', '', '', '', 0, 0);
SELECT kavrin_extract_text('a' || E'\xFE' || 'b', 2) AS extract_for_all;
RESET ROLE;
SET ROLE regress_zv_app;
SELECT kavrin_call('zv_seg', 'granted', '', '', '', 0, 0) AS granted;
SELECT kavrin_call('zv_seg', 'granted'::bytea, '', '', '', 0, 0);
RESET ROLE;
REVOKE EXECUTE ON FUNCTION kavrin_call(text, text, text, text, text, integer, integer) FROM regress_zv_app;
DROP ROLE regress_zv_app;
DROP ROLE regress_zv_other;

-- Volatile and parallel unsafe: it talks to another process.
SELECT p.oid::regprocedure AS function, provolatile, proparallel, proisstrict
FROM pg_proc p WHERE proname = 'kavrin_call' ORDER BY p.oid::regprocedure::text;
