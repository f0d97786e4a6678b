# A cluster with the library preloaded answers a call through the reference
# server: the frame every process test stands on.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my $node = zv_node('smoke');
my $channel = zv_channel('smoke');
my $server = zv_server($channel, '--reply', 'segment1');
is($node->safe_psql('postgres', "SELECT kavrin_call('$channel', 'hello', '', '', '', 0, 0)"),
	'hello', 'a call returns the server\'s reply');
zv_stop_server($server);
$node->stop;
done_testing();
