# Replies stay paired with their calls. A call that gives up after its
# request was sent leaves its reply owed: the next call on the channel
# discards it and gets its own, round after round, with one to three calls
# giving up in a row (ended by zorovudi.call_timeout, statement_timeout and a
# cancel from another session), and also when the server re-creates its
# queues in between. A message already in the response queue before a call
# is not its reply. Backends calling on one channel at once each get their
# own replies; and all of this holds without the preload.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my $node = zv_node('owed');
my $by_timeout = zv_channel('owed_timeout');
my $by_statement = zv_channel('owed_statement');
my $by_cancel = zv_channel('owed_cancel');
# Each server holds its replies while the calls give up, and lets them go
# for the call that is to get its own: the file that tells it so is written
# by the statements themselves (COPY TO), or by the test.
my @servers = map { zv_held_server($_, '--reply', 'segment1') } $by_timeout, $by_statement, $by_cancel;
my ($timeout_hold, $statement_hold) = map { $_->{hold} } @servers[ 0, 1 ];
sub let_go { return "COPY (SELECT $ZorovudiTest::zv_all) TO '$_[0]'"; }
sub hold_again { return "COPY (SELECT 0) TO '$_[0]'"; }

sub owed
{
	my ($channel) = @_;
	return $node->safe_psql('postgres',
		"SELECT coalesce(replies_owed::text, 'NULL') FROM kavrin_channels() WHERE channel = '$channel'");
}

is(owed($by_timeout), 'NULL', 'replies_owed is NULL before the channel\'s first call');

# The three ways of giving up run at once, each on a channel of its own.
my $rounds = 8;
my $give_ups = 0;
$give_ups += $_ % 3 + 1 for 1 .. $rounds;

# zorovudi.call_timeout, inside one statement: each give-up is counted with
# the wait it ended, which must come after the send (its reply's, or that
# for the replies of the calls that gave up before it).
my $timeouts = zv_background(
	$node, 'owed_timeout', "DO \$\$
DECLARE
    reply text;
    gave_up int := 0;
    after_send int := 0;
    wrong int := 0;
BEGIN
    FOR round IN 1..$rounds LOOP
        FOR k IN 1..(round % 3) + 1 LOOP
            BEGIN
                PERFORM set_config('zorovudi.call_timeout', '30', true);
                PERFORM kavrin_call('$by_timeout', 'gave up ' || round || '.' || k, '', '', '', 0, 0);
            EXCEPTION WHEN SQLSTATE '57Z01' THEN
                gave_up := gave_up + 1;
                IF SQLERRM LIKE '%waiting for its reply %' OR SQLERRM LIKE '%waiting for the replies owed %' THEN
                    after_send := after_send + 1;
                END IF;
            END;
        END LOOP;
        PERFORM set_config('zorovudi.call_timeout', '0', true);
        EXECUTE \$q\$@{[ let_go($timeout_hold) ]}\$q\$;
        reply := kavrin_call('$by_timeout', 'own ' || round, '', '', '', 0, 0);
        EXECUTE \$q\$@{[ hold_again($timeout_hold) ]}\$q\$;
        IF reply IS DISTINCT FROM 'own ' || round THEN
            wrong := wrong + 1;
            RAISE NOTICE 'round %: got %', round, reply;
        END IF;
    END LOOP;
    RAISE NOTICE '% gave up, % after the send, % wrong', gave_up, after_send, wrong;
END \$\$");

# statement_timeout, a statement a call.
my @statements;
for my $round (1 .. $rounds)
{
	push @statements, "SET statement_timeout = '30ms'",
	  "SELECT kavrin_call('$by_statement', 'gave up $round.$_', '', '', '', 0, 0)", 'RESET statement_timeout'
	  for 1 .. $round % 3 + 1;
	push @statements, let_go($statement_hold), "SELECT kavrin_call('$by_statement', 'own $round', '', '', '', 0, 0) = 'own $round'",
	  hold_again($statement_hold);
}
my $statements = zv_background($node, 'owed_statement', @statements);

# pg_cancel_backend from a second session, once the call shows its queue
# wait (its request is sent at once: the queue has room).
my ($cancelled, $own) = (0, 0);
my $cancel_rounds = 4;
for my $round (1 .. $cancel_rounds)
{
	for my $k (1 .. $round % 3 + 1)
	{
		my $victim =
		  zv_background($node, 'owed_victim', "SELECT kavrin_call('$by_cancel', 'cancelled $round.$k', '', '', '', 0, 0)");
		zv_waiting_pid($victim);
		my (undef, $out, $err) = zv_interrupt($victim, 'pg_cancel_backend');
		$cancelled++ if $err =~ /canceling statement due to user request/;
	}
	zv_release($servers[2], 'all');
	$own++
	  if $node->safe_psql('postgres', "SELECT kavrin_call('$by_cancel', 'own $round', '', '', '', 0, 0)") eq
	  "own $round";
	zv_release($servers[2], 0);
}
my $cancel_give_ups = 0;
$cancel_give_ups += $_ % 3 + 1 for 1 .. $cancel_rounds;
is($cancelled, $cancel_give_ups, 'each call that a second session cancelled was cancelled while it waited');
is($own, $cancel_rounds, "after calls cancelled once sent, the next call gets its own reply, $cancel_rounds rounds");
is(owed($by_cancel), '0', 'nothing is owed once the last call after the cancels is answered');

my (undef, $err) = zv_finish($timeouts);
like($err, qr/NOTICE:  $give_ups gave up, $give_ups after the send, 0 wrong/,
	"after calls that zorovudi.call_timeout ended once sent, the next call gets its own reply, $rounds rounds");
my ($out, $statement_err) = zv_finish($statements);
is(scalar(() = $out =~ /^t$/mg), $rounds,
	"after calls that statement_timeout cancelled once sent, the next call gets its own reply, $rounds rounds");
is(scalar(() = $statement_err =~ /canceling statement due to statement timeout/g),
	$give_ups, 'statement_timeout cancelled every call meant to give up');

# A message that is already in the response queue when a call begins is not
# its reply: it is discarded before the call sends.
my $stray_channel = zv_channel('stray');
my $stray_server = zv_server($stray_channel, '--reply', 'segment1');
zv_tool('post', "response$stray_channel", 'stray');
is($node->safe_psql('postgres', "SELECT kavrin_call('$stray_channel', 'mine', '', '', '', 0, 0)"),
	'mine', 'a stray message in the response queue before a call does not become its reply');
is( $node->safe_psql(
		'postgres', "SELECT response_messages || ' ' || replies_owed FROM kavrin_channels() WHERE channel = '$stray_channel'"),
	'0 0',
	'the stray is gone and nothing is owed');
zv_stop_server($stray_server);

# The server re-creates its queues between a call cancelled after its send
# and the next call: nothing is owed on the new queues, so the next call
# takes its own reply at once instead of waiting for one to discard.
my $recreated = zv_channel('recreated');
my $slow = zv_server($recreated, '--reply', 'segment1', '--delay-ms', '600000');
my $lost = zv_background($node, 'recreate_victim', "SELECT kavrin_call('$recreated', 'lost', '', '', '', 0, 0)");
zv_waiting_pid($lost);
zv_interrupt($lost, 'pg_cancel_backend');
is(owed($recreated), '1', 'a call cancelled once sent leaves one reply owed');
zv_stop_server($slow);
my $fresh = zv_server($recreated, '--reply', 'segment1');
my $took;
($took, $out, $err) = zv_timed_psql($node,
	"SET zorovudi.call_timeout = '5s';\nSELECT kavrin_call('$recreated', 'after', '', '', '', 0, 0);");
is($out, 'after', 'a server that re-created its queues answers the next call with its own reply');
cmp_ok($took, '<', 1.0, 'the next call on re-created queues waits for no reply owed on the old ones');
is(owed($recreated), '0', 'nothing is owed on the re-created queues');
zv_stop_server($fresh);

# Eight backends on one channel at once: each checks every reply against the
# token it sent.
my $tokens = zv_channel('tokens');
my $token_server = zv_server($tokens, '--reply', 'segment1', '--delay-ms', '2');
my $calls = 25;
my @clients = map {
	zv_background($node, "tokens_$_",
		"SELECT count(*) FILTER (WHERE kavrin_call('$tokens', t, '', '', '', $_, 0) <> t) || ' wrong of ' || count(*)
		 FROM (SELECT 'client $_ call ' || g AS t FROM generate_series(1, $calls) AS g) s")
} 1 .. 8;
my @results = map { (zv_finish($_))[0] } @clients;
is_deeply(\@results, [ ("0 wrong of $calls") x 8 ], 'eight backends calling on one channel at once each get their own replies');
zv_stop_server($token_server);

# Without the library in shared_preload_libraries the count is kept all the
# same, in the channel's file: a reply left by a call that gave up is
# discarded by the next call, whether it comes before that call or after.
my $plain = zv_node('plain', preload => 0);
my $plain_channel = zv_channel('plain');
my $plain_server = zv_held_server($plain_channel, '--reply', 'segment1');
is($plain->safe_psql('postgres', 'SHOW shared_preload_libraries'), '', 'the second cluster does not preload the library');
my $give_up = "SET statement_timeout = '50ms';\nSELECT kavrin_call('$plain_channel', 'left behind', '', '', '', 0, 0);";
zv_timed_psql($plain, $give_up);
my $next = zv_background($plain, 'plain_next', "SELECT kavrin_call('$plain_channel', 'next', '', '', '', 0, 0)");
zv_waiting_pid($next);
zv_release($plain_server, 'all');
is((zv_finish($next))[0], 'next',
	'without the preload, a reply owed to a call that gave up is discarded when it comes after the next call sent');
zv_release($plain_server, 0);
zv_timed_psql($plain, $give_up);
zv_release($plain_server, 'all');
$plain->poll_query_until('postgres',
	"SELECT response_messages = 1 FROM kavrin_channels() WHERE channel = '$plain_channel'")
  or die 'the reply left behind never came';
is($plain->safe_psql('postgres', "SELECT kavrin_call('$plain_channel', 'after it came', '', '', '', 0, 0)"),
	'after it came', 'without the preload, a reply owed to a call that gave up is discarded when it came before the next call');
is($plain->safe_psql('postgres', "SELECT replies_owed FROM kavrin_channels() WHERE channel = '$plain_channel'"),
	'0', 'without the preload, kavrin_channels shows the count, and nothing is owed at the end');
zv_stop_server($plain_server);

for my $cluster ($node, $plain)
{
	$cluster->stop;
	unlike(slurp_file($cluster->logfile), qr/terminated by signal/, 'no backend was terminated by a signal (' . $cluster->name . ')');
}
zv_stop_server($_) for @servers;
done_testing();
