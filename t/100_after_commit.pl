# Calls after commit sent by the database's worker, each fault done: a
# rollback sends nothing and a commit sends exactly one, in the order of the
# ids; the replies in the form of the requests and a NOTIFY when one lands;
# a wait that is interruptible; a time before which a request is not sent;
# a reply that comes too late times out and the request is sent again; a
# request its queue cannot take fails after its attempts with growing
# pauses; the application server down, then up: the writers go on, the
# requests wait and then drain; and without the preload nothing is queued.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time);
use ZorovudiTest;
use AfterCommit;

my $node = zv_node('after_commit');
my $channel = zv_channel('ac');
my $recorder = ac_recorder($channel, late => [ 'late', 'late-once' ]);

# A rollback sends nothing, a commit exactly one: the committed request comes
# after the rolled-back one's id, and requests are sent in the order of ids.
$node->safe_psql('postgres',
	"BEGIN; SELECT kavrin_call_after_commit('$channel', 'rolled back', '', '', '', 0, 0); ROLLBACK;");
my $committed = ac_enqueue($node, $channel, 'committed');
is(ac_result($node, $committed, '60s'), 'done|committed||1||', 'a committed request is sent and its reply stored');
is_deeply(ac_delivered($recorder), { committed => 1 }, 'the rolled-back request was never sent, the committed one once');

# Several requests of one transaction, and of transactions in turn: sent in
# the order of their ids.
$node->safe_psql('postgres',
	"SELECT kavrin_call_after_commit('$channel', 'order ' || i, '', '', '', 0, 0) FROM generate_series(1, 20) AS i");
my $last = ac_enqueue($node, $channel, 'order 21');
is(ac_result($node, $last, '60s'), 'done|order 21||1||', 'a batch of requests is sent');
is( join(',', map { $_->[0] } grep { $_->[0] =~ /^order/ } ac_deliveries($recorder)),
	join(',', map { "order $_" } 1 .. 21),
	'requests are sent in the order of their ids');

# The bytea form gives its reply as bytea; a LISTEN on kavrin_call_result
# hears the id of each result that lands.
my $listened = $node->safe_psql(
	'postgres', "LISTEN kavrin_call_result;
SELECT kavrin_call_after_commit('$channel', 'bytes'::bytea, '', '', '', 0, 0) AS id \\gset
SELECT concat_ws('|', state, reply, reply_bytea) FROM kavrin_call_result(:id, wait => '60s');
SELECT 'listened for ' || :id;");
my ($bytes_id) = $listened =~ /^listened for (\d+)$/m;
like($listened, qr/^done\|\\x6279746573$/m, 'a bytea request gives its reply as bytea');

# pg_notify from the worker reaches a session that listens.
my ($rc, $out, $err) = $node->psql(
	'postgres', "LISTEN kavrin_call_result;
SELECT kavrin_call_after_commit('$channel', 'heard', '', '', '', 0, 0) AS id \\gset
SELECT state FROM kavrin_call_result(:id, wait => '60s');
SELECT 'heard ' || :id;");
my ($heard_id) = $out =~ /^heard (\d+)$/m;
like($err . $out, qr/Asynchronous notification "kavrin_call_result" with payload "$heard_id" received/,
	'a session that LISTENs on kavrin_call_result hears the id of the result that landed');

# A wait for a request that stays queued (no server on its channel) ends at
# a cancel, and at its time.
my $down = zv_channel('acdown');
my $waiting = ac_enqueue($node, $down, 'waits');
my $session = zv_background($node, 'result_waiter', "SELECT state FROM kavrin_call_result($waiting, wait => '1h')",
	"SELECT 'alive'");
zv_waiting_pid($session, 'Extension', 'a session waits in kavrin_call_result');
my ($took, $session_out, $session_err) = zv_interrupt($session, 'pg_cancel_backend');
like($session_err, qr/canceling statement due to user request/, 'a cancel ends a wait for a result');
cmp_ok($took, '<', 5, 'a cancel ends a wait for a result promptly');
is($session_out, 'alive', 'the session goes on after its wait was cancelled');
my $start = time;
is(ac_result($node, $waiting, '300ms') =~ s/\|.*//r, 'queued', 'a wait gives up at its time with the state then');
cmp_ok(time - $start, '>=', 0.3, 'a wait lasts its time when nothing lands');

# A time before which a request is not sent.
my $later = ac_enqueue($node, $channel, 'later', "not_before => clock_timestamp() + interval '1.5 s'");
is(ac_result($node, $later, '60s'), 'done|later||1||', 'a request with a time to wait for is sent');
is($node->safe_psql('postgres', "SELECT sent_at >= not_before FROM kavrin_after_commit_calls WHERE id = $later"),
	't', 'a request is not sent before its time');

# A reply that comes after the attempt's time: the attempt times out (the
# reply is owed and discarded by the next call), and the request is sent
# again; with one attempt it stays timed out.
my $late = ac_enqueue($node, $channel, 'late', "key => 'late-1', timeout => '300ms', attempts => 2");
is(ac_result($node, $late, '60s'), 'done|late||2||', 'a request whose reply came too late is sent again and done');
my $late_once = ac_enqueue($node, $channel, 'late-once', "timeout => '300ms'");
like(ac_result($node, $late_once, '60s'),
	qr/^timed_out\|\|\|1\|57Z01\|zorovudi kavrin_call_after_commit failed\. .* timed out after \d+ ms waiting for its reply $/,
	'with one attempt, a reply that comes too late leaves the request timed out, with the SQLSTATE of a timeout');
my $after = ac_enqueue($node, $channel, 'after the late ones');
is(ac_result($node, $after, '60s'), 'done|after the late ones||1||',
	'the next request gets its own reply, not the late one');
is(ac_delivered($recorder)->{late}, 2, 'the request whose reply came late was delivered twice');

# A request its queue cannot take (longer than the queue's messages) fails
# at once after each attempt; it is sent again after pauses that grow.
my $too_long = $node->safe_psql('postgres',
	"SELECT kavrin_call_after_commit('$channel', repeat('x', 300000), '', '', '', 0, 0, attempts => 3)");
like(ac_result($node, $too_long, '60s'), qr/^failed\|\|\|3\|XX000\|zorovudi kavrin_call_after_commit failed\. /,
	'a request the queue cannot take fails after its three attempts, with the bridge\'s error');
cmp_ok(
	$node->safe_psql('postgres',
		"SELECT extract(epoch FROM finished_at - queued_at) FROM kavrin_after_commit_calls WHERE id = $too_long"),
	'>=', 0.3, 'the attempts were apart by pauses that grow (0.1 s, then 0.2 s)');

# The application server down: the writers are not held (each enqueue only
# writes its row), the requests wait with the failure in the view, a cancel
# takes one out; then up: the rest drain, in the order of their ids.
my $outage = zv_channel('acoutage');
my @queued = map { ac_enqueue($node, $outage, "outage $_") } 1 .. 30;
ac_wait($node,
	"SELECT last_error LIKE '%requestzvacoutage%No such file or directory%' FROM kavrin_after_commit_worker()",
	'with its server down, the worker shows why the requests wait');
is($node->safe_psql('postgres', "SELECT kavrin_call_cancel($queued[4])"), 't', 'a waiting request is cancelled');
is( $node->safe_psql('postgres',
		"SELECT string_agg(state || ':' || calls, ',' ORDER BY state) FROM kavrin_after_commit_queue WHERE channel = '$outage'"),
	'cancelled:1,queued:29',
	'the view counts the requests that wait and the one cancelled');
is($node->safe_psql('postgres', "SELECT max(attempts) FROM kavrin_after_commit_calls WHERE channel = '$outage'"),
	'0', 'a request that could not be sent has used no attempt');
my $outage_server = ac_recorder($outage);
is(ac_result($node, $queued[-1], '60s'), 'done|outage 30||1||', 'once the server is up the requests drain');
is( join(',', map { $_->[0] } ac_deliveries($outage_server)),
	join(',', map { "outage $_" } grep { $_ != 5 } 1 .. 30),
	'each was sent once, in the order of their ids, but the cancelled one');

# Without the preload no worker sends, so nothing is queued.
my $plain = zv_node('after_commit_plain', preload => 0);
like(
	zv_error($plain, 'postgres', "SELECT kavrin_call_after_commit('$channel', 'a', '', '', '', 0, 0)"),
	qr/ERROR:  zorovudi kavrin_call_after_commit: calls after commit need the library preloaded/,
	'without the preload a call after commit is refused');
$plain->stop;

zv_no_crash($node);
unlike(slurp_file($node->logfile), qr/after-commit worker.*(ERROR|FATAL)|(ERROR|FATAL).*after-commit/,
	'the worker logged no error');
$node->stop;
done_testing();
