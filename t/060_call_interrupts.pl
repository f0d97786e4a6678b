# A backend waiting in kavrin_call on an application server that does not
# answer is ended promptly by a cancel, a termination, statement_timeout and
# zorovudi.call_timeout, whether it waits for its reply, to send into a full
# request queue or for another call's channel, and a second session sees the
# wait; the session then serves its next query. Last, a fast shutdown with
# ten calls waiting completes promptly.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

# How long an interrupted call may take to end, in seconds.
my $prompt = 1.0;

my $node = zv_node('interrupts');
my $silent = zv_channel('silent');
my $stuck = zv_channel('stuck');
my @servers = (
	zv_server($silent, '--reply', 'silent'),
	# Takes one request, then sleeps: its one-message request queue fills up.
	zv_server($stuck, '--reply', 'segment1', '--max-messages', '1', '--delay-ms', '600000'));

sub call_on { return "SELECT kavrin_call('$_[0]', 'x', '', '', '', 0, 0)"; }

# statement_timeout ends a wait for the reply.
my ($took, $out, $err) =
  zv_timed_psql($node, "SET statement_timeout = '300ms';\n" . call_on($silent) . ";\nSELECT 'alive';");
like($err, qr/canceling statement due to statement timeout/, 'statement_timeout ends a wait for the reply');
is($out, 'alive', 'the session goes on after statement_timeout ended its wait for the reply');
cmp_ok($took, '<', 0.3 + $prompt, 'statement_timeout ends a wait for the reply promptly');

# A cancel and a termination from another session, while the call waits for
# its reply; the wait shows as the extension's.
for my $case (
	[ 'cancel', 'pg_cancel_backend', 'canceling statement due to user request' ],
	[ 'termination', 'pg_terminate_backend', 'terminating connection due to administrator command' ])
{
	my ($what, $function, $message) = @$case;
	my $call = zv_background($node, "reply_$what", call_on($silent), "SELECT 'alive'");
	my $pid = zv_waiting_pid($call, 'Extension', "a call waiting for its reply shows an Extension wait ($what)");
	my ($took, $out, $err) = zv_interrupt($call, $function);
	like($err, qr/\Q$message\E/, "a $what ends a wait for the reply");
	cmp_ok($took, '<', $prompt, "a $what ends a wait for the reply promptly");
	if ($what eq 'cancel')
	{
		is($out, 'alive', 'a cancelled session serves its next query');
	}
	else
	{
		is($node->safe_psql('postgres', "SELECT count(*) FROM pg_stat_activity WHERE pid = $pid"),
			'0', 'a terminated backend is gone and the server takes new sessions');
	}
}

# A second call on the channel waits for the first one's lock, which shows in
# pg_locks as an advisory lock of class 3; a cancel ends that wait too.
my $holder = zv_background($node, 'lock_holder', call_on($silent));
my $holder_pid = zv_waiting_pid($holder);
my $waiter = zv_background($node, 'lock_waiter', call_on($silent), "SELECT 'alive'");
my $waiter_pid = zv_waiting_pid($waiter, 'Lock', 'a call waiting for another call\'s channel shows a Lock wait');
is($node->safe_psql('postgres', "SELECT wait_event FROM pg_stat_activity WHERE pid = $waiter_pid"),
	'advisory', 'the Lock wait for another call\'s channel is an advisory one');
is( $node->safe_psql(
		'postgres', "SELECT string_agg(objsubid || ':' || granted, ',' ORDER BY granted) FROM pg_locks
		             WHERE locktype = 'advisory' AND pid IN ($holder_pid, $waiter_pid)"),
	'3:false,3:true',
	'the channel\'s lock is an advisory lock of class 3, held by one call and awaited by the other');
($took, $out, $err) = zv_interrupt($waiter, 'pg_cancel_backend');
like($err, qr/canceling statement due to user request/, 'a cancel ends a wait for the channel');
cmp_ok($took, '<', $prompt, 'a cancel ends a wait for the channel promptly');
is($out, 'alive', 'the session goes on after its wait for the channel was cancelled');
zv_interrupt($holder, 'pg_cancel_backend');

# Fill the stuck server's request queue: it holds the first request, the
# second waits in the queue, so a third cannot be sent.
zv_timed_psql($node, "SET statement_timeout = '300ms';\n" . call_on($stuck) . ";\n") for 1 .. 2;
my $sender = zv_background($node, 'send_cancel', call_on($stuck), "SELECT 'alive'");
zv_waiting_pid($sender, 'Extension', 'a call waiting to send into a full request queue shows an Extension wait');
($took, $out, $err) = zv_interrupt($sender, 'pg_cancel_backend');
like($err, qr/canceling statement due to user request/, 'a cancel ends a wait to send into a full request queue');
cmp_ok($took, '<', $prompt, 'a cancel ends a wait to send promptly');
is($out, 'alive', 'the session goes on after its wait to send was cancelled');

($took, $out, $err) =
  zv_timed_psql($node, "SET statement_timeout = '300ms';\n" . call_on($stuck) . ";\nSELECT 'alive';");
like($err, qr/canceling statement due to statement timeout/,
	'statement_timeout ends a wait to send into a full request queue');
is($out, 'alive', 'the session goes on after statement_timeout ended its wait to send');
cmp_ok($took, '<', 0.3 + $prompt, 'statement_timeout ends a wait to send promptly');

# zorovudi.call_timeout ends each wait with its SQLSTATE and a text naming
# the channel, the time and the wait; the session goes on. The calls on the
# silent channel above gave up once sent, so the next one waits for their
# replies before its own; for the wait for the channel, another call holds
# it meanwhile.
my $timeout_ms = 300;
my $channel_holder = zv_background($node, 'timeout_holder', call_on($silent));
for my $case (
	[ $stuck, 'to send its request' ],
	[ $silent, 'for its channel', $channel_holder ],
	[ $silent, 'for the replies owed to earlier calls' ])
{
	my ($channel, $waited, $holding) = @$case;
	zv_waiting_pid($holding) if $holding;
	my ($took, $out, $err) = zv_timed_psql($node,
		"SET zorovudi.call_timeout = '${timeout_ms}ms';\n\\set VERBOSITY verbose\n"
		  . call_on($channel) . ";\nSELECT 'alive';");
	like(
		$err,
		qr/^(?:psql:\S+ )?ERROR:  57Z01: zorovudi kavrin_call failed\. zorovudi call on channel '\Q$channel\E' timed out after (\d+) ms waiting \Q$waited\E $/m,
		"zorovudi.call_timeout ends a wait $waited, with its SQLSTATE and text");
	my ($waited_ms) = $err =~ /timed out after (\d+) ms/;
	cmp_ok($waited_ms // 0, '>=', $timeout_ms, "the text says the call waited $waited for the whole timeout");
	like($err, qr/^DETAIL:  zorovudi\.call_timeout is $timeout_ms ms\./m, "the detail gives the setting ($waited)");
	# The silent server takes the requests and never answers: the count
	# says replies are owed while both queues are empty.
	like($err, qr/^DETAIL:  .* ms\. The call took 0 messages from the response queue as replies owed to earlier calls that gave up; \d+ more are still counted as owed, and both queues are empty\.\nHINT:  If the application server lost a request .*kavrin_channel_reset/m,
		'a call that ran out of time waiting for owed replies with both queues empty says so, naming kavrin_channel_reset')
	  if $waited =~ /owed/;
	is($out, 'alive', "the session goes on after its call timed out waiting $waited");
	cmp_ok($took, '<', $timeout_ms / 1000 + $prompt, "zorovudi.call_timeout ends a wait $waited promptly");
	zv_interrupt($holding, 'pg_cancel_backend') if $holding;
}

# A fast shutdown while ten backends are inside kavrin_call: one waits for
# its reply, nine for the channel.
my @waiting = map { zv_background($node, "shutdown_$_", call_on($silent)) } 1 .. 10;
$node->poll_query_until('postgres',
	"SELECT count(*) = 10 FROM pg_stat_activity WHERE application_name LIKE 'shutdown%' "
	  . "AND query LIKE '%kavrin_call%' AND wait_event_type IN ('Extension', 'Lock')")
  or die 'the ten calls never waited';
my $start = Time::HiRes::time();
$node->stop('fast');
$took = Time::HiRes::time() - $start;
note sprintf('a fast shutdown with ten calls waiting took %.3f s', $took);
my $told = grep { (zv_finish($_))[1] =~ /terminating connection due to administrator command/ } @waiting;
is($told, 10, 'a fast shutdown ends all ten waiting calls');
cmp_ok($took, '<', 5, 'a fast shutdown with ten calls waiting completes promptly');
unlike(slurp_file($node->logfile), qr/terminated by signal/, 'no backend was terminated by a signal');

zv_stop_server($_) for @servers;
done_testing();
