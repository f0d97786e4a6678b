# Queues changed under a call by a process of the server's own user: a
# header that claims larger messages and a message longer than the queue
# holds, a mutex made robust, queues made anew or removed while a call
# waits. Each fails the call it meets with a clear error, the backend lives
# on, and the next call uses what is there then.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time usleep);
use ZorovudiTest;

my $node = zv_node('changed');

# The response queue's header changed while a call waits on it: a larger
# maximum and a 2 MiB message, or only a message longer than the maximum.
for my $case ([ 'grows', 1 ], [ 'overlong message', 0 ])
{
	my ($what, $grow) = @$case;
	my $channel = zv_channel('header');
	my $server = zv_server($channel, '--reply', 'silent');
	my $waiting = zv_start_query($node, "SELECT kavrin_call('$channel', 'x', '', '', '', 0, 0)",
		'zorovudi.call_timeout' => '20s');
	zv_waiting_backend($node, $channel);
	my $t0 = time;
	$grow
	  ? zv_tool('grow', "response$channel", 2 * 1024 * 1024, 2 * 1024 * 1024)
	  : zv_tool('stuff', "response$channel", 2 * 1024 * 1024);
	my ($code, $out, $err, $took) = zv_finish_query($waiting, 30, $t0);
	if ($grow)
	{
		like($err, qr/58Z02: .*failure to receive message_queue 'response$channel' changed its limits or its mutex while the call waited/,
			"$what: the waiting call fails, saying the queue changed");
	}
	else
	{
		like($err, qr/failure to receive message_queue 'response$channel' the queue's header is inconsistent/,
			"$what: the waiting call fails, saying the header makes no sense");
	}
	cmp_ok($took, '<', 5, "$what: long before its timeout") or diag $took;
	zv_stop_server($server);
	my $again = zv_server($channel, '--reply', 'segment1');
	($code, $out) = zv_call($node, $channel, 'after');
	is($out, 'after', "$what: once the server made its queues anew, the next call is answered");
	zv_stop_server($again);
}

# A robust mutex is not the library's: refused before anything is sent.
{
	my $channel = zv_channel('robust');
	my $server = zv_server($channel, '--reply', 'segment1');
	zv_tool('robust', "request$channel");
	my $t0 = time;
	my ($code, $out, $err) = zv_call($node, $channel, 'x');
	like($err, qr/failure to open message_queue 'request$channel' its mutex is not of the kind the queue library makes \(process-shared, neither robust nor error-checking\)/,
		'a robust mutex is refused with what is wrong');
	cmp_ok(time - $t0, '<', 2, 'at once') or diag(time - $t0);
	is(zv_tool('count', "request$channel"), "0\n", 'nothing was sent');
	zv_stop_server($server);
}

# Queues made anew while a call waits, and queues removed: the call learns it
# within a slice of its wait, whatever its timeout.
for my $case ([ 'made anew', 1 ], [ 'removed', 0 ])
{
	my ($what, $again) = @$case;
	my $channel = zv_channel('remade');
	my $server = zv_server($channel, '--reply', 'silent');
	my $waiting = zv_start_query($node, "SELECT kavrin_call('$channel', 'x', '', '', '', 0, 0)");
	zv_waiting_backend($node, $channel);
	my $t0 = time;
	zv_stop_server($server);
	my $second = $again ? zv_server($channel, '--reply', 'segment1') : undef;
	my ($code, $out, $err, $took) = zv_finish_query($waiting, 30, $t0);
	# The server made them anew after removing them: the call may see either.
	my $seen = $again ? qr/(made anew|removed)/ : qr/removed/;
	like($err, qr/58Z02: .*message_queue 'response$channel' was $seen while the call waited/,
		"queues $what under a waiting call: it fails with what happened");
	note sprintf('queues %s: the waiting call failed %.3f s after', $what, $took);
	cmp_ok($took, '<', 1, "queues $what: within a second, though the call has no timeout") or diag $took;
	if ($again)
	{
		($code, $out) = zv_call($node, $channel, 'new');
		is($out, 'new', 'the next call reaches the new queues');
		zv_stop_server($second);
	}
}

zv_no_crash($node);
$node->stop;
done_testing();
