# What a call concludes is owed, where the count alone cannot say it. The
# channel's file removed while a reply is owed, and a new, empty request
# queue made beside the old response queue: the late reply still comes to
# that response queue, so the next call fails (58Z03) instead of taking it.
# A request lost by a server killed while it handled it, the server started
# again on the same queues: every later call takes its own reply for the
# lost one and times out, and says so, naming kavrin_channel_reset, while
# kavrin_channels() shows what to judge it by. A reset does not report
# success while a dead process holds the empty response queue's mutex. Every
# wait for a reply is held by the server until the test lets it go.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep);
use ZorovudiTest;

my $node = zv_node('judged');

# A call in a psql of its own: its reply, or its error with SQLSTATE,
# detail and hint.
sub call
{
	my ($channel, $segment, $timeout) = @_;
	my ($rc, $out, $err) = $node->psql('postgres',
		"\\set VERBOSITY verbose\n" . ($timeout ? "SET zorovudi.call_timeout = '$timeout';\n" : '')
		  . "SELECT kavrin_call('$channel', '$segment', '', '', '', 0, 0)");
	return $rc == 0 ? $out : ($err =~ /ERROR:  (.*)/s)[0];
}

sub channel_facts
{
	my ($channel, $columns) = @_;
	return $node->safe_psql('postgres', "SELECT $columns FROM kavrin_channels() WHERE channel = '$channel'");
}

# Waits until the session has ended or waits inside its call, whichever
# comes first.
sub ended_or_waiting
{
	my ($session) = @_;
	for (1 .. 18000)
	{
		$session->{handle}->pump_nb;
		return unless $session->{handle}->pumpable;
		return if $node->safe_psql('postgres',
			"SELECT count(*) FROM pg_stat_activity WHERE application_name = '$session->{name}' "
			  . "AND query LIKE '%kavrin_call%' AND wait_event_type = 'Extension'") eq '1';
		usleep(10_000);
	}
	die "the session $session->{name} neither ended nor came to wait";
}

# The channel's file removed while a reply is owed, and a new request queue
# beside the old response queue.
{
	my $channel = zv_channel('beside');
	zv_tool('create', "request$channel", 4, 4096, '0600');
	zv_tool('create', "response$channel", 4, 4096, '0600');
	my $server = zv_held_server($channel, '--reply', 'segment1', '--reopen');
	like(call($channel, 'first', '200ms'), qr/^57Z01/, 'a call gives up with its reply owed');
	zv_server_said($server, 'took 1');
	unlink("/dev/shm/zorovudi$channel") or die "the channel's file: $!";
	zv_tool('remove', "request$channel");
	zv_tool('create', "request$channel", 4, 4096, '0600');
	my $next = zv_background($node, 'beside', '\set VERBOSITY verbose', "SET zorovudi.call_timeout = '10s'",
		"SELECT kavrin_call('$channel', 'next', '', '', '', 0, 0)");
	ended_or_waiting($next);
	# The first call's reply comes now, to the old response queue.
	zv_release($server, 1, wait => 1);
	my ($out, $err) = zv_finish($next);
	isnt($out, 'first', "the next call does not take the first call's late reply");
	like($err, qr/ERROR:  58Z03: zorovudi kavrin_call failed\. zorovudi failure to use channel '$channel' the channel's file was made anew/,
		'it fails with 58Z03: the response queue may still be owed a reply');
	like($err, qr/HINT:  .*SELECT kavrin_channel_reset\('$channel'\)/, 'and names kavrin_channel_reset');
	is($node->safe_psql('postgres', "SELECT kavrin_channel_reset('$channel')"), '1',
		'the reset takes the late reply');
	zv_stop_server($server);
	$server = zv_server($channel, '--reply', 'segment1', '--reopen');
	is(call($channel, 'own'), 'own', 'with a server on the new request queue, the next call gets its own reply');
	zv_stop_server($server);
	zv_tool('remove', "$_$channel") for qw(request response);
}

# A request lost: the server killed while it handles it, and started again
# on the same queues.
{
	my $channel = zv_channel('lost');
	zv_tool('create', "request$channel", 4, 4096, '0600');
	zv_tool('create', "response$channel", 4, 4096, '0600');
	my $server = zv_held_server($channel, '--reply', 'segment1', '--reopen');
	my $lost = zv_background($node, 'lost', '\set VERBOSITY verbose', "SET statement_timeout = '60s'",
		"SELECT kavrin_call('$channel', 'lost', '', '', '', 0, 0)");
	zv_server_said($server, 'took 1');
	zv_stop_server($server, 'KILL');
	my (undef, $err) = zv_finish($lost);
	like($err, qr/ERROR:  58Z04: zorovudi kavrin_call failed\. .*the application server registered for the channel's queues \(process \d+\) no longer exists/,
		'the call waiting for the lost request\'s reply fails by itself once its server is gone (58Z04)');
	$server = zv_server($channel, '--reply', 'segment1', '--reopen');
	my $stuck = call($channel, 'mine', '1s');
	like($stuck, qr/^57Z01: zorovudi kavrin_call failed\. zorovudi call on channel '$channel' timed out after \d+ ms waiting for its reply/,
		'a later call takes its own reply for the lost one and times out');
	like($stuck, qr/DETAIL:  zorovudi\.call_timeout is 1000 ms\. The call took 1 message from the response queue as replies owed to earlier calls that gave up; 0 more are still counted as owed, and both queues are empty\./,
		'the detail says a reply was taken as owed to an earlier call');
	like($stuck, qr/HINT:  If the application server lost a request .*SELECT kavrin_channel_reset\('$channel'\)/s,
		'the hint says what that may mean and names kavrin_channel_reset');
	is( channel_facts($channel,
			"replies_owed || ' ' || request_messages || ' ' || response_messages || ' ' "
			  . "|| (owed_since < last_reply) || ' ' || (server_pid = " . zv_server_pid($server) . ')'),
		'1 0 0 true true',
		'kavrin_channels shows a reply owed with both queues empty, owed since before the last reply came, and the live server');
	is($node->safe_psql('postgres', "SELECT kavrin_channel_reset('$channel')"), '0', 'the reset finds nothing queued');
	is(channel_facts($channel, "replies_owed || ' ' || (owed_since IS NULL)"), '0 true', 'nothing is owed then');
	is(call($channel, 'after'), 'after', 'and the next call gets its own reply');
	zv_stop_server($server);
	zv_tool('remove', "$_$channel") for qw(request response);
}

# A dead process holds the empty response queue's mutex: the reset fails
# rather than report the channel emptied.
{
	my $channel = zv_channel('dead');
	my $dying = zv_server($channel, '--reply', 'segment1', '--die-holding', 'response');
	like(call($channel, 'first', '5s'), qr/^58Z01: .*failure to lock message_queue 'response$channel' held by process \d+, which no longer exists/,
		'the call whose server died holding the response queue\'s mutex fails with 58Z01');
	my ($rc, $out, $err) = $node->psql('postgres', "\\set VERBOSITY verbose\nSELECT kavrin_channel_reset('$channel')");
	like($err, qr/ERROR:  58Z01: zorovudi kavrin_channel_reset failed\. zorovudi failure to lock message_queue 'response$channel' held by process \d+/,
		'the reset fails with 58Z01 too');
	zv_stop_server($dying);
	zv_tool('remove', "$_$channel") for qw(request response);
}

zv_no_crash($node);
done_testing();
