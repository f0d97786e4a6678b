# 32 pgbench clients on one channel whose server takes 1 ms a reply, while
# calls give up: a quarter of the transactions after 1 to 40 ms
# (zorovudi.call_timeout), and beside pgbench sessions of their own are
# cancelled by another session while they wait and others run under a random
# statement_timeout. Into that load come a SIGKILL of a backend waiting in a
# call (and the crash restart it causes), a fast restart and an immediate
# restart of the database server, each in a phase of its own; a last, longer
# phase runs undisturbed. Every reply taken, in every phase, must be its
# caller's own (each call carries a token its reply must echo); the last
# phase must end with no error and backends whose private resident memory
# stayed flat, and the channel with nothing owed. Last, the check itself: a reply left by a call that
# gave up is discarded, and a stray that arrives after a call sent is caught
# as a wrong reply.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time usleep);
use ZorovudiTest;

my $clients = 32;
my $threads = 8;
# Seconds a phase with a fault lasts, and when in it the fault comes; the
# last phase's seconds, and when in it memory is read (and again a second
# before its end).
my $phase_seconds = 3;
my $fault_at = 1.5;
my $last_seconds = 5;
my $memory_at = 1.5;
my $victims = 2;

# No call may wait for ever if a count went wrong: the test would fail, not
# hang. The test clusters' default is not to restart after a crash.
my $node = zv_node('load_faults',
	conf => "max_connections = 100\nzorovudi.call_timeout = '5s'\nrestart_after_crash = on\n");
my $root = tree_root();
$node->safe_psql('postgres', "\\set rows 100\n" . slurp_file("$root/t/load/records.sql"));
$node->safe_psql('postgres', slurp_file("$root/t/load/giving_up.sql"));
# A backend waiting in a call on its queues, at random; it waits for one.
$node->safe_psql(
	'postgres', q{CREATE FUNCTION load_waiting_backend() RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
    found integer;
BEGIN
    LOOP
        PERFORM pg_stat_clear_snapshot();
        SELECT pid INTO found FROM pg_stat_activity
        WHERE backend_type = 'client backend' AND query LIKE '%kavrin_call%' AND wait_event_type = 'Extension'
        ORDER BY random() LIMIT 1;
        IF found IS NOT NULL THEN
            RETURN found;
        END IF;
        PERFORM pg_sleep(0.001);
    END LOOP;
END $$});

my $channel = zv_channel('giving_up');
my $server = zv_server($channel, '--reply', 'segment1', '--max-messages', '4', '--request-size', '4096',
	'--reply-size', '4096', '--delay-ms', '1');

# A session beside pgbench until the deadline (epoch seconds): calls whose
# replies it checks against their tokens ('t' or 'f' a call), each under a
# random statement_timeout if asked, else as the canceller's prey.
sub victim
{
	my ($v, $deadline, $under_timeout) = @_;
	my @script;
	for my $n (1 .. 5000)
	{
		my $token = "v$v:$n:" . int(rand(1e9));
		push @script,
		  "SELECT clock_timestamp() < to_timestamp($deadline) AS go \\gset\n\\if :go\n"
		  . ($under_timeout ? "SET statement_timeout = '" . (1 + int(rand(40))) . "ms';\n" : '')
		  . "SELECT kavrin_call('$channel', '$token', '', '', '', 0, 0) = '$token';\n"
		  . ($under_timeout ? "RESET statement_timeout;\n" : '')
		  . "\\else\n\\q\n\\endif\n";
	}
	return zv_background($node, $under_timeout ? 'zl_timed' : 'zl_victim', @script);
}

my %total = (cancelled => 0, timed_out => 0);

# One phase of the load, with the fault given at $fault_at, or none and its
# memory read.
sub phase
{
	my ($fault) = @_;
	my $seconds = $fault ? $phase_seconds : $last_seconds;
	my $start = time;
	my $deadline = $start + $seconds;
	my $offset = -s $node->logfile;
	$node->safe_psql('postgres', 'DELETE FROM load_mismatches');
	my $run = zv_pgbench(
		$node,
		[
			'-n', '-c', $clients, '-j', $threads, '-T', $seconds,
			'-f', "$root/t/load/call.pgbench\@3", '-f', "$root/t/load/call_giving_up.pgbench\@1",
			'-D', "channel=$channel", '-D', 'per_client=0'
		],
		background => 1);
	my @sessions = map { (victim($_, $deadline, 0), victim($_, $deadline, 1)) } 1 .. $victims;
	# The canceller: every 5 ms, one of the victims waiting in a queue.
	push @sessions, zv_background(
		$node, 'zl_canceller', "DO \$\$
BEGIN
    WHILE clock_timestamp() < to_timestamp($deadline) LOOP
        PERFORM pg_stat_clear_snapshot();
        PERFORM pg_cancel_backend(pid) FROM pg_stat_activity
        WHERE application_name = 'zl_victim' AND wait_event_type = 'Extension' ORDER BY random() LIMIT 1;
        PERFORM pg_sleep(0.005);
    END LOOP;
END \$\$");

	my $name = $fault // 'no fault';
	my ($before, $after);
	if (!$fault)
	{
		zv_sleep_until($start + $memory_at);
		my @pids = zv_pgbench_pids($node);
		$before = zv_private_memory(@pids);
		zv_sleep_until($start + $seconds - 1);
		$after = zv_private_memory(@pids);
	}
	else
	{
		zv_sleep_until($start + $fault_at);
		my $waiting = $node->safe_psql('postgres', 'SELECT load_waiting_backend()');
		if ($fault eq 'SIGKILL')
		{
			kill 'KILL', $waiting;
			# From 18 the log names it a client backend.
			$node->wait_for_log(
				qr/(?:server process|client backend) \(PID $waiting\) was terminated by signal 9.*database system is ready to accept connections/s,
				$offset);
			pass("a backend waiting in a call ($waiting) was SIGKILLed and the server restarted after the crash");
		}
		else
		{
			zv_restart($node, $fault);
			pass("the server restarted -m $fault while a call ($waiting) waited");
		}
	}

	my ($out, $err) = zv_finish($run);
	my @finished = map { [ zv_finish($_) ] } @sessions;
	my ($processed) = $out =~ /^number of transactions actually processed: (\d+)/m;
	my ($failed) = $out =~ /^number of failed transactions: (\d+)/m;
	my $aborted = () = $err =~ /client \d+ (?:script \d+ )?aborted/g;
	my $wrong = $node->safe_psql('postgres', 'SELECT count(*) FROM load_mismatches');
	my $caught = () = $err =~ /division by zero/g;
	my ($victim_calls, $victim_wrong, $cancelled, $timed_out) = (0, 0, 0, 0);
	for (@finished)
	{
		my ($out, $err) = @$_;
		$victim_calls += () = $out =~ /^[tf]$/mg;
		$victim_wrong += () = $out =~ /^f$/mg;
		$cancelled += () = $err =~ /canceling statement due to user request/g;
		$timed_out += () = $err =~ /canceling statement due to statement timeout/g;
	}
	note sprintf('%s: pgbench %s transactions, %s failed, %d aborted clients, %d mismatches recorded; '
		  . 'victims %d replies, %d wrong, %d cancelled, %d timed out',
		$name, $processed // '?', $failed // '?', $aborted, $wrong, $victim_calls, $victim_wrong, $cancelled,
		$timed_out);
	is($wrong + $caught, 0, "$name: every reply pgbench took was its own");
	is($victim_wrong, 0, "$name: every reply the sessions beside pgbench took was their own");
	cmp_ok($processed // 0, '>', 0, "$name: transactions were processed");
	$total{cancelled} += $cancelled;
	$total{timed_out} += $timed_out;
	return if $fault;
	is($run->{status}, 0, "$name: pgbench ends without error") or diag($err);
	is($failed // -1, 0, "$name: no transaction failed");
	is($aborted, 0, "$name: no client aborted");
	zv_memory_flat($name, $clients, $before, $after);
}

phase($_) for 'SIGKILL', 'fast', 'immediate', undef;

my $gave_up = $node->safe_psql('postgres', 'SELECT last_value - 1 + is_called::int FROM load_gave_up');
note "calls that gave up: $gave_up in pgbench, $total{cancelled} cancelled, $total{timed_out} by statement_timeout";
cmp_ok($gave_up, '>', 0, 'calls in pgbench gave up');
cmp_ok($total{cancelled}, '>', 0, 'calls beside pgbench were cancelled while they waited');
cmp_ok($total{timed_out}, '>', 0, 'calls beside pgbench were ended by statement_timeout');
is($node->safe_psql('postgres', "SELECT kavrin_call('$channel', 'last', '', '', '', 0, 0)"),
	'last', 'after the load and its faults, a call gets its own reply');
is($node->safe_psql('postgres', "SELECT replies_owed FROM kavrin_channels() WHERE channel = '$channel'"),
	'0', 'nothing is owed on the channel at the end');
zv_stop_server($server);

# The check at work. A reply left by a call that gave up is discarded,
# whether it comes after the next call sent or before that call: pgbench's
# call then passes. The server holds each reply until the test lets it go.
my $checked = zv_channel('checked');
$server = zv_held_server($checked, '--reply', 'segment1');
my @one_call = ('-n', '-c', '1', '-t', '1', '-f', "$root/t/load/call.pgbench", '-D', "channel=$checked",
	'-D', 'per_client=0');
my $give_up = "SET statement_timeout = '50ms'; SELECT kavrin_call('$checked', 'left behind', '', '', '', 0, 0)";
$node->psql('postgres', $give_up);
my $run = zv_pgbench($node, \@one_call, background => 1);
$run->{name} = 'pgbench';
zv_waiting_pid($run);
zv_release($server, 'all');
my ($out, $err) = zv_finish($run);
is($run->{status}, 0, 'a reply owed to a call that gave up is discarded when it comes after the next call sent') or diag($err);
zv_release($server, 0);
$node->psql('postgres', $give_up);
zv_release($server, 'all');
$node->poll_query_until('postgres', "SELECT response_messages = 1 FROM kavrin_channels() WHERE channel = '$checked'")
  or die 'the reply left behind never came';
my $status;
($status, $out, $err) = zv_pgbench($node, \@one_call);
is($status, 0, 'a reply owed to a call that gave up is discarded when it is there before the next call') or diag($err);
zv_release($server, 0);

# A stray put on the response queue after a call sent, before its reply,
# is taken by that call as its own: the check must see it. The call's own
# reply is held until the stray has been taken.
$node->safe_psql('postgres', 'DELETE FROM load_mismatches');
$run = zv_pgbench($node, \@one_call, background => 1);
$run->{name} = 'pgbench';
zv_waiting_pid($run);
zv_tool('post', "response$checked", 'foreign');
($out, $err) = zv_finish($run);
isnt($run->{status}, 0, 'a stray that came after the call sent fails the pgbench run');
like($err, qr/division by zero/, 'the run fails as a wrong reply');
is($node->safe_psql('postgres', 'SELECT got FROM load_mismatches'), 'foreign', 'the wrong reply is recorded');

zv_stop_server($server);
$node->stop;
# The one backend killed on purpose, and none by any other signal.
my @signalled = slurp_file($node->logfile) =~ /(terminated by signal \d+)/g;
is_deeply(\@signalled, ['terminated by signal 9'], 'no backend but the one SIGKILLed was terminated by a signal');
done_testing();
