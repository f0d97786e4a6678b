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
# before the end, $samples times 0.1 s apart each time.
my $seconds = $ENV{ZOROVUDI_LOAD_SECONDS} // 5;
my ($early, $late, $samples) = (1.5, 1, 5);
die "ZOROVUDI_LOAD_SECONDS must be at least 4" if $seconds < 4;
# Allowed growth of one backend's RssAnon between the two readings, in kB.
# Measured: at most about 125 kB in the extractor run (the heap settling, in
# both directions), 0 kB in the call runs. 512 kB is four times that, and at
# the rates seen here each backend does, between the readings of a 5-second
# run, some 120,000 extractions, 1,500 calls on a channel of its own or 230
# on the shared channel: a leak of 5 bytes per extraction, 350 bytes per call
# or 2.3 kB per call on one channel crosses it.
my $rss_growth_limit_kb = 512;
my @queue_options = ('--reply', 'segment1', '--max-messages', '4', '--request-size', '4096', '--reply-size', '4096');

my $node = zv_node('load', conf => "max_connections = 100\n");
my $root = tree_root();
$node->safe_psql('postgres', "\\set rows $rows\n" . slurp_file("$root/test/load/records.sql"));

# The pids of the pgbench backends: they stay the same for a whole run.
sub pgbench_pids
{
	return split /\n/,
	  $node->safe_psql('postgres',
		"SELECT pid FROM pg_stat_activity WHERE application_name = 'pgbench' AND backend_type = 'client backend'");
}

# RssAnon in kB of each pid given that is still alive: the least of $samples
# readings 0.1 s apart, so that what a query in flight holds for the moment
# does not count as growth.
sub backend_rss
{
	my %least;
	for (1 .. $samples)
	{
		for my $pid (@_)
		{
			open(my $status, '<', "/proc/$pid/status") or next;
			while (<$status>)
			{
				$least{$pid} = $1 if /^RssAnon:\s+(\d+)/ && (!defined $least{$pid} || $1 < $least{$pid});
			}
		}
		usleep(100_000);
	}
	return \%least;
}

sub sleep_until
{
	my ($moment) = @_;
	my $left = $moment - time;
	usleep($left * 1_000_000) if $left > 0;
}

# Runs pgbench with the script and its variables for $seconds, reads the
# backends' memory during it, and checks the run: no error, no mismatch
# recorded under the tag, flat memory.
sub load_run
{
	my ($name, $tag, @args) = @_;
	$node->safe_psql('postgres', "DELETE FROM load_mismatches WHERE what LIKE '$tag'");
	my $start = time;
	my $run = zv_pgbench($node, [ '-n', '-c', $clients, '-j', $threads, '-T', $seconds, @args ], background => 1);
	sleep_until($start + $early);
	my @pids = pgbench_pids();
	my $before = backend_rss(@pids);
	sleep_until($start + $seconds - $late);
	my $after = backend_rss(@pids);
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

	my @read = grep { exists $after->{$_} } keys %$before;
	my ($most, $who) = (undef, 0);
	for my $pid (@read)
	{
		my $growth = $after->{$pid} - $before->{$pid};
		($most, $who) = ($growth, $pid) if !defined $most || $growth > $most;
	}
	note sprintf('%s: memory of %d backends read twice, RssAnon %d..%d kB at first; most growth %d kB (pid %d)',
		$name, scalar @read, (sort { $a <=> $b } values %$before)[ 0, -1 ], $most // 0, $who);
	is(scalar @read, $clients, "$name: the memory of every client's backend was read twice");
	cmp_ok($most // 0, '<=', $rss_growth_limit_kb, "$name: no backend's private memory grew by more than the limit");
}

load_run('extractors', 'extract %', '-f', "$root/test/load/extract.pgbench", '-D', "rows=$rows");

my $channel = zv_channel('load');
my @servers = map { zv_server("${channel}_c$_", @queue_options) } 0 .. $clients - 1;
push @servers, zv_server("${channel}_all", @queue_options);
load_run('a channel a client', "${channel}_c%", '-f', "$root/test/load/call.pgbench", '-D', "channel=${channel}_c",
	'-D', 'per_client=1');
load_run('one channel', "${channel}_all", '-f', "$root/test/load/call.pgbench", '-D', "channel=${channel}_all",
	'-D', 'per_client=0');

zv_stop_server($_) for @servers;
$node->stop;
unlike(slurp_file($node->logfile), qr/terminated by signal/, 'no backend was terminated by a signal');
done_testing();
