# pg_dump -Fc and pg_restore of a database that uses the extension, into a new
# database: the objects of dump/objects.sql answer the queries of
# dump/queries.sql alike in both (writes through the views that
# kavrin_create_view made among them, and through a child view), and the
# expression index is used in the restored one. Once with text records in
# SQL_ASCII, once with bytea records in UTF8.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my $node = zv_node('dump', no_extension => 1);
my $channel = zv_channel('dump');
my $server = zv_server($channel, '--reply', 'segment1');
my $role = 'regress_zv_dump_app';
my $dir = "$FindBin::RealBin/dump";
my $dumps = PostgreSQL::Test::Utils::tempdir();
$node->safe_psql('postgres', "CREATE ROLE $role");

sub create_database
{
	my ($name, $encoding) = @_;
	$node->safe_psql('postgres', "CREATE DATABASE $name TEMPLATE template0 ENCODING '$encoding' LC_COLLATE 'C' LC_CTYPE 'C'");
}

# psql's whole output of a file, footers included; errors stop it.
sub psql_file
{
	my ($db, $file, @variables) = @_;
	my ($ok, $out, $err) = zv_command($node, 'psql', '-X', '-qA', '-v', 'ON_ERROR_STOP=1', '-d', $node->connstr($db),
		(map { ('-v', $_) } @variables), '-f', "$dir/$file");
	return $ok ? $out : "$out$err";
}

for my $setting ([ 'zv_dump_ascii', 'SQL_ASCII', 'true', 'text' ], [ 'zv_dump_utf8', 'UTF8', 'false', 'bytea' ])
{
	my ($db, $encoding, $text_records, $kind) = @$setting;
	my $restored = "${db}_restored";
	my $what = "$kind records in $encoding";
	create_database($db, $encoding);
	unlike(psql_file($db, 'objects.sql', "text_records=$text_records", "role=$role"),
		qr/ERROR/, "$what: the objects are made");

	my $answers = psql_file($db, 'queries.sql', "role=$role", "channel=$channel");
	like($answers, qr/^\(5000 rows\)$/m, "$what: the view answers for every record");
	like($answers, qr/^ORDER$/m, "$what: the granted role calls with text");
	like($answers, qr/^\\x4f5244fe4552$/m, "$what: the granted role calls with bytea");
	unlike($answers, qr/ERROR/, "$what: the queries raise no error");
	like($answers, qr/^1234\|Name 1234\|K1234-new\|\{K1234-new,P2\}\|2009-01-25\|42$/m,
		"$what: an UPDATE through the view writes the record");
	like($answers, qr/^t\|Second\|$/m, "$what: an INSERT through the view takes the serial key");
	like($answers, qr/^customer\|rec\|qtys\|numeric\[\]\|5\.1\.2\|decimal\(1\)\|t\|lines\|Qty\|R$/m,
		"$what: the dictionary holds its fields");
	like($answers, qr/^997\|NAME 997\|\d\d [a-z]{3} \d{4}\|\d\d:\d\d\|0\.\d$/m, "$what: a view reads converted parts");
	like($answers, qr/^123\|Order 123\^part0\]extra\^42\]7\^\]1\.50$/m,
		"$what: writes through the child view change the lines");

	my ($dumped, undef, $dump_err) =
	  zv_command($node, 'pg_dump', '-Fc', '-f', "$dumps/$db.dump", '-d', $node->connstr($db));
	ok($dumped, "$what: pg_dump -Fc") or diag($dump_err);
	create_database($restored, $encoding);
	my ($restored_ok, undef, $restore_err) =
	  zv_command($node, 'pg_restore', '--exit-on-error', '-d', $node->connstr($restored), "$dumps/$db.dump");
	ok($restored_ok, "$what: pg_restore into a new database");
	is($restore_err, '', "$what: pg_restore reports nothing");

	is(psql_file($restored, 'queries.sql', "role=$role", "channel=$channel"),
		$answers, "$what: the restored database answers alike");
	# The rules still name the key's index: it cannot be dropped from under them.
	my (undef, undef, $drop_err) = $node->psql($restored, 'ALTER TABLE customer DROP CONSTRAINT customer_pkey');
	like($drop_err, qr/cannot drop constraint customer_pkey on table customer because other objects depend on it/,
		"$what: the restored view's rules keep the key");
	$node->safe_psql($restored, 'ANALYZE');
	like($node->safe_psql($restored,
			"EXPLAIN (COSTS OFF) SELECT id FROM customer WHERE kavrin_extract_text(rec, 2, 1) = 'K1234'"),
		qr/Index Scan using customer_key/, "$what: the restored database uses the expression index");
}

zv_stop_server($server);
$node->stop;
done_testing();
