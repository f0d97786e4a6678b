# Retention: 100,000 requests sent and finished, in five rounds, with a
# retention of a second. The worker deletes the finished rows in small
# batches and reports its writes to the statistics, so autovacuum sees the
# table's dead rows and vacuums it; the table then stays the size the first
# rounds made it, its space reused.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;
use AfterCommit;

my $node = zv_node(
	'after_commit_retention',
	conf => "zorovudi.after_commit_retention = '1s'\n"
	  . "autovacuum_naptime = '1s'\nautovacuum_vacuum_threshold = 500\nautovacuum_vacuum_scale_factor = 0\n"
	  . "autovacuum_vacuum_insert_threshold = -1\n");
my $channel = zv_channel('acretain');
my $server = zv_server($channel, '--reply', 'segment1');
my $table = 'kavrin_after_commit_calls';
my $rounds = 5;
my $per_round = 20_000;

# Vacuum would give the pages of a table it emptied back to the system: kept,
# the heap shows that its space is reused.
$node->safe_psql('postgres', "ALTER TABLE $table SET (vacuum_truncate = false)");

my @sizes;
for my $round (1 .. $rounds)
{
	my $vacuums = $node->safe_psql('postgres',
		"SELECT autovacuum_count FROM pg_stat_user_tables WHERE relname = '$table'");
	my $last = $node->safe_psql('postgres',
		"SELECT max(kavrin_call_after_commit('$channel', 'round $round', '', '', '', 0, 0))
		 FROM generate_series(1, $per_round)");
	ac_result($node, $last, '5min');
	# Deleted once finished for a second; the deletes reported (no live row
	# counted) and vacuumed by autovacuum after them (no dead row left).
	$node->poll_query_until('postgres', "SELECT count(*) = 0 FROM $table")
	  or die "round $round: the finished rows were not deleted";
	$node->poll_query_until('postgres',
		"SELECT autovacuum_count > $vacuums AND n_live_tup = 0 AND n_dead_tup = 0
		 FROM pg_stat_user_tables WHERE relname = '$table'")
	  or die "round $round: autovacuum did not vacuum the table";
	push @sizes, [ split /\|/, $node->safe_psql('postgres',
		"SELECT pg_relation_size('$table') || '|' || pg_indexes_size('$table')") ];
	note sprintf('round %d: heap %d kB, indexes %d kB', $round, $sizes[-1][0] / 1024, $sizes[-1][1] / 1024);
}
# The heap's space is taken again at once; a B-tree page vacuum deletes only
# once no snapshot can still need it, a vacuum or two later, so the indexes
# settle after a few rounds, under twice the first round's size (each round
# that reused nothing would add that size again).
my ($heap, $indexes) = @{ $sizes[0] };
cmp_ok($sizes[-1][0], '<=', $heap * 1.1, 'after 100,000 requests the heap is the size the first round made it');
cmp_ok($sizes[-1][1], '<=', $indexes * 2, 'its indexes have not grown by a round\'s size since');
cmp_ok($node->safe_psql('postgres', "SELECT autovacuum_count FROM pg_stat_user_tables WHERE relname = '$table'"),
	'>=', $rounds, 'autovacuum vacuumed the table after every round');

$node->stop;
done_testing();
