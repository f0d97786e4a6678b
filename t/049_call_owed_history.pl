# What is owed on a channel belongs to its pair of queues, and where the
# bridge cannot know it, calls fail loudly (58Z03, naming
# kavrin_channel_reset) rather than take another call's reply: the channel's
# file removed while a reply is owed; a response queue made anew beside a
# kept request queue that still holds a request. kavrin_channel_reset then
# starts the count anew and the next call gets its own reply. Besides: the
# reference server answers a request whose reply would not fit its response
# queue, so nothing stays owed; and a process flooding the response queue
# cannot keep a call from its deadline or a cancel.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep);
use ZorovudiTest;

my $node = zv_node('history');
$node->safe_psql('postgres', "CREATE ROLE zv_operator; GRANT EXECUTE ON FUNCTION kavrin_channel_reset(text) TO zv_operator");

sub call
{
	my ($channel, $segment, $timeout) = @_;
	my ($rc, $out, $err) = $node->psql('postgres',
		"\\set VERBOSITY verbose\n" . ($timeout ? "SET zorovudi.call_timeout = '$timeout';\n" : '')
		  . "SELECT kavrin_call('$channel', '$segment', '', '', '', 0, 0)");
	return $rc == 0 ? $out : ($err =~ /ERROR:  (.*)/s)[0];
}

sub owed
{
	return $node->safe_psql('postgres',
		"SELECT coalesce(replies_owed::text, 'unknown') FROM kavrin_channels() WHERE channel = '$_[0]'");
}

my $unknown = qr/^58Z03: zorovudi kavrin_call failed\. zorovudi failure to use channel '(\w+)' .*HINT:  .*SELECT kavrin_channel_reset\('\1'\)/s;

# The file removed while a call that gave up is owed its reply.
{
	my $channel = zv_channel('removed');
	my $server = zv_held_server($channel, '--reply', 'segment1');
	like(call($channel, 'gave up', '50ms'), qr/^57Z01/, 'a call gives up once its request is sent');
	is(owed($channel), '1', 'its reply is owed');
	unlink("/dev/shm/zorovudi$channel") or die;
	my $next = call($channel, 'next', '2s');
	like($next, $unknown, 'with the file removed, the next call fails loudly, naming kavrin_channel_reset');
	like($next, qr/the channel's file was made anew \(or emptied\) after its queues had been used/, 'and says why');
	is(owed($channel), 'unknown', 'kavrin_channels() shows the count as unknown');
	zv_release($server, 1, wait => 1); # the owed reply comes meanwhile
	is($node->safe_psql('postgres', "SET ROLE zv_operator; SELECT kavrin_channel_reset('$channel')"), '1',
		'kavrin_channel_reset takes the owed reply, once it came');
	zv_release($server, 2);
	is(call($channel, 'own'), 'own', 'the next call gets its own reply');
	is(owed($channel), '0', 'and nothing is owed');
	zv_stop_server($server);
}

# The response queue made anew beside a kept request queue that holds a
# request: the server answers it into the new queue.
{
	my $channel = zv_channel('remade');
	zv_tool('create', "request$channel", 4, 4096, '0600');
	zv_tool('create', "response$channel", 4, 4096, '0600');
	like(call($channel, 'first', '100ms'), qr/^57Z01/, 'a call gives up while no server runs');
	zv_tool('create', "response$channel", 8, 2048, '0600');
	my $server = zv_server($channel, '--reply', 'segment1', '--reopen');
	$node->poll_query_until('postgres', "SELECT response_messages = 1 FROM kavrin_channels() WHERE channel = '$channel'")
	  or die 'the first request was never answered';
	my $second = call($channel, 'second', '2s');
	like($second, $unknown, 'a new response queue beside a request queue owed replies: the call fails loudly');
	like($second, qr/its response queue was made anew while replies were owed/, 'and says why');
	$node->safe_psql('postgres', "SELECT kavrin_channel_reset('$channel')");
	is(call($channel, 'third'), 'third', 'after kavrin_channel_reset the next call gets its own reply');
	zv_stop_server($server);
	zv_tool('remove', "request$channel");
	zv_tool('remove', "response$channel");
}

# A reply the response queue cannot hold: the reference server answers with
# an error text instead, so that the next call's reply is its own.
{
	my $channel = zv_channel('oversize');
	my $server = zv_server($channel, '--reply', 'segment1', '--reply-size', '64');
	my $long = 'x' x 100;
	is(call($channel, $long), substr('kavrin_server error: the reply of 100 bytes is longer than the response queue', 0, 64),
		'an oversized reply is answered with an error text, cut to the queue\'s size');
	is(call($channel, 'short'), 'short', 'the next call gets its own reply');
	is(owed($channel), '0', 'nothing is owed');
	zv_stop_server($server);
}

# A process flooding the response queue: a call takes one message at a
# time, each a reply owed or a stray, and its deadline and a cancel still
# end it. (When the flood leaves the queue empty for a moment the call sends
# and takes the next message as its reply: what a trusted process puts there
# cannot be told from a reply.)
{
	my $channel = zv_channel('flood');
	my $server = zv_server($channel, '--reply', 'silent', '--max-messages', '64');
	my @floods = map { IPC::Run::start([ tree_root() . '/test/tools/queue_tool', 'flood', "response$channel", 8 ]) } 1 .. 3;
	usleep(200_000);
	for my $how ([ 'zorovudi.call_timeout', qr/timed out after \d+ ms waiting/ ],
		[ 'statement_timeout', qr/canceling statement due to statement timeout/ ])
	{
		my ($setting, $ended) = @$how;
		my ($took, $out, $err) = zv_timed_psql($node,
			"SET $setting = '300ms';\nSELECT kavrin_call('$channel', 'x', '', '', '', 0, 0);");
		ok($err =~ $ended || $out eq 'flood', "$setting ends a call while the queue floods (or a flood message came as its reply)");
		cmp_ok($took, '<', 3, "promptly ($setting)");
	}
	$_->finish for @floods;
	zv_stop_server($server);
}

zv_no_crash($node);
done_testing();
