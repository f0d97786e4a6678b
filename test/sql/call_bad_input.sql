-- kavrin_call with channel names no server listens on: every call ends in a
-- clear ERROR and the same backend serves the next query. The process test
-- t/063_channel_names.pl runs this file again under strace to show that
-- no name opens or creates anything outside the shared-memory namespace.
CREATE SCHEMA call_bad_input;
SET search_path = call_bad_input, public;
SELECT pg_backend_pid() AS start_pid \gset

-- The error of a call on the channel, its name written <channel> and high
-- bytes written out.
CREATE FUNCTION call_error(channel text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
    PERFORM kavrin_call(channel, 'a', 'b', 'c', 'd', 0, 0);
    RETURN 'no error';
EXCEPTION WHEN others THEN
    RETURN SQLSTATE || ': ' || encode(convert_to(replace(SQLERRM, channel, '<channel>'), 'SQL_ASCII'), 'escape');
END $$;

CREATE FUNCTION padded(length int) RETURNS text LANGUAGE sql IMMUTABLE
    AS $$ SELECT rpad('zvbad', length, 'x') $$;

-- A queue name is "request" or "response" and the channel name, the
-- channel's file "zorovudi" and the name: 247 bytes make the longest name the
-- system takes (255), and kavrin_call refuses a longer one itself, before
-- anything is opened, as it refuses a "/", so that no name reaches outside
-- the shared-memory namespace; ".." is an ordinary name there.
SELECT label, octet_length(channel) AS bytes, call_error(channel) AS error
FROM (VALUES (1, 'empty', ''),
             (2, '247 bytes', padded(247)),
             (3, '248 bytes', padded(248)),
             (4, '249 bytes', padded(249)),
             (5, '255 bytes', padded(255)),
             (6, '256 bytes', padded(256)),
             (7, '4095 bytes', padded(4095)),
             (8, '4096 bytes', padded(4096)),
             (9, '1,000,000 bytes', padded(1000000)),
             (10, 'a slash', 'zvbad/x'),
             (11, 'a leading slash', '/zvbad'),
             (12, 'a path upward', '../../../tmp/zvbad'),
             (13, 'dot dot', '..'),
             (14, 'dot dot inside', 'zvbad..x'),
             (15, 'blanks and quotes', 'zvbad '' " x'),
             (16, 'bytes 0x80 to 0xFF',
              'zvbad' || (SELECT string_agg(chr(b), '' ORDER BY b) FROM generate_series(128, 255) AS b)))
     AS t(n, label, channel)
ORDER BY n;

-- The whole message of a name that is too long, as the client sees it.
SELECT kavrin_call(padded(1000000), 'a', 'b', 'c', 'd', 0, 0);

-- Text cannot hold a zero byte: the server refuses such a name before
-- kavrin_call is called.
SELECT kavrin_call(E'zvbad\x00x', 'a', 'b', 'c', 'd', 0, 0);
SELECT kavrin_call(chr(0), 'a', 'b', 'c', 'd', 0, 0);
SELECT kavrin_call(convert_from('\x7a766261640078'::bytea, 'SQL_ASCII'), 'a', 'b', 'c', 'd', 0, 0);

-- NULL in every argument of both forms: the call is strict, so nothing is sent.
SELECT position, form, kavrin_call_with_null IS NULL AS gives_null
FROM generate_series(1, 7) AS position,
     (VALUES ('text'), ('bytea')) AS f(form),
     LATERAL (SELECT CASE form
         WHEN 'text' THEN kavrin_call(CASE WHEN position = 1 THEN NULL ELSE 'zvbad' END,
                                      CASE WHEN position = 2 THEN NULL ELSE 'a' END,
                                      CASE WHEN position = 3 THEN NULL ELSE 'b' END,
                                      CASE WHEN position = 4 THEN NULL ELSE 'c' END,
                                      CASE WHEN position = 5 THEN NULL ELSE 'd' END,
                                      CASE WHEN position = 6 THEN NULL ELSE 0 END,
                                      CASE WHEN position = 7 THEN NULL ELSE 0 END)::bytea
         ELSE kavrin_call(CASE WHEN position = 1 THEN NULL ELSE 'zvbad' END,
                          CASE WHEN position = 2 THEN NULL ELSE 'a'::bytea END,
                          CASE WHEN position = 3 THEN NULL ELSE 'b'::bytea END,
                          CASE WHEN position = 4 THEN NULL ELSE 'c'::bytea END,
                          CASE WHEN position = 5 THEN NULL ELSE 'd'::bytea END,
                          CASE WHEN position = 6 THEN NULL ELSE 0 END,
                          CASE WHEN position = 7 THEN NULL ELSE 0 END) END AS kavrin_call_with_null) AS c
ORDER BY position, form DESC;
SELECT kavrin_call(NULL, NULL, NULL, NULL, NULL, NULL, NULL) IS NULL AS all_null;

-- Still the same backend, and it still answers.
SELECT pg_backend_pid() = :start_pid AS same_backend, call_error('zvbad_after') AS next_call;

RESET search_path;
SET client_min_messages = warning;
DROP SCHEMA call_bad_input CASCADE;
