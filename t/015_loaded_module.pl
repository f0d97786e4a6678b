# From 18 the server names each loaded module: the library gives its name and
# the extension's version, which the Makefile passes to its magic block.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my $node = zv_node('module');
if ($node->safe_psql('postgres', 'SHOW server_version_num') < 180000)
{
	$node->stop;
	plan skip_all => 'pg_get_loaded_modules() came with PostgreSQL 18';
}
my ($current) = slurp_file(tree_root() . '/zorovudi.control') =~ /^default_version\s*=\s*'([^']*)'/m;
is($node->safe_psql('postgres', "SELECT module_name, version, file_name FROM pg_get_loaded_modules()
                                  WHERE file_name = 'zorovudi.so'"),
	"zorovudi|$current|zorovudi.so", 'the preloaded library is named with the extension\'s version');
$node->stop;
done_testing();
