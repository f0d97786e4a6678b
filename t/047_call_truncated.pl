# A queue or a channel's file truncated under a backend that has it mapped
# (by its owner, trusted: the server's user here) fails that one call with
# SQLSTATE 58Z02 naming what shrank, and nothing else: the backend lives on,
# another session is not disturbed, the postmaster restarts nothing. Done
# between calls, while a call waits for its reply, while it waits to send,
# to the channel's file under a waiting call, and under kavrin_channels().
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep);
use ZorovudiTest;

my $node = zv_node('truncated');
my $started = $node->safe_psql('postgres', 'SELECT pg_postmaster_start_time()');

sub shrink { truncate("/dev/shm/$_[0]", 0) or die "truncate $_[0]: $!"; }

# The SQLSTATE and message of the last error of a background session, as
# psql prints them with VERBOSITY=verbose.
sub session_error { my ($err) = @_; my @e = $err =~ /ERROR:  (\w+: .*)/g; return @e ? $e[-1] : "no error: $err"; }

# Between calls: the backend keeps the queue mapped, and the next call finds
# it shrunk.
my $idle = zv_channel('idle');
my $server = zv_server($idle, '--reply', 'segment1');
# The session and the test take turns through marker files.
my $turn = "${PostgreSQL::Test::Utils::tmp_check}/idle_$$";
my $session = zv_background($node, 'idle', '\set VERBOSITY verbose', "SELECT kavrin_call('$idle', 'one', '', '', '', 0, 0)",
	"\\! touch $turn.done; while [ ! -e $turn.go ]; do sleep 0.01; done",
	"SELECT kavrin_call('$idle', 'two', '', '', '', 0, 0)", "SELECT kavrin_call('$idle', 'three', '', '', '', 0, 0)");
usleep(10_000) until -e "$turn.done";
shrink("response$idle");
PostgreSQL::Test::Utils::append_to_file("$turn.go", '');
my ($out, $err) = zv_finish($session);
like($out, qr/^one$/m, 'the call before the truncation is answered');
like(($err =~ /ERROR:  (\w+: .*)/g)[0], qr/^58Z02: zorovudi kavrin_call failed\. zorovudi failure to open message_queue 'response$idle' was truncated or resized since the last call/,
	'the next call in the same backend fails with 58Z02 naming the truncated queue');
like($err, qr/response$idle' is not set up by its creator/, 'a later call fails on it too, without waiting for good');
zv_stop_server($server);

# While the call waits for its reply, and while it waits to send.
for my $case ([ 'reply', 'response' ], [ 'send', 'request' ])
{
	my ($waiting, $queue) = @$case;
	my $channel = zv_channel("waiting_$waiting");
	if ($waiting eq 'reply')
	{
		$server = zv_server($channel, '--reply', 'silent');
	}
	else
	{
		# A request queue of one message that nobody takes, filled by a call
		# that gave up.
		zv_tool('create', "request$channel", 1, 4096, '0600');
		zv_tool('create', "response$channel", 1, 4096, '0600');
	}
	my $call = zv_background($node, "waits_$waiting", '\set VERBOSITY verbose',
		($waiting eq 'send' ? ("SET zorovudi.call_timeout = '100ms'", "SELECT kavrin_call('$channel', 'first', '', '', '', 0, 0)",
		 'RESET zorovudi.call_timeout') : ()),
		"SELECT kavrin_call('$channel', 'x', '', '', '', 0, 0)", 'SELECT 1');
	zv_waiting_pid($call);
	usleep(100_000);
	shrink("$queue$channel");
	($out, $err) = zv_finish($call);
	like(session_error($err), qr/^58Z02: zorovudi kavrin_call failed\. zorovudi failure to \w+ message_queue '$queue$channel' was truncated/,
		"a call waiting for its $waiting fails with 58Z02 when its $queue queue is truncated");
	like($out, qr/^1$/m, "the backend goes on after the $waiting case");
	zv_stop_server($server) if $waiting eq 'reply';
	unlink("/dev/shm/request$channel", "/dev/shm/response$channel");
}

# The channel's file, truncated while a call holds it and waits.
my $filed = zv_channel('file');
$server = zv_held_server($filed, '--reply', 'segment1');
my $call = zv_background($node, 'file', '\set VERBOSITY verbose', "SELECT kavrin_call('$filed', 'x', '', '', '', 0, 0)", 'SELECT 1');
zv_server_said($server, 'took 1');
zv_waiting_pid($call);
shrink("zorovudi$filed");
($out, $err) = zv_finish($call);
like(session_error($err), qr/^58Z02: zorovudi kavrin_call failed\. zorovudi failure to use channel '$filed' its file was truncated while the call used it/,
	'a call whose channel file is truncated under it fails with 58Z02 naming the channel');
zv_stop_server($server);

# The listing reads headers with pread: a truncated queue is shown, not mapped.
my $listed = zv_channel('listed');
$server = zv_server($listed, '--reply', 'segment1');
$node->safe_psql('postgres', "SELECT kavrin_call('$listed', 'x', '', '', '', 0, 0)");
shrink("request$listed");
is( $node->safe_psql('postgres',
		"SELECT coalesce(request_messages::text, 'NULL') || ' ' || response_messages FROM kavrin_channels() WHERE channel = '$listed'"),
	'NULL 0',
	'kavrin_channels() shows a truncated queue without facts');
zv_stop_server($server);

zv_no_crash($node);
is($node->safe_psql('postgres', 'SELECT pg_postmaster_start_time()'), $started,
	'the postmaster restarted nothing: every other session was left alone');
done_testing();
