# A randomized churn load, bounded in time: backends of two clusters call
# over twelve channels they share, each reply the echo of its request (the
# call's token and its backend's and call's numbers), while the servers are
# killed and started again on the same queues, their queues made anew (both,
# the response queue alone, the request queue alone), truncated, made
# writable by all for a moment, the channels' files removed, calls cancelled
# from outside, and channels reset by an operator with their server stopped.
# Every reply must be its own request's echo, every call must end by its
# reply, its timeout or a clear error of the bridge within its time, no
# process may end on a signal, and once the load is over every channel, its
# server restarted, answers each cluster's next call with its own reply. Its
# length is
# ZOROVUDI_CHURN_SECONDS (180 by default); ZOROVUDI_CHURN_SEED repeats a run.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep time);
use ZorovudiTest;

my $seconds = $ENV{ZOROVUDI_CHURN_SECONDS} // 180;
my $seed = $ENV{ZOROVUDI_CHURN_SEED} // time;
note "churn for $seconds s, seed $seed";
srand($seed);

my @nodes = map { zv_node("churn$_", conf => "max_connections = 40\n") } 1, 2;
my @channels = map { zv_channel("churn$_") } 1 .. 12;
my $per_node = 3;

# Each channel's queues are made here and served by a server that opens
# them (--reopen), so that one queue can be made anew without the other; a
# server stopped with SIGTERM leaves them.
my %server;
sub make_queue { zv_tool('create', $_[0], 8, 1024, '0600'); }
sub start_server
{
	my ($channel) = @_;
	my @delay = ('--delay-ms', (0, 0, 1, 5)[ int(rand(4)) ]);
	$server{$channel} = zv_server($channel, '--reply', 'echo', '--reopen', @delay);
}
for my $channel (@channels)
{
	make_queue("$_$channel") for qw(request response);
	start_server($channel);
}

# A call loop for one backend: its reply must be the echo of the request
# record (four segments, the backend's number, the call's number); the
# outcome of every call counted by SQLSTATE; a call that outlasts its own
# deadline by more than a second is late.
my $loop = <<'SQL';
CREATE FUNCTION le4(v bigint) RETURNS bytea LANGUAGE sql IMMUTABLE AS $$
    SELECT set_byte(set_byte(set_byte(set_byte('\x00000000'::bytea, 0, (v & 255)::int), 1, ((v >> 8) & 255)::int),
                    2, ((v >> 16) & 255)::int), 3, ((v >> 24) & 255)::int)
$$;
CREATE FUNCTION echo_of(token bytea, me int, n bigint) RETURNS bytea LANGUAGE sql IMMUTABLE AS $$
    SELECT le4(28 + length(token) + 9) || le4(length(token)) || token || le4(2) || 's2'::bytea || le4(3)
           || 's33'::bytea || le4(4) || 's444'::bytea || le4(me) || le4(n)
$$;
CREATE FUNCTION churn(me int, channels text[], seconds int) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    stop timestamptz := clock_timestamp() + seconds * interval '1 second';
    n bigint := 0; ok bigint := 0; wrong bigint := 0; late bigint := 0; cancels bigint := 0;
    outcomes jsonb := '{}';
    channel text; token bytea; reply bytea; timeout int; started timestamptz; state text;
BEGIN
  -- A cancel that comes between two calls, not inside one, is counted too,
  -- and the loop goes on.
  LOOP
   BEGIN
    WHILE clock_timestamp() < stop LOOP
        n := n + 1;
        channel := channels[1 + floor(random() * array_length(channels, 1))::int];
        token := convert_to('backend ' || me || ' call ' || n || ' ' || repeat('x', floor(random() * 200)::int), 'SQL_ASCII');
        timeout := (ARRAY[20, 100, 500, 2000])[1 + floor(random() * 4)::int];
        PERFORM set_config('zorovudi.call_timeout', timeout::text, true);
        started := clock_timestamp();
        state := 'ok';
        BEGIN
            reply := kavrin_call(channel, token, 's2', 's33', 's444', me, n::int);
            IF reply = echo_of(token, me, n) THEN
                ok := ok + 1;
            ELSE
                wrong := wrong + 1;
                RAISE WARNING 'wrong reply on %: % for %', channel, reply, echo_of(token, me, n);
            END IF;
        EXCEPTION
            WHEN query_canceled THEN cancels := cancels + 1; state := 'cancel';
            WHEN OTHERS THEN
                state := SQLSTATE;
                -- The queue library's failures carry the bridge's own text.
                IF state = 'XX000' AND SQLERRM LIKE 'zorovudi kavrin_call failed. zorovudi failure to %' THEN
                    state := 'queue failure';
                END IF;
                IF state NOT IN ('57Z01', '58Z01', '58Z02', '58Z03', '58Z04', '42501', 'queue failure') THEN
                    RAISE WARNING 'unexpected: % %', SQLSTATE, SQLERRM;
                END IF;
        END;
        IF state <> 'ok' THEN
            outcomes := jsonb_set(outcomes, ARRAY[state], to_jsonb(coalesce((outcomes ->> state)::int, 0) + 1));
        END IF;
        IF clock_timestamp() - started > (timeout + 1000) * interval '1 millisecond' THEN late := late + 1; END IF;
    END LOOP;
    EXIT;
   EXCEPTION WHEN query_canceled THEN cancels := cancels + 1;
   END;
  END LOOP;
    RETURN format('calls %s ok %s wrong %s late %s cancels %s outcomes %s', n, ok, wrong, late, cancels, outcomes);
END $$;
SQL
$_->safe_psql('postgres', $loop) for @nodes;

my $list = 'ARRAY[' . join(',', map { "'$_'" } @channels) . ']';
my @backends;
for my $i (0, 1)
{
	push @backends, map { zv_background($nodes[$i], "churn_$_", "SELECT churn($_, $list, $seconds)") }
	  map { $i * $per_node + $_ } 1 .. $per_node;
}

# The channel reset by an operator on one cluster or the other, with its
# server stopped so that no reply is on its way: how a channel whose count
# went wrong (a request lost with a killed server) or was lost (its file
# removed, a queue made anew alone) is put in order.
my %done;
sub reset_channel
{
	my ($channel) = @_;
	zv_stop_server($server{$channel});
	my ($rc, $out, $err) = $nodes[ int(rand(2)) ]->psql('postgres',
		"SET zorovudi.call_timeout = '20s'; SELECT kavrin_channel_reset('$channel')");
	$done{ $rc == 0 ? 'reset' : 'reset failed' }++;
	note "reset of $channel failed: $err" if $rc != 0;
	start_server($channel);
}

# The faults, one every 50 to 300 ms on a channel picked at random.
my $end = time + $seconds;
while (time < $end - 1)
{
	my $channel = $channels[ int(rand(@channels)) ];
	my $fault = int(rand(11));
	if ($fault == 0)
	{
		# The server killed and started again on the same queues.
		zv_stop_server($server{$channel}, 'KILL');
		start_server($channel);
		$done{killed}++;
	}
	elsif ($fault == 1)
	{
		# Both queues made anew, as a server restart makes them.
		zv_stop_server($server{$channel});
		make_queue("$_$channel") for qw(request response);
		start_server($channel);
		$done{'both made anew'}++;
	}
	elsif ($fault == 2 || $fault == 3)
	{
		# One queue made anew, beside the other one kept.
		my $queue = $fault == 2 ? 'response' : 'request';
		zv_stop_server($server{$channel});
		make_queue("$queue$channel");
		start_server($channel);
		$done{"$queue queue made anew"}++;
	}
	elsif ($fault == 4)
	{
		# A queue truncated under whoever has it mapped; then both made anew.
		my $queue = (qw(request response))[ int(rand(2)) ] . $channel;
		truncate("/dev/shm/$queue", 0);
		usleep(100_000);
		zv_stop_server($server{$channel});
		make_queue("$_$channel") for qw(request response);
		start_server($channel);
		$done{truncated}++;
	}
	elsif ($fault == 5)
	{
		# A queue writable by all for a moment.
		my $queue = (qw(request response))[ int(rand(2)) ] . $channel;
		chmod 0666, "/dev/shm/$queue";
		usleep(50_000);
		chmod 0600, "/dev/shm/$queue";
		$done{'made writable'}++;
	}
	elsif ($fault == 6)
	{
		# The channel's file removed, calls or replies owed or not.
		unlink("/dev/shm/zorovudi$channel");
		$done{'file removed'}++;
	}
	elsif ($fault == 7)
	{
		# A cancel from outside, to a backend picked at random.
		my $who = 1 + int(rand(2 * $per_node));
		$nodes[ $who > $per_node ? 1 : 0 ]->safe_psql('postgres',
			"SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = 'churn_$who'");
		$done{cancelled}++;
	}
	elsif ($fault <= 9)
	{
		reset_channel($channel);
	}
	else
	{
		$done{'none'}++;
	}
	usleep(50_000 + int(rand(250_000)));
}
note 'faults: ' . join(', ', map { "$_ $done{$_}" } sort keys %done);

my ($calls, $ok, $wrong, $late) = (0, 0, 0, 0);
for my $backend (@backends)
{
	my ($out, $err) = zv_finish($backend);
	note "$backend->{name}: $out";
	like($out, qr/^calls \d+ ok \d+ wrong \d+ late \d+/, "$backend->{name} ran its loop to the end");
	my ($n, $o, $w, $l) = $out =~ /^calls (\d+) ok (\d+) wrong (\d+) late (\d+)/;
	$calls += $n // 0;
	$ok += $o // 0;
	$wrong += $w // 1;
	$late += $l // 1;
	unlike($err, qr/wrong reply|unexpected:/, "$backend->{name}: no wrong reply and no unexpected error was reported");
	# Every failure is the bridge's own, or an interrupt.
	my ($outcomes) = $out =~ /outcomes (\{.*\})/;
	my @unexpected =
	  grep { !/^(57Z01|58Z01|58Z02|58Z03|58Z04|42501|queue failure|cancel)$/ } ($outcomes // '') =~ /"([^"]+)"/g;
	is(join(',', @unexpected), '', "$backend->{name}: every call ended by its reply, its timeout or a clear error of the bridge");
}
note "$calls calls, $ok answered";
cmp_ok($ok, '>', 600, "the backends of both clusters made $calls calls, $ok of them answered");
is($wrong, 0, 'no call got a reply that was not its own');
is($late, 0, 'no call outlasted its deadline');

# After the load: each channel's server restarted on new queues, as a plain
# restart makes them; then each cluster's next call on it gets its own
# reply, whatever the load left in the channel's file.
my $answered = 0;
for my $channel (@channels)
{
	zv_stop_server($server{$channel});
	make_queue("$_$channel") for qw(request response);
	start_server($channel);
	for my $node (@nodes)
	{
		my $reply = $node->safe_psql('postgres',
			"SET zorovudi.call_timeout = '10s'; SELECT kavrin_call('$channel', 'last'::bytea, '', '', '', 0, 0)::text");
		$answered++ if $reply eq '\x' . unpack('H*', pack('V V a4 V V V V V', 32, 4, 'last', 0, 0, 0, 0, 0));
	}
}
is($answered, 2 * @channels, 'once the load is over, every channel answers each cluster\'s next call with its own reply');
zv_stop_server($server{$_}) for @channels;
zv_no_crash($_) for @nodes;
done_testing();
