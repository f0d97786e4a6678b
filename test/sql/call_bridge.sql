-- The call bridge's setting and its channel list, against the reference
-- servers that the test command starts (zv_echo, zv_seg, zv_empty, zv_full,
-- each with queues of 16 messages of at most 262144 bytes). Other queues on
-- the machine are not this suite's: only zv_ channels are shown.

-- zorovudi.call_timeout: milliseconds, 0 (no limit) by default, settable by
-- any user; other names under the prefix are refused.
SHOW zorovudi.call_timeout;
SET zorovudi.call_timeout = '2s';
SHOW zorovudi.call_timeout;
SET zorovudi.call_timeout = 250;
SHOW zorovudi.call_timeout;
SET zorovudi.call_timeout = -1;
SELECT name, setting, unit, context, vartype, min_val, max_val, boot_val
FROM pg_settings WHERE name = 'zorovudi.call_timeout';
SET zorovudi.no_such_setting = 1;
RESET zorovudi.call_timeout;
-- A call with a limit that is not reached answers as without one.
SET zorovudi.call_timeout = '10s';
SELECT kavrin_call('zv_seg', 'within the limit', '', '', '', 0, 0) AS reply;
RESET zorovudi.call_timeout;

-- The channels, their queues' facts, and no reply owed: every call of the
-- suites so far got its reply. The library is preloaded, so the count is
-- kept (NULL would mean it is not).
SELECT * FROM kavrin_channels() WHERE channel LIKE 'zv\_%' ORDER BY channel;

-- For operators only, as kavrin_call.
SELECT p.oid::regprocedure AS function, proretset, provolatile, proparallel,
       has_function_privilege('public', p.oid, 'EXECUTE') AS public_may_execute
FROM pg_proc p WHERE proname = 'kavrin_channels';
CREATE ROLE regress_zv_viewer;
SET ROLE regress_zv_viewer;
SELECT count(*) FROM kavrin_channels();
RESET ROLE;
DROP ROLE regress_zv_viewer;
