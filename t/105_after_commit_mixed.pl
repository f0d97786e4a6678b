# An after-commit call and synchronous calls on one channel at once, under
# load, with give-ups on both sides (short timeouts leave replies owed):
# the worker takes the channel's locks and counts its owed replies as
# kavrin_call does, so no call, synchronous or not, takes another's reply.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;
use AfterCommit;

my $node = zv_node('after_commit_mixed');
my $channel = zv_channel('acmixed');
my $server = zv_server($channel, '--reply', 'segment1', '--delay-ms', '2');
my $seconds = $ENV{ZOROVUDI_LOAD_SECONDS} // 5;

# A synchronous call that records a wrong reply; a give-up (a timeout of a
# few milliseconds) is no failure.
$node->safe_psql('postgres', <<SQL);
CREATE TABLE wrong (sent text, got text);
CREATE FUNCTION sync_call(n integer, timeout_ms integer) RETURNS void LANGUAGE plpgsql AS \$\$
DECLARE got text;
BEGIN
    PERFORM set_config('zorovudi.call_timeout', timeout_ms::text, true);
    got := kavrin_call('$channel', 'sync ' || n, '', '', '', 0, 0);
    IF got <> 'sync ' || n THEN
        INSERT INTO wrong VALUES ('sync ' || n, got);
    END IF;
EXCEPTION WHEN SQLSTATE '57Z01' THEN
    NULL;
END \$\$;
SQL
my $script = "${PostgreSQL::Test::Utils::tmp_check}/mixed_$$.sql";
PostgreSQL::Test::Utils::append_to_file($script,
	"\\set n random(1, 1000000000)\n\\set t random(0, 6)\nSELECT sync_call(:n, :t);\n");
my $load = zv_pgbench($node, [ '-n', '-c', '4', '-j', '4', '-T', $seconds, '-f', $script ], background => 1);

# Meanwhile the requests after commit, some of them giving up too.
for my $batch (0 .. 19)
{
	$node->safe_psql('postgres',
		"SELECT kavrin_call_after_commit('$channel', 'after ' || i, '', '', '', 0, 0, key => i::text,
		        timeout => CASE WHEN i % 5 = 0 THEN interval '3 ms' END, attempts => CASE WHEN i % 5 = 0 THEN 3 ELSE 1 END)
		 FROM generate_series($batch * 100 + 1, $batch * 100 + 100) AS i");
}
my ($pgbench_out, $pgbench_err) = zv_finish($load);
is($load->{status}, 0, 'the synchronous calls ran') or diag($pgbench_err);
my ($transactions) = $pgbench_out =~ /number of transactions actually processed: (\d+)/;
note "synchronous calls: $transactions";
ac_wait($node, "SELECT count(*) = 2000 FROM kavrin_after_commit_calls WHERE state NOT IN ('queued', 'sending')",
	'every request after commit is settled');
is($node->safe_psql('postgres', 'SELECT count(*) FROM wrong'), '0', 'no synchronous call took another\'s reply');
is( $node->safe_psql('postgres',
		"SELECT count(*) FROM kavrin_after_commit_calls WHERE state = 'done' AND reply <> convert_to('after ' || key, 'SQL_ASCII')"),
	'0', 'no request after commit took another\'s reply');
my $states = $node->safe_psql('postgres',
	"SELECT string_agg(state || ':' || n, ',' ORDER BY state) FROM
	   (SELECT state, count(*) AS n FROM kavrin_after_commit_calls GROUP BY state) s");
note "requests after commit: $states";
like($states, qr/^done:\d+(,timed_out:\d+)?$/, 'the requests after commit are done, or timed out after their attempts');
is( $node->safe_psql('postgres',
		"SELECT count(*) FROM kavrin_after_commit_calls WHERE state = 'timed_out' AND (max_attempts <> 3 OR attempts <> 3)"),
	'0', 'only those with a short timeout timed out, after their three attempts');
# Once the server has answered everything owed, a call gets its own reply.
is($node->safe_psql('postgres', "SELECT kavrin_call('$channel', 'last', '', '', '', 0, 0)"), 'last',
	'a call after the load gets its own reply');
zv_no_crash($node);
$node->stop;
done_testing();
