# Processes killed with SIGKILL around a call: a backend waiting for its
# reply, an application server idle in the library's untimed receive (and a
# new one that reopens its queues), and the postmaster under a waiting call.
# None of them may hold a later call, or make a later call take another's
# reply.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time usleep);
use ZorovudiTest;

my $node = zv_node('killed');

# A backend killed while it waits: the postmaster restarts every backend,
# and the calls after it each get their own reply, the killed call's reply
# being discarded as owed.
{
	my $channel = zv_channel('killedwaiter');
	my $server = zv_held_server($channel, '--reply', 'segment1');
	my $waiting = zv_start_query($node, "SELECT kavrin_call('$channel', 'killed', '', '', '', 0, 0)");
	zv_server_said($server, 'took 1');
	my $pid = zv_waiting_backend($node, $channel);
	kill 'KILL', $pid;
	my ($code) = zv_finish_query($waiting, 30);
	isnt($code, 0, 'the killed call ends without a reply');
	$node->poll_query_until('postgres', 'SELECT true') or die 'no restart';
	# The killed call's reply comes now, and the three calls' after it.
	zv_release($server, 4);
	for my $token (qw(first second third))
	{
		my ($code, $out, $err) = zv_call($node, $channel, $token, 'zorovudi.call_timeout' => '10s');
		is($out, $token, "after the crash restart, call '$token' gets its own reply") or diag $err;
	}
	is($node->safe_psql('postgres', "SELECT replies_owed FROM kavrin_channels() WHERE channel = '$channel'"),
		'0', 'nothing is owed once every reply is taken');
	zv_stop_server($server);
}

# A server killed while idle in the library's untimed receive leaves a dead
# waiter in the request queue's condition variable; a new server that
# reopens the queues waits there too. Signals to that variable may then
# never return: every call still ends, by its reply, its timeout or a
# cancel, and never with another call's reply.
{
	my $channel = zv_channel('killedserver');
	my $first = zv_server($channel, '--reply', 'segment1', '--blocking');
	my ($code, $out) = zv_call($node, $channel, 'before');
	is($out, 'before', 'the blocking server answers');
	usleep(200_000); # idle in receive again
	zv_stop_server($first, 'KILL');
	my $second = zv_server($channel, '--reply', 'segment1', '--blocking', '--reopen');
	for my $token (qw(one two three four))
	{
		my $t0 = time;
		my ($code, $out, $err) = zv_call($node, $channel, $token, 'zorovudi.call_timeout' => '700ms');
		my $took = time - $t0;
		ok($out eq $token || $err =~ /57Z01|timed out after \d+ ms waiting/,
			"call '$token' gets its own reply or times out") or diag "$out / $err";
		cmp_ok($took, '<', 0.7 + 5, "call '$token' ends by its timeout at the latest") or diag $took;
	}
	my $waiting = zv_start_query($node, "SELECT kavrin_call('$channel', 'cancelled', '', '', '', 0, 0)");
	my $pid = eval { zv_waiting_backend($node, $channel) };
	if (defined $pid)
	{
		my $t0 = time;
		$node->safe_psql('postgres', "SELECT pg_cancel_backend($pid)");
		my ($code, $out, $err, $took) = zv_finish_query($waiting, 30, $t0);
		like($err, qr/canceling statement due to user request/, 'a call waiting there is cancelled');
		cmp_ok($took, '<', 1, 'within a second') or diag $took;
	}
	else
	{
		my ($code, $out) = zv_finish_query($waiting, 30);
		is($out, 'cancelled', 'the call got its own reply before it could be cancelled');
		pass('nothing to cancel');
	}
	zv_stop_server($second, 'KILL');
}

# The postmaster killed under a waiting call: the backend notices and
# exits, so that a new postmaster can start on the same data.
{
	my $channel = zv_channel('killedpostmaster');
	my $server = zv_server($channel, '--reply', 'silent');
	my $waiting = zv_start_query($node, "SELECT kavrin_call('$channel', 'x', '', '', '', 0, 0)");
	my $pid = zv_waiting_backend($node, $channel);
	my $postmaster = $node->{_pid};
	my $t0 = time;
	$node->kill9;
	my $gone;
	while (time - $t0 < 10)
	{
		# Gone, or a zombie left for whoever adopted the orphan to reap.
		my $stat = -r "/proc/$pid/stat" ? PostgreSQL::Test::Utils::slurp_file("/proc/$pid/stat") : '';
		if ($stat eq '' || $stat =~ /\) Z /) { $gone = time - $t0; last; }
		usleep(10_000);
	}
	ok(defined $gone, 'the waiting backend exits after its postmaster died');
	cmp_ok($gone // 99, '<', 1, 'within a second') or diag $gone;
	zv_finish_query($waiting, 10);
	# The lock file names the old postmaster until whoever adopted it has
	# reaped it.
	usleep(20_000) while kill 0, $postmaster;
	$node->start;
	is($node->safe_psql('postgres', 'SELECT 1'), '1', 'a new postmaster starts on the data');
	zv_stop_server($server);
}

zv_no_crash($node);
$node->stop;
done_testing();
