# A randomized churn load, bounded in time: backends call over twelve
# channels while their servers are killed and restarted, their queues made
# anew (both, or the response queue alone), truncated, made writable by all
# for a moment, and calls give up (timeouts of their own, statement
# timeouts, cancels from outside). Every reply must carry its request's own
# token, every call must end by its reply, its timeout or a clear error of
# the bridge, and no process may end on a signal.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep time);
use ZorovudiTest;

my $seconds = $ENV{ZOROVUDI_CHURN_SECONDS} // 45;
my $seed = $ENV{ZOROVUDI_CHURN_SEED} // time;
note "churn for $seconds s, seed $seed";
srand($seed);

my $node = zv_node('churn', conf => "max_connections = 40\n");
my @channels = map { zv_channel("churn$_") } 1 .. 12;

# Each channel's queues are made here and served by a server that opens
# them (--reopen), so that one queue can be made anew without the other.
my %server;
sub make_queue { zv_tool('create', $_[0], 8, 1024, '0600'); }
sub start_server
{
	my ($channel) = @_;
	my @delay = ('--delay-ms', (0, 0, 1, 5)[ int(rand(4)) ]);
	$server{$channel} = zv_server($channel, '--reply', 'segment1', '--reopen', @delay);
}
for my $channel (@channels)
{
	make_queue("$_$channel") for qw(request response);
	start_server($channel);
}

# A call loop for one backend: tokens of its own, the outcome of every call
# counted by SQLSTATE; a call that outlasts its own deadline by more than a
# second is late.
$node->safe_psql('postgres', <<'SQL');
CREATE FUNCTION churn(me int, channels text[], seconds int) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
    stop timestamptz := clock_timestamp() + seconds * interval '1 second';
    n bigint := 0; ok bigint := 0; wrong bigint := 0; late bigint := 0; cancels bigint := 0;
    outcomes jsonb := '{}';
    channel text; token text; reply text; timeout int; started timestamptz; state text;
BEGIN
  -- A cancel that comes between two calls, not inside one, is counted too,
  -- and the loop goes on.
  LOOP
   BEGIN
    WHILE clock_timestamp() < stop LOOP
        n := n + 1;
        channel := channels[1 + floor(random() * array_length(channels, 1))::int];
        token := 'backend ' || me || ' call ' || n;
        timeout := (ARRAY[20, 100, 500, 2000])[1 + floor(random() * 4)::int];
        PERFORM set_config('zorovudi.call_timeout', timeout::text, true);
        started := clock_timestamp();
        state := 'ok';
        BEGIN
            IF random() < 0.5 THEN
                reply := kavrin_call(channel, token, '', '', '', me, 0);
            ELSE
                reply := convert_from(kavrin_call(channel, convert_to(token, 'SQL_ASCII'), '', '', '', me, 0), 'SQL_ASCII');
            END IF;
            IF reply = token THEN ok := ok + 1; ELSE wrong := wrong + 1; RAISE WARNING 'wrong reply: % for %', reply, token; END IF;
        EXCEPTION
            WHEN query_canceled THEN cancels := cancels + 1; state := 'cancel';
            WHEN OTHERS THEN
                state := SQLSTATE;
                -- The queue library's failures carry the bridge's own text.
                IF state = 'XX000' AND SQLERRM LIKE 'zorovudi kavrin_call failed. zorovudi failure to %' THEN
                    state := 'queue failure';
                END IF;
                IF state NOT IN ('57Z01', '58Z01', '58Z02', '58Z03', '42501', 'queue failure') THEN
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

my $list = 'ARRAY[' . join(',', map { "'$_'" } @channels) . ']';
my @backends = map { zv_background($node, "churn_$_", "SELECT churn($_, $list, $seconds)") } 1 .. 3;

# The faults, one every 50 to 300 ms on a channel picked at random.
my %done;
my $end = time + $seconds;
while (time < $end - 1)
{
	my $channel = $channels[ int(rand(@channels)) ];
	my $fault = int(rand(7));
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
	elsif ($fault == 2)
	{
		# Only the response queue made anew, beside the kept request queue.
		zv_stop_server($server{$channel});
		make_queue("response$channel");
		start_server($channel);
		$done{'response queue made anew'}++;
	}
	elsif ($fault == 3)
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
	elsif ($fault == 4)
	{
		# A queue writable by all for a moment.
		my $queue = (qw(request response))[ int(rand(2)) ] . $channel;
		chmod 0666, "/dev/shm/$queue";
		usleep(50_000);
		chmod 0600, "/dev/shm/$queue";
		$done{'made writable'}++;
	}
	elsif ($fault == 5)
	{
		# A cancel from outside, to a backend picked at random.
		$node->safe_psql('postgres',
			"SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE application_name = 'churn_" . (1 + int(rand(3))) . "'");
		$done{cancelled}++;
	}
	else
	{
		$done{'none'}++;
	}
	usleep(50_000 + int(rand(250_000)));
}
note 'faults: ' . join(', ', map { "$_ $done{$_}" } sort keys %done);

my ($calls, $wrong, $late) = (0, 0, 0);
for my $backend (@backends)
{
	my ($out, $err) = zv_finish($backend);
	note "$backend->{name}: $out";
	like($out, qr/^calls \d+ ok \d+ wrong \d+ late \d+/, "$backend->{name} ran its loop to the end");
	my ($n, $w, $l) = $out =~ /^calls (\d+) ok \d+ wrong (\d+) late (\d+)/;
	$calls += $n // 0;
	$wrong += $w // 1;
	$late += $l // 1;
	# Every failure is the bridge's own, or an interrupt.
	my ($outcomes) = $out =~ /outcomes (\{.*\})/;
	my @unexpected = grep { !/^(57Z01|58Z01|58Z02|58Z03|42501|queue failure|cancel)$/ } ($outcomes // '') =~ /"([^"]+)"/g;
	is(join(',', @unexpected), '', "$backend->{name}: every call ended by its reply, its timeout or a clear error of the bridge");
}
cmp_ok($calls, '>', 300, "the backends made $calls calls");
is($wrong, 0, 'no call got a reply that was not its own');
is($late, 0, 'no call outlasted its deadline');
zv_stop_server($server{$_}) for @channels;
zv_no_crash($node);
done_testing();
