# A plain restart of the application server on new queues never leaves a
# channel that two clusters share needing a reset, whatever the clusters'
# interleaving. Here a call of the second cluster has looked at the queues
# and waits for the channel's file, which a call of the first holds; it is
# stopped there (SIGSTOP) while the server restarts on new queues and the
# first cluster calls on them, and then let go. It must judge the queues
# again once it holds the file: it gets its own reply from the new queues,
# and calls on both clusters go on getting theirs.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my @nodes = (zv_node('first'), zv_node('second'));
my $channel = zv_channel('restart');

sub call_on { return "SELECT kavrin_call('$channel', '$_[0]', '', '', '', 0, 0)"; }

my $server = zv_held_server($channel, '--reply', 'segment1');
# Each cluster calls on the channel first.
for my $i (0, 1)
{
	zv_release($server, $i + 1);
	is($nodes[$i]->safe_psql('postgres', call_on("warm $i")), "warm $i", "cluster $i calls on the channel");
}

my $holder = zv_background($nodes[0], 'holder', call_on('holder'));
zv_server_said($server, 'took 3');
my $waiter = zv_background($nodes[1], 'waiter', '\set VERBOSITY verbose', "SET statement_timeout = '60s'", call_on('waiter'));
my $pid = zv_waiting_pid($waiter, 'Extension', 'the second cluster\'s call waits for the channel\'s file');
kill 'STOP', $pid or die "SIGSTOP $pid: $!";

zv_release($server, 3);
is((zv_finish($holder))[0], 'holder', 'the first cluster\'s call gets its reply');
zv_stop_server($server);
$server = zv_server($channel, '--reply', 'segment1');
is($nodes[0]->safe_psql('postgres', call_on('after restart')), 'after restart',
	'after the restart the first cluster calls on the new queues');

kill 'CONT', $pid or die "SIGCONT $pid: $!";
my ($out, $err) = zv_finish($waiter);
is($out, 'waiter', 'the stopped call, let go, judges the queues again and gets its own reply') or diag $err;
for my $i (0, 1, 0, 1)
{
	is($nodes[$i]->safe_psql('postgres', "SET zorovudi.call_timeout = '10s'; " . call_on("then $i")), "then $i",
		"cluster $i then gets its own reply");
}
is($nodes[1]->safe_psql('postgres', "SELECT replies_owed FROM kavrin_channels() WHERE channel = '$channel'"),
	'0', 'nothing is owed, and no reset was needed');
zv_stop_server($server);
for my $node (@nodes)
{
	zv_no_crash($node);
	$node->stop;
}
done_testing();
