# pgbench with 32 clients for a few seconds: the extractors over a table,
# kavrin_call with one channel per client, and kavrin_call with every client
# on one channel. Each run must end with no error, no wrong part or reply
# (each call carries a token its reply must echo), and backends whose
# private resident memory stays flat.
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
my $rows = 4000;
# Seconds each run lasts; memory is read $early seconds in and $late seconds
# before the end (each reading takes half a second).
my $seconds = $ENV{ZOROVUDI_LOAD_SECONDS} // 5;
my ($early, $late) = (1.5, 1);
die "ZOROVUDI_LOAD_SECONDS must be at least 4" if $seconds < 4;
# Between the readings of a 5-second run each backend does some 120,000
# extractions, 1,500 calls on a channel of its own or 230 on the shared
# channel: a leak of 5 bytes per extraction, 350 bytes per call or 2.3 kB per
# call on one channel crosses the limit of zv_memory_flat.
my @queue_options = ('--reply', 'segment1', '--max-messages', '4', '--request-size', '4096', '--reply-size', '4096');

my $node = zv_node('load', conf => "max_connections = 100\n");
my $root = tree_root();
$node->safe_psql('postgres', "\\set rows $rows\n" . slurp_file("$root/t/load/records.sql"));

# Runs pgbench with the script and its variables for $seconds, reads the
# backends' memory during it, and checks the run: no error, no mismatch
# recorded under the tag, flat memory.
sub load_run
{
	my ($name, $tag, @args) = @_;
	$node->safe_psql('postgres', "DELETE FROM load_mismatches WHERE what LIKE '$tag'");
	my $start = time;
	my $run = zv_pgbench($node, [ '-n', '-c', $clients, '-j', $threads, '-T', $seconds, @args ], background => 1);
	zv_sleep_until($start + $early);
	my @pids = zv_pgbench_pids($node);
	my $before = zv_private_memory(@pids);
	zv_sleep_until($start + $seconds - $late);
	my $after = zv_private_memory(@pids);
	my ($out, $err) = zv_finish($run);

	my ($processed) = $out =~ /^number of transactions actually processed: (\d+)/m;
	my ($tps) = $out =~ /^tps = ([\d.]+)/m;
	my ($failed) = $out =~ /^number of failed transactions: (\d+)/m;
	my $aborted = () = $err =~ /client \d+ (?:script \d+ )?aborted/g;
	note sprintf('%s: %d clients, %d s: %s transactions, %s tps, %s failed, %d aborted clients', $name, $clients,
		$seconds, $processed // '?', $tps // '?', $failed // '?', $aborted);
	is($run->{status}, 0, "$name: pgbench ends without error") or diag($err);
	cmp_ok($processed // 0, '>', 0, "$name: transactions were processed");
	is($failed // -1, 0, "$name: no transaction failed");
	is($aborted, 0, "$name: no client aborted");
	is($node->safe_psql('postgres', "SELECT count(*) FROM load_mismatches WHERE what LIKE '$tag'"),
		'0', "$name: no wrong part or reply");

	zv_memory_flat($name, $clients, $before, $after);
}

load_run('extractors', 'extract %', '-f', "$root/t/load/extract.pgbench", '-D', "rows=$rows");

my $channel = zv_channel('load');
my @servers = map { zv_server("${channel}_c$_", @queue_options) } 0 .. $clients - 1;
push @servers, zv_server("${channel}_all", @queue_options);
load_run('a channel a client', "${channel}_c%", '-f', "$root/t/load/call.pgbench", '-D', "channel=${channel}_c",
	'-D', 'per_client=1');
load_run('one channel', "${channel}_all", '-f', "$root/t/load/call.pgbench", '-D', "channel=${channel}_all",
	'-D', 'per_client=0');

zv_stop_server($_) for @servers;
$node->stop;
unlike(slurp_file($node->logfile), qr/terminated by signal/, 'no backend was terminated by a signal');
done_testing();
