-- What the load run with calls that give up needs, in the load database next
-- to load_mismatches: counters that no abort takes back, and a call that
-- gives up after limit_ms and says how it went (0: its own reply, 1: gave up,
-- 2: a reply not its own, recorded in load_mismatches).
SET client_min_messages = warning;
DROP FUNCTION IF EXISTS load_call_giving_up(text, text, integer);
DROP SEQUENCE IF EXISTS load_gave_up;
DROP SEQUENCE IF EXISTS load_cancelled;
CREATE SEQUENCE load_gave_up;
CREATE SEQUENCE load_cancelled;

CREATE FUNCTION load_call_giving_up(channel text, token text, limit_ms integer) RETURNS integer
LANGUAGE plpgsql AS $$
DECLARE
    reply text;
BEGIN
    PERFORM set_config('zorovudi.call_timeout', limit_ms::text, true);
    BEGIN
        reply := kavrin_call(channel, token, 'segment 2', 'segment 3', 'segment 4', 0, limit_ms);
    EXCEPTION WHEN SQLSTATE '57Z01' THEN
        PERFORM nextval('load_gave_up');
        RETURN 1;
    END;
    IF reply IS DISTINCT FROM token THEN
        INSERT INTO load_mismatches VALUES (channel, 0, token, reply);
        RETURN 2;
    END IF;
    RETURN 0;
END $$;
