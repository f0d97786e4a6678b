# Calls after commit on a hot standby: the standby, which has every request
# the primary queued and marked, runs no worker and sends nothing (and
# queues nothing: it is read-only); once promoted it sends what is queued,
# and what the old primary had in flight is unknown, never sent twice.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep);
use ZorovudiTest;
use AfterCommit;

my $primary = PostgreSQL::Test::Cluster->new('after_commit_primary');
$primary->init(allows_streaming => 1, extra => [ '--no-locale', '-E', 'SQL_ASCII' ]);
$primary->append_conf('postgresql.conf', "shared_preload_libraries = 'zorovudi'\nfsync = off\n");
$primary->start;
$primary->safe_psql('postgres', 'CREATE EXTENSION zorovudi');
$primary->backup('backup');
my $standby = PostgreSQL::Test::Cluster->new('after_commit_standby');
$standby->init_from_backup($primary, 'backup', has_streaming => 1);
$standby->start;

my $channel = zv_channel('acstandby');
my $recorder = ac_recorder($channel, hold => 'standby 1');
$primary->safe_psql('postgres',
	"SELECT kavrin_call_after_commit('$channel', 'standby ' || i, '', '', '', 0, 0, key => 'standby ' || i)
	 FROM generate_series(1, 20) AS i");
for (1 .. 6000)
{
	last if ac_delivered($recorder)->{'standby 1'};
	usleep(10_000);
}
is_deeply(ac_delivered($recorder), { 'standby 1' => 1 }, 'the primary sent the first request; its reply is held');
$primary->wait_for_catchup($standby);
is($standby->safe_psql('postgres', "SELECT state FROM kavrin_after_commit_calls WHERE channel = '$channel' ORDER BY id LIMIT 1"),
	'sending', 'the standby has the request marked sending');
is($standby->safe_psql('postgres', "SELECT count(*) FROM pg_stat_activity WHERE backend_type LIKE 'zorovudi%'"),
	'0', 'the standby runs neither launcher nor worker');
like(zv_error($standby, 'postgres', "SELECT kavrin_call_after_commit('$channel', 'x', '', '', '', 0, 0)"),
	qr/ERROR:  cannot execute INSERT in a read-only transaction/, 'nothing is queued on the standby');

$primary->stop('immediate');
is_deeply(ac_delivered($recorder), { 'standby 1' => 1 }, 'with its primary gone, the standby has sent nothing');
$standby->promote;
ac_release($recorder);
ac_wait($standby,
	"SELECT count(*) = 20 FROM kavrin_after_commit_calls WHERE channel = '$channel' AND state NOT IN ('queued', 'sending')",
	'the promoted standby settles every request');
is( $standby->safe_psql('postgres',
		"SELECT key || ' ' || state FROM kavrin_after_commit_calls WHERE state <> 'done'"),
	'standby 1 unknown', 'the request the old primary had in flight is unknown');
is($standby->safe_psql('postgres',
		"SELECT count(*) FROM kavrin_after_commit_calls WHERE channel = '$channel' AND state = 'done'"),
	'19', 'the promoted standby sent the others');
my $delivered = ac_delivered($recorder);
is(scalar(keys %$delivered), 20, 'every request was delivered');
is(join(',', grep { $delivered->{$_} != 1 } sort keys %$delivered), '', 'none twice');

$standby->stop;
done_testing();
