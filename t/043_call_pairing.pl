# Every call gets its own reply whatever came before it: a stray message in
# the response queue, a restart of the database server (fast and immediate)
# while a call waits, a request the server dropped (after an operator's
# kavrin_channel_reset). Each call sends a token that its reply echoes.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my $node = zv_node('pairing');

sub own_replies
{
	my ($channel, $what, @tokens) = @_;
	for my $token (@tokens)
	{
		my ($code, $out, $err) = zv_call($node, $channel, $token, 'zorovudi.call_timeout' => '10s');
		is($out, $token, "$what: call '$token' gets its own reply") or diag $err;
	}
}

# A stray message: discarded before the next call sends.
{
	my $channel = zv_channel('stray');
	my $server = zv_server($channel, '--reply', 'segment1');
	zv_tool('post', "response$channel", 'stray');
	own_replies($channel, 'after a stray', qw(s1 s2 s3));
	zv_stop_server($server);
}

# The database server restarted while a call waits: its reply is owed, and
# the count lives in the channel's file, not in the server's memory.
for my $mode (qw(fast immediate))
{
	my $channel = zv_channel("restart$mode");
	my $server = zv_held_server($channel, '--reply', 'segment1');
	my $waiting = zv_start_query($node, "SELECT kavrin_call('$channel', 'before', '', '', '', 0, 0)");
	zv_server_said($server, 'took 1');
	zv_waiting_backend($node, $channel);
	$node->stop($mode);
	zv_finish_query($waiting, 30);
	$node->start;
	# The reply of the call the restart ended comes now, then the next two.
	zv_release($server, 3);
	own_replies($channel, "after a restart -m $mode", "${mode}1", "${mode}2");
	zv_stop_server($server);
}

# A request the server took and never answered: every later call takes the
# next call's reply as the one owed, and times out. An operator's reset
# clears the count; the calls after it get their own replies.
{
	my $channel = zv_channel('dropped');
	my $server = zv_server($channel, '--reply', 'segment1', '--drop-first', '1');
	for my $token (qw(lost next))
	{
		my ($code, $out, $err) = zv_call($node, $channel, $token, 'zorovudi.call_timeout' => '400ms');
		like($err, qr/57Z01: .*timed out after \d+ ms waiting/, "after a dropped request, call '$token' times out");
	}
	$node->safe_psql('postgres', 'CREATE ROLE zv_app LOGIN');
	my ($code, $out, $err) = $node->psql('postgres', "SET ROLE zv_app; SELECT kavrin_channel_reset('$channel')");
	like($err, qr/permission denied for function kavrin_channel_reset/, 'the reset is for operators');
	is($node->safe_psql('postgres', "SELECT replies_owed FROM kavrin_channels() WHERE channel = '$channel'"),
		'1', 'one reply is owed that will never come');
	is($node->safe_psql('postgres', "SELECT kavrin_channel_reset('$channel')"), '0',
		'the reset finds nothing queued');
	is($node->safe_psql('postgres', "SELECT replies_owed FROM kavrin_channels() WHERE channel = '$channel'"),
		'0', 'and clears the count');
	own_replies($channel, 'after the reset', qw(r1 r2));

	zv_tool('post', "response$channel", 'left over');
	is($node->safe_psql('postgres', "SELECT kavrin_channel_reset('$channel')"), '1',
		'the reset counts what it discarded');
	zv_stop_server($server);
}

zv_no_crash($node);
$node->stop;
done_testing();
