-- The application server answers on channel :channel (scripts/run.sh: demo)
-- with segment 1 of each request, and on :record_channel (demo_record) with
-- the whole request record it received.
\echo '--- a round trip to the reference application server'
SELECT kavrin_call(:'channel', 'hello from ' || current_user, 'b', 'c', 'd', 7, -1) AS reply;
SELECT kavrin_call(:'record_channel', 'ab'::bytea, '', 'xyz', 'Q', 7, -1) AS request_as_received;
