# Two clusters on one host call the same channel under load: calls are
# serialized across both, so no call takes a reply meant for the other
# cluster's. Each call checks that its reply echoes its own token; a wrong
# one fails the transaction.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my @nodes = (zv_node('first'), zv_node('second'));
my $channel = zv_channel('twoclusters');
my $server = zv_server($channel, '--reply', 'segment1');

my $script = PostgreSQL::Test::Utils::tempdir() . '/call.sql';
PostgreSQL::Test::Utils::append_to_file($script, <<"SQL");
\\set token random(1, 1000000000)
SELECT CASE WHEN kavrin_call('$channel', :client_id || ':' || :token, '', '', '', 0, 0) = :client_id || ':' || :token
            THEN 1 ELSE 1 / (0 * random())::int END;
SQL
my @runs;
for my $i (0, 1)
{
	my ($out, $err) = ('', '');
	my $clients = $i == 0 ? 8 : 4;
	push @runs, { out => \$out, err => \$err, handle => IPC::Run::start(
		[ 'pgbench', '-n', '-T', '5', '-c', $clients, '-j', $clients, '-f', $script,
		  '-d', $nodes[$i]->connstr('postgres') ], '<', \undef, '>', \$out, '2>', \$err) };
}
for my $i (0, 1)
{
	my $run = $runs[$i];
	$run->{handle}->finish;
	is($run->{handle}->result(0), 0, "cluster $i: pgbench ends well") or diag ${ $run->{err} };
	my ($done) = ${ $run->{out} } =~ /number of transactions actually processed: (\d+)/;
	cmp_ok($done // 0, '>', 100, "cluster $i: calls went through") or diag ${ $run->{out} };
	unlike(${ $run->{err} }, qr/division by zero/, "cluster $i: no call got another's reply");
	note "cluster $i: " . ($done // 0) . ' calls';
}
is($nodes[0]->safe_psql('postgres', "SELECT replies_owed FROM kavrin_channels() WHERE channel = '$channel'"),
	'0', 'nothing is owed at the end');
zv_stop_server($server);
for my $node (@nodes)
{
	zv_no_crash($node);
	$node->stop;
}
done_testing();
