# Calls after commit through crashes: an immediate restart while a batch of
# 1,000 requests is being sent delivers every one of them, none twice (one
# attempt each); a worker SIGKILLed while the application server holds its
# reply leaves that request unknown with one attempt, and with three sends
# it again (the same request, key and all), once the server restarted. The
# server holds a reply until it is told, so the faults land where the test
# says, not where a timing puts them.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep);
use ZorovudiTest;
use AfterCommit;

my $node = zv_node('after_commit_crashes');

# Waits until the recorder has taken the request (its reply held).
sub wait_delivered
{
	my ($recorder, $segment, $what) = @_;
	for (1 .. 6000)
	{
		return pass($what) if ac_delivered($recorder)->{$segment};
		usleep(10_000);
	}
	fail($what);
}

sub launcher_pid
{
	return $node->safe_psql('postgres',
		"SELECT pid FROM pg_stat_activity WHERE backend_type = 'zorovudi after-commit launcher'");
}

# An immediate restart while the worker waits for the reply of the 500th of
# 1,000 requests queued in one transaction.
my $channel = zv_channel('accrash');
my $recorder = ac_recorder($channel, hold => 'crash 500');
$node->safe_psql('postgres',
	"SELECT kavrin_call_after_commit('$channel', 'crash ' || i, 'key ' || i, '', '', i, 0, key => 'crash-' || i)
	 FROM generate_series(1, 1000) AS i");
wait_delivered($recorder, 'crash 500', 'the worker sent the 500th request, whose reply the server holds');
is($node->safe_psql('postgres',
		"SELECT state FROM kavrin_after_commit_calls WHERE key = 'crash-500'"),
	'sending', 'the request is marked sending while its reply is awaited');
zv_restart($node, 'immediate');
ac_release($recorder);
ac_wait($node,
	"SELECT count(*) = 1000 FROM kavrin_after_commit_calls WHERE channel = '$channel' AND state NOT IN ('queued', 'sending')",
	'after the immediate restart the 1,000 requests are all settled');
my $delivered = ac_delivered($recorder);
is(scalar(keys %$delivered), 1000, 'every one of the 1,000 requests was delivered');
is(join(',', grep { $delivered->{$_} != 1 } sort keys %$delivered), '', 'none was delivered twice');
# The outcomes of a batch are written every 10 ms: those of the requests
# answered just before the one in flight were lost with the crash, and they
# are unknown too (sent once, their replies gone); every request after it
# was marked with its batch but never handed to the bridge, so it was sent
# after the restart.
my ($unknown_from, $unknown_to, $unknown) = split /\|/, $node->safe_psql('postgres',
	"SELECT min(i) || '|' || max(i) || '|' || count(*) FROM
	   (SELECT substr(key, 7)::int AS i FROM kavrin_after_commit_calls WHERE channel = '$channel' AND state = 'unknown') u");
is($unknown_to, 500, 'the request in flight at the crash is unknown, never sent again');
is($unknown, $unknown_to - $unknown_from + 1, 'the unknown ones are those of the batch answered just before it');
cmp_ok($unknown, '<=', 64, 'at most a batch is unknown');
is( $node->safe_psql('postgres',
		"SELECT count(*) FROM kavrin_after_commit_calls WHERE channel = '$channel' AND state = 'done'"),
	1000 - $unknown, 'every other request is done');
like(
	$node->safe_psql('postgres',
		"SELECT attempts || ' ' || message FROM kavrin_after_commit_calls WHERE key = 'crash-500'"),
	qr/^1 the worker stopped while it sent this request or waited for its reply: whether the application server took it is not known$/,
	'an unknown request says why');
is( $node->safe_psql('postgres',
		"SELECT count(*) FROM kavrin_after_commit_calls WHERE channel = '$channel' AND state = 'done'
		 AND reply <> convert_to('crash ' || substr(key, 7), 'SQL_ASCII')"),
	'0', 'every request done has its own reply');

# A worker SIGKILLed while the server holds its reply: the postmaster
# restarts every process, the launcher comes back and starts a worker again.
for my $case ([ 1, 'unknown', 1, 1 ], [ 3, 'done', 2, 2 ])
{
	my ($attempts, $state, $used, $deliveries) = @$case;
	my $killed = zv_channel('ackill');
	my $server = ac_recorder($killed, hold => 'killed');
	# The key travels in the request too, sent alike at each attempt, so
	# that the server can tell a request it took already.
	my $id = $node->safe_psql('postgres',
		"SELECT kavrin_call_after_commit('$killed', 'killed', 'kill-$attempts', '', '', 0, 0, "
		  . "key => 'kill-$attempts', attempts => $attempts)");
	wait_delivered($server, 'killed', "$attempts attempts: the server holds the reply");
	my $launcher = launcher_pid();
	my ($worker) = ac_worker_pids($node);
	kill 'KILL', $worker;
	ok($node->poll_query_until('postgres', "SELECT count(*) = 1 FROM pg_stat_activity WHERE backend_type = "
			  . "'zorovudi after-commit launcher' AND pid <> $launcher"),
		"$attempts attempts: after the crash restart a launcher runs again");
	ac_release($server);
	ac_wait($node, "SELECT state NOT IN ('queued', 'sending') FROM kavrin_after_commit_calls WHERE id = $id",
		"$attempts attempts: the request is settled after the crash");
	is( $node->safe_psql('postgres', "SELECT state || ' ' || attempts FROM kavrin_after_commit_calls WHERE id = $id"),
		"$state $used", "$attempts attempts: the request is $state after $used attempts");
	my @got = grep { $_->[0] eq 'killed' } ac_deliveries($server);
	is(join(',', map { $_->[1] } @got), join(',', ("kill-$attempts") x $deliveries),
		"$attempts attempts: the server took it $deliveries time(s), with its key");
	ac_stop_recorder($server);
}

zv_no_crash($node, 'no process ended on a signal but the SIGKILLed worker');
$node->stop;
done_testing();
