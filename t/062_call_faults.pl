# Faults of the application server and its queues around kavrin_call: a
# server killed under a waiting call, queues re-created between two calls of
# a session and removed under a waiting one, a response queue over the reply
# limit, a request over the request queue's limit, a queue its creator left
# half made, and a queue mutex held by a server that died and by one that
# lives, while the channel list reads every kind of queue without waiting.
# After each, the backend serves its next query and no call is given a reply
# that is not its own.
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

my $node = zv_node('faults');

sub call_on { return "SELECT kavrin_call('$_[0]', '" . ($_[1] // 'x') . "', '', '', '', 0, 0)"; }

# A call in a session of its own, with verbose errors, then SELECT 'alive'.
sub verbose_call
{
	my ($channel, $segment, $timeout) = @_;
	return zv_timed_psql($node,
		"\\set VERBOSITY verbose\nSET zorovudi.call_timeout = '" . ($timeout // '5s') . "';\n"
		  . call_on($channel, $segment) . ";\nSELECT 'alive';");
}

# The application server is killed while a call waits for its reply: it
# registered in the channel's file, so the call sees it gone and fails by
# itself within a slice, with no timeout set; once a server is back the next
# call gets its own reply.
my $killed = zv_channel('killed');
my $server = zv_held_server($killed, '--reply', 'segment1');
my $call = zv_background($node, 'kill_wait', '\set VERBOSITY verbose', "SET statement_timeout = '60s'",
	call_on($killed, 'first'), "SELECT 'alive'");
zv_server_said($server, 'took 1');
my $start = Time::HiRes::time();
zv_stop_server($server, 'KILL');
my ($out, $err) = zv_finish($call);
my $took = Time::HiRes::time() - $start;
like($err, qr/ERROR:  58Z04: zorovudi kavrin_call failed\. zorovudi failure to receive message_queue 'response\Q$killed\E' the application server registered for the channel's queues \(process \d+\) no longer exists/,
	'a call waiting on a killed server fails with 58Z04, naming the dead server');
like($err, qr/HINT:  Start the application server again\./, 'with the hint to start it again');
cmp_ok($took, '<', $prompt, 'a call waiting on a killed server fails within a second');
is($out, 'alive', 'the session goes on after its call on a killed server failed');
$server = zv_server($killed, '--reply', 'segment1');
is($node->safe_psql('postgres', "SET statement_timeout = '2s'; " . call_on($killed, 'second')),
	'second', 'a new server answers the next call with its own reply');
zv_stop_server($server);

# The server re-creates its queues between two calls of one session: the
# backend keeps its queues open from call to call, and must reach the new
# ones.
my $restarted = zv_channel('restarted');
$server = zv_server($restarted, '--reply', 'segment1');
my $session = $node->background_psql('postgres', on_error_stop => 0);
is($session->query(call_on($restarted, 'before')), 'before', 'a session\'s first call is answered');
zv_stop_server($server);
$server = zv_server($restarted, '--reply', 'segment1');
is($session->query("SET statement_timeout = '5s'; " . call_on($restarted, 'after')),
	'after', 'a server that re-created its queues between two calls of a session answers the second');
$session->quit;
zv_stop_server($server);

# The queues are removed while a call waits for its reply: the call notices
# within a wait slice and fails; later calls fail to open the queues.
my $removed = zv_channel('removed');
$server = zv_server($removed, '--reply', 'silent');
$call = zv_background($node, 'removed_wait', '\set VERBOSITY verbose', call_on($removed), "SELECT 'alive'");
zv_waiting_pid($call);
$start = Time::HiRes::time();
unlink("/dev/shm/request$removed", "/dev/shm/response$removed") == 2 or die "the queues of $removed: $!";
($out, $err) = zv_finish($call);
$took = Time::HiRes::time() - $start;
note sprintf('a call whose queues were removed failed after %.3f s', $took);
like(
	$err,
	qr/ERROR:  58Z02: zorovudi kavrin_call failed\. zorovudi failure to receive message_queue 'response\Q$removed\E' /,
	'a call whose queues are removed under it fails with SQLSTATE 58Z02, naming the queue');
cmp_ok($took, '<', $prompt, 'a call whose queues are removed under it fails promptly, by itself');
is($out, 'alive', 'the session goes on after its queues were removed');
(undef, undef, $err) = verbose_call($removed, 'again');
like(
	$err,
	qr/zorovudi kavrin_call failed\. zorovudi failure to open message_queue 'request\Q$removed\E' No such file or directory/,
	'after the removal, calls fail to open the queues');
zv_stop_server($server);

# A response queue whose maximum message size is over the reply limit: the
# call fails before it sends anything, and the reply waiting there stays.
my $big = zv_channel('big');
zv_tool('create', "request$big", 4, 1024, '0600');
zv_tool('create', "response$big", 4, 262145, '0600');
zv_tool('post', "response$big", 'waiting reply');
(undef, $out, $err) = verbose_call($big, 'one');
like(
	$err,
	qr/zorovudi kavrin_call failed\. zorovudi failure to receive message_queue 'response\Q$big\E' boost::interprocess_exception::library_error: the queue takes messages of up to 262145 bytes, more than the 262144 bytes a reply may have /,
	'a response queue over the reply limit fails the call, giving both sizes');
is($out, 'alive', 'the session goes on after a response queue over the reply limit');
is(zv_tool('count', "response$big"), "1\n", 'the reply waiting in a response queue over the limit stays there');
is(zv_tool('count', "request$big"), "0\n", 'nothing is sent on a channel whose response queue is over the limit');
zv_tool('remove', "request$big");
zv_tool('remove', "response$big");

# A request larger than the request queue allows fails at once; the next
# calls get their own replies. 64 bytes hold a 36-byte segment and no more.
my $small = zv_channel('small');
$server = zv_server($small, '--reply', 'segment1', '--request-size', '64');
($took, $out, $err) = verbose_call($small, 'x' x 37);
like(
	$err,
	qr/zorovudi kavrin_call failed\. zorovudi failure to send message_queue 'request\Q$small\E' boost::interprocess_exception::library_error: the request of 65 bytes is longer than the queue's maximum message size of 64 bytes /,
	'a request over the request queue\'s maximum fails, giving both sizes');
cmp_ok($took, '<', $prompt, 'a request over the request queue\'s maximum fails without waiting');
is($node->safe_psql('postgres', call_on($small, 'y' x 36)), 'y' x 36, 'the longest request that fits is answered');
is($node->safe_psql('postgres', call_on($small, 'tiny')), 'tiny', 'the next call gets its own reply');
zv_stop_server($server);

# A queue whose creator never finished setting it up (its first word still
# says so): the call waits for it and stays cancellable.
my $unset = zv_channel('unset');
PostgreSQL::Test::Utils::append_to_file("/dev/shm/request$unset", "\x01\x00\x00\x00");
PostgreSQL::Test::Utils::append_to_file("/dev/shm/response$unset", '');
$call = zv_background($node, 'unset_wait', call_on($unset), "SELECT 'alive'");
zv_waiting_pid($call, '*');
($took, $out, $err) = zv_interrupt($call, 'pg_cancel_backend');
like($err, qr/canceling statement due to user request/, 'a call on a queue left half made ends on a cancel');
cmp_ok($took, '<', $prompt, 'a call on a queue left half made ends on a cancel promptly');
is($out, 'alive', 'the session goes on after its call on a half-made queue');
unlink("/dev/shm/request$unset", "/dev/shm/response$unset");

# A server dies holding the mutex of the response queue while a call waits
# for its reply: that call and the next (before it sends anything) fail
# within a second with SQLSTATE 58Z01, a text naming the queue and the dead
# process, and a hint. Then one takes a request and dies holding the request
# queue's: the call waiting for that reply, with no timeout set, and the
# next send fail within a second.
sub abandoned
{
	my ($queue, $pid) = @_;
	return qr/ERROR:  58Z01: zorovudi kavrin_call failed\. zorovudi failure to lock message_queue '\Q$queue\E' held by process $pid, which no longer exists \n/;
}
my $dead_response = zv_channel('dead_response');
my $dying = zv_server($dead_response, '--reply', 'segment1', '--die-holding', 'response');
my $dead = zv_server_pid($dying);
for my $which ('the waiting call', 'the next call')
{
	my ($took, $out, $err) = verbose_call($dead_response);
	like($err, abandoned("response$dead_response", $dead),
		"a server dead holding the response queue's mutex fails $which, naming the queue and the process");
	like($err, qr/^HINT:  The application server died/m, "the failure of $which has the hint to restart the server");
	cmp_ok($took, '<', $prompt, "a server dead holding the response queue's mutex fails $which within a second");
	is($out, 'alive', "the session goes on after $which failed on an abandoned mutex");
}

my $dead_request = zv_channel('dead_request');
my $dying_request = zv_server($dead_request, '--reply', 'segment1', '--die-holding', 'request');
# Sent, and taken by the server, which then dies: no reply comes.
($took, $out, $err) = zv_timed_psql($node,
	"\\set VERBOSITY verbose\nSET statement_timeout = '60s';\n" . call_on($dead_request, 'first') . ";\nSELECT 'alive';");
like($err, abandoned("request$dead_request", zv_server_pid($dying_request)),
	'a call waiting for its reply fails when the server died holding the request queue\'s mutex');
cmp_ok($took, '<', $prompt, 'within a second, with no timeout set');
is($out, 'alive', 'the session goes on after its wait for a reply from a dead server');
($took, $out, $err) = verbose_call($dead_request, 'next');
like($err, abandoned("request$dead_request", zv_server_pid($dying_request)),
	'a server dead holding the request queue\'s mutex fails the next send, naming the queue and the process');
cmp_ok($took, '<', $prompt, 'a server dead holding the request queue\'s mutex fails the next send within a second');
is($out, 'alive', 'the session goes on after its send failed on an abandoned mutex');

# A server that lives and keeps the request queue's mutex: a call waiting
# for it shows as an Extension wait and ends on a cancel. The first call's
# request was taken before the server took the mutex; it gets no reply and
# times out.
my $hold = zv_channel('hold');
my $holding = zv_server($hold, '--reply', 'segment1', '--hold-lock', 'request');
$node->psql('postgres', "SET zorovudi.call_timeout = '200ms'; " . call_on($hold, 'first'));
$call = zv_background($node, 'hold_wait', call_on($hold, 'second'), "SELECT 'alive'");
zv_waiting_pid($call, 'Extension', 'a call waiting for a live holder\'s mutex shows an Extension wait');

# Meanwhile the channel list: a full request queue and an empty response
# queue, the held mutex with its live holder, the abandoned one with its dead
# holder; it reads them without waiting for any. The channel that no call has
# used yet owes nothing known; on the others, the calls that gave up after
# their sends are owed their replies.
my $full = zv_channel('full');
zv_tool('create', "request$full", 2, 64, '0600');
zv_tool('create', "response$full", 3, 128, '0640');
zv_tool('post', "request$full", $_) for 'one', 'two';
$start = Time::HiRes::time();
my $listed = $node->safe_psql(
	'postgres', "SELECT channel, request_messages, request_max_messages, request_max_message_size,
	                    coalesce(request_locked_by, 0), response_messages, response_max_messages,
	                    response_max_message_size, coalesce(response_locked_by, 0), request_owner, response_owner,
	                    request_mode, response_mode, trusted, coalesce(replies_owed::text, 'NULL')
	             FROM kavrin_channels()
	             WHERE channel IN ('$full', '$hold', '$dead_response') ORDER BY channel");
$took = Time::HiRes::time() - $start;
my $user = getpwuid($>);
# The second call on the dead holder's channel sent nothing.
is( $listed,
	join("\n",
		"$dead_response|0|16|262144|0|0|16|262144|$dead|$user|$user|0600|0600|t|1",
		"$full|2|2|64|0|0|3|128|0|$user|$user|0600|0640|t|NULL",
		"$hold|0|16|262144|" . zv_server_pid($holding) . "|0|16|262144|0|$user|$user|0600|0600|t|1"),
	'kavrin_channels lists full, empty, held and abandoned queues, their modes and the replies owed');
cmp_ok($took, '<', $prompt, 'kavrin_channels waits for no mutex');

($took, $out, $err) = zv_interrupt($call, 'pg_cancel_backend');
like($err, qr/canceling statement due to user request/, 'a call waiting for a live holder\'s mutex ends on a cancel');
cmp_ok($took, '<', $prompt, 'a call waiting for a live holder\'s mutex ends on a cancel within a second');
is($out, 'alive', 'the session goes on after its wait for a held mutex');

zv_stop_server($holding);
# Servers that died holding a mutex leave their queues behind.
zv_stop_server($_) for $dying, $dying_request;
zv_tool('remove', "$_$dead_response"), zv_tool('remove', "$_$dead_request"), zv_tool('remove', "$_$full")
  for 'request', 'response';
$node->stop;
unlike(slurp_file($node->logfile), qr/terminated by signal/, 'no backend was terminated by a signal');
done_testing();
