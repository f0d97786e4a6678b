# The client-program examples (Python on psycopg2 and psycopg 3, Node.js on
# node-postgres, Java on PgJDBC) run on the demo table in a SQL_ASCII database
# (text records) and a UTF8 one (bytea records): each prints what it should,
# leaves the table as it was, and, told to commit, has stored every record
# byte for byte as it meant to. Then every driver is probed in the settings
# that the table of docs/client-programs.md names, and each verdict (exact, a
# loud error, or a silent change of the bytes) is the table's. And psql with
# the client encoding of a UTF-8 terminal runs the demo's queries.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use IPC::Run ();
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my $root = tree_root();
my $node = zv_node('clients');
my $channel = zv_channel('clients');
my $record_channel = zv_channel('clients_record');
my $server = zv_server($channel, '--reply', 'segment1');
my $record_server = zv_server($record_channel, '--reply', 'echo');
my %db = (SQL_ASCII => 'zv_clients_ascii', UTF8 => 'zv_clients_utf8');
for my $encoding (sort keys %db)
{
	$node->safe_psql('postgres',
		"CREATE DATABASE $db{$encoding} TEMPLATE template0 ENCODING '$encoding' LC_COLLATE 'C' LC_CTYPE 'C'");
}

# The programs reach the cluster through the libpq environment.
$ENV{PGHOST} = $node->host;
$ENV{PGPORT} = $node->port;
$ENV{PGUSER} = 'postgres';
delete $ENV{PGCLIENTENCODING};
$ENV{NPM_CONFIG_CACHE} = "${PostgreSQL::Test::Utils::tmp_check}/npm-cache";

# Runs a command in the tree; gives its exit status and what it printed.
sub run_in_tree
{
	my ($command, %env) = @_;
	local @ENV{ keys %env } = values %env;
	my ($out, $err) = ('', '');
	IPC::Run::run($command, '<', \undef, '>', \$out, '2>', \$err, init => sub { chdir $root });
	return ($? >> 8, $out, $err);
}

my ($rc, $out, $err) = run_in_tree([ 'bash', 'scripts/example_packages.sh' ]);
is($rc, 0, 'node-postgres installs from the npm registry') or diag($err);

sub demo_data
{
	my ($rc, $out, $err) = run_in_tree([ 'bash', 'scripts/demo/demo_data.sh', $db{SQL_ASCII}, $db{UTF8} ]);
	die "demo_data.sh: $err" if $rc;
}

# Every record of the table, id and bytes in hex.
sub stored
{
	my ($encoding) = @_;
	my $bytes = $encoding eq 'UTF8' ? 'rec' : "convert_to(rec, 'SQL_ASCII')";
	return $node->safe_psql($db{$encoding},
		"SELECT id || ' ' || encode($bytes, 'hex') FROM customer ORDER BY id");
}

# Records written readably: ^ field mark, ] value mark, \ subvalue mark.
sub hex_of
{
	my ($readable) = @_;
	(my $bytes = $readable) =~ tr/^]\\/\xFE\xFD\xFC/;
	return unpack('H*', $bytes);
}

my $ada = 'Ada Lovelace^555-0101]%s^disk\2\19.90]tape\10\3.50^-55538^20813.75^5400^disk]tape]label^2]10]^1990]350]10';
my $alan = 'Alan Turing^%s^card\500\0.02^-20279^20810.1^95^card^500^2';
my $written = join("\n",
	'1 ' . hex_of(sprintf($ada, '555-0142')),
	'2 ' . hex_of(sprintf($alan, '555-0200]555-0201')),
	'3 ' . hex_of('Grace Hopper^^^-22302^^^^^'),
	'4 ' . hex_of('Edsger Dijkstra^555-0300]555-0301^^-13748'));

my $printed = <<'OUT';
row 1 | Ada Lovelace | 555-0101 | 1815-12-10 | [555-0101, 555-0102] | 2
row 2 | Alan Turing | 555-0199 | 1912-06-23 | [555-0199] | 500
row 3 | Grace Hopper | NULL | 1906-12-09 | [] | NULL
phone 1: 555-0101
phone 2: 555-0102
after update 1: phones 555-0101]555-0142
after update 2: phones 555-0200]555-0201
inserted: Edsger Dijkstra, 2 phones, born 1930-05-11, record Edsger Dijkstra^555-0300]555-0301^^-13748
call: PING]1
OUT

my $java_classpath = '/usr/share/java/postgresql.jar:/usr/share/java/junixsocket-common.jar';
my @examples = (
	[ 'psycopg2', [ '/usr/bin/python3', 'examples/python/records.py' ] ],
	[ 'psycopg 3', [ '/usr/bin/python3', 'examples/python/records_psycopg.py' ] ],
	[ 'node-postgres', [ 'node', 'examples/node/records.js' ] ],
	[ 'PgJDBC', [ 'java', '-cp', $java_classpath, 'examples/java/Records.java' ] ]);

for my $encoding ('SQL_ASCII', 'UTF8')
{
	my $kind = $encoding eq 'UTF8' ? 'bytea' : 'text';
	for my $example (@examples)
	{
		my ($driver, $command) = @$example;
		demo_data();
		my $before = stored($encoding);
		my ($rc, $out, $err) = run_in_tree([ @$command, $db{$encoding}, $channel ]);
		is($out, "database $db{$encoding}: $encoding, records as $kind\n$printed",
			"$driver: the example prints what it should in $encoding")
		  or diag($err);
		is(stored($encoding), $before, "$driver: the example rolls back in $encoding");

		($rc, $out, $err) =
		  run_in_tree([ @$command, $db{$encoding}, $channel ], ZOROVUDI_EXAMPLE_COMMIT => '1');
		is($rc, 0, "$driver: the example commits in $encoding") or diag($err);
		is(stored($encoding), $written, "$driver: every record is stored byte for byte in $encoding");
		my $bytes = $encoding eq 'UTF8' ? 'rec' : "convert_to(rec, 'SQL_ASCII')";
		is( $node->safe_psql(
				$db{$encoding}, "SELECT count(*) FROM customer, LATERAL (SELECT $bytes AS b) AS x
				 WHERE position('\\xefbfbd'::bytea IN b) > 0 OR position('\\xc3bc'::bytea IN b) > 0
				    OR position('\\xc3bd'::bytea IN b) > 0 OR position('\\xc3be'::bytea IN b) > 0"),
			'0', "$driver: no replacement character and no UTF-8-encoded mark in $encoding");
	}
}

# What each driver does, setting by setting: the table of
# docs/client-programs.md. An error is loud; "silent" names what the bytes
# became without one.
my %verdicts;
$verdicts{SQL_ASCII} = <<'SQL_ASCII';
psycopg2	default	read text	error
psycopg2	default	read bytea	exact
psycopg2	default	read kavrin_show	exact
psycopg2	default	write part str	error
psycopg2	default	write part bytes	exact
psycopg2	default	write record str	error
psycopg2	default	write record bytes	silent hex text
psycopg2	default	write kavrin_record_text(bytes)	exact
psycopg2	default	write kavrin_parse_text(str)	exact
psycopg2	default	kavrin_show round trip	exact
psycopg2	set_client_encoding LATIN1	read text	exact
psycopg2	set_client_encoding LATIN1	read bytea	exact
psycopg2	set_client_encoding LATIN1	read kavrin_show	exact
psycopg2	set_client_encoding LATIN1	write part str	exact
psycopg2	set_client_encoding LATIN1	write part bytes	exact
psycopg2	set_client_encoding LATIN1	write record str	exact
psycopg2	set_client_encoding LATIN1	write record bytes	silent hex text
psycopg2	set_client_encoding LATIN1	write kavrin_record_text(bytes)	exact
psycopg2	set_client_encoding LATIN1	write kavrin_parse_text(str)	exact
psycopg2	set_client_encoding LATIN1	kavrin_show round trip	exact
psycopg 3	default	read text	exact
psycopg 3	default	read bytea	exact
psycopg 3	default	read kavrin_show	exact
psycopg 3	default	write part str	silent UTF-8 marks
psycopg 3	default	write part bytes	exact
psycopg 3	default	write record str	silent UTF-8 marks
psycopg 3	default	write record bytes	silent hex text
psycopg 3	default	write kavrin_record_text(bytes)	exact
psycopg 3	default	write kavrin_parse_text(str)	exact
psycopg 3	default	kavrin_show round trip	exact
psycopg 3	client_encoding=LATIN1	read text	exact
psycopg 3	client_encoding=LATIN1	read bytea	exact
psycopg 3	client_encoding=LATIN1	read kavrin_show	exact
psycopg 3	client_encoding=LATIN1	write part str	exact
psycopg 3	client_encoding=LATIN1	write part bytes	exact
psycopg 3	client_encoding=LATIN1	write record str	exact
psycopg 3	client_encoding=LATIN1	write record bytes	silent hex text
psycopg 3	client_encoding=LATIN1	write kavrin_record_text(bytes)	exact
psycopg 3	client_encoding=LATIN1	write kavrin_parse_text(str)	exact
psycopg 3	client_encoding=LATIN1	kavrin_show round trip	exact
psycopg 3	SET client_encoding, rolled back	write part str	silent UTF-8 marks
node-postgres	default	read text	error
node-postgres	default	read bytea	exact
node-postgres	default	read kavrin_show	exact
node-postgres	default	write part str	silent UTF-8 marks
node-postgres	default	write part Buffer	error
node-postgres	default	write part Buffer as $1::bytea	exact
node-postgres	default	write record str	silent UTF-8 marks
node-postgres	default	write record Buffer	error
node-postgres	default	write kavrin_record_text(Buffer)	exact
node-postgres	default	write kavrin_parse_text(str)	exact
node-postgres	default	kavrin_show round trip	exact
node-postgres	SET client_encoding 'LATIN1'	read text	silent U+FFFD
node-postgres	SET client_encoding 'LATIN1'	read bytea	exact
node-postgres	SET client_encoding 'LATIN1'	read kavrin_show	exact
node-postgres	SET client_encoding 'LATIN1'	write part str	silent UTF-8 marks
node-postgres	SET client_encoding 'LATIN1'	write part Buffer	exact
node-postgres	SET client_encoding 'LATIN1'	write part Buffer as $1::bytea	exact
node-postgres	SET client_encoding 'LATIN1'	write record str	silent UTF-8 marks
node-postgres	SET client_encoding 'LATIN1'	write record Buffer	exact
node-postgres	SET client_encoding 'LATIN1'	write kavrin_record_text(Buffer)	exact
node-postgres	SET client_encoding 'LATIN1'	write kavrin_parse_text(str)	exact
node-postgres	SET client_encoding 'LATIN1'	kavrin_show round trip	exact
node-postgres	binary: true	read text	error
node-postgres	binary: true	read bytea	exact
node-postgres	binary: true	read kavrin_show	exact
node-postgres	binary: true	write part str	silent UTF-8 marks
node-postgres	binary: true	write part Buffer	error
node-postgres	binary: true	write part Buffer as $1::bytea	exact
node-postgres	binary: true	write record str	silent UTF-8 marks
node-postgres	binary: true	write record Buffer	error
node-postgres	binary: true	write kavrin_record_text(Buffer)	exact
node-postgres	binary: true	write kavrin_parse_text(str)	exact
node-postgres	binary: true	kavrin_show round trip	exact
node-postgres	client_encoding: 'LATIN1'	SHOW client_encoding	UTF8
node-postgres	options: '-c client_encoding=LATIN1'	SHOW client_encoding	UTF8
PgJDBC	default	read text	error
PgJDBC	default	read bytea (getBytes)	exact
PgJDBC	default	read kavrin_show	exact
PgJDBC	default	write part setString	silent UTF-8 marks
PgJDBC	default	write part setBytes	exact
PgJDBC	default	write record setString	silent UTF-8 marks
PgJDBC	default	write record setBytes	silent hex text
PgJDBC	default	write kavrin_record_text(setBytes)	exact
PgJDBC	default	write kavrin_parse_text(setString)	exact
PgJDBC	default	kavrin_show round trip	exact
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	read text	exact
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	read bytea (getBytes)	exact
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	read kavrin_show	exact
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	write part setString	silent UTF-8 marks
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	write part setBytes	exact
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	write record setString	silent UTF-8 marks
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	write record setBytes	silent hex text
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	write kavrin_record_text(setBytes)	exact
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	write kavrin_parse_text(setString)	exact
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	kavrin_show round trip	exact
PgJDBC	SET client_encoding 'LATIN1'	the SET	error
SQL_ASCII
$verdicts{UTF8} = <<'UTF8';
psycopg2	default	read bytea	exact
psycopg2	default	read kavrin_show	exact
psycopg2	default	write part str	silent UTF-8 marks
psycopg2	default	write part bytes	exact
psycopg2	default	write record str	silent UTF-8 marks
psycopg2	default	write record bytes	exact
psycopg2	default	write kavrin_parse(str)	exact
psycopg2	default	kavrin_show round trip	exact
psycopg2	set_client_encoding LATIN1	read bytea	exact
psycopg2	set_client_encoding LATIN1	read kavrin_show	exact
psycopg2	set_client_encoding LATIN1	write part str	silent UTF-8 marks
psycopg2	set_client_encoding LATIN1	write part bytes	exact
psycopg2	set_client_encoding LATIN1	write record str	silent UTF-8 marks
psycopg2	set_client_encoding LATIN1	write record bytes	exact
psycopg2	set_client_encoding LATIN1	write kavrin_parse(str)	exact
psycopg2	set_client_encoding LATIN1	kavrin_show round trip	error
psycopg 3	default	read bytea	exact
psycopg 3	default	read kavrin_show	exact
psycopg 3	default	write part str	silent UTF-8 marks
psycopg 3	default	write part bytes	exact
psycopg 3	default	write record str	silent UTF-8 marks
psycopg 3	default	write record bytes	exact
psycopg 3	default	write kavrin_parse(str)	exact
psycopg 3	default	kavrin_show round trip	exact
psycopg 3	client_encoding=LATIN1	read bytea	exact
psycopg 3	client_encoding=LATIN1	read kavrin_show	exact
psycopg 3	client_encoding=LATIN1	write part str	silent UTF-8 marks
psycopg 3	client_encoding=LATIN1	write part bytes	exact
psycopg 3	client_encoding=LATIN1	write record str	silent UTF-8 marks
psycopg 3	client_encoding=LATIN1	write record bytes	exact
psycopg 3	client_encoding=LATIN1	write kavrin_parse(str)	exact
psycopg 3	client_encoding=LATIN1	kavrin_show round trip	error
node-postgres	default	read bytea	exact
node-postgres	default	read kavrin_show	exact
node-postgres	default	write part str	silent UTF-8 marks
node-postgres	default	write part Buffer	exact
node-postgres	default	write part Buffer as $1::bytea	exact
node-postgres	default	write record str	silent UTF-8 marks
node-postgres	default	write record Buffer	exact
node-postgres	default	write kavrin_parse(str)	exact
node-postgres	default	kavrin_show round trip	exact
node-postgres	SET client_encoding 'LATIN1'	read bytea	exact
node-postgres	SET client_encoding 'LATIN1'	read kavrin_show	exact
node-postgres	SET client_encoding 'LATIN1'	write part str	silent UTF-8 marks twice
node-postgres	SET client_encoding 'LATIN1'	write part Buffer	exact
node-postgres	SET client_encoding 'LATIN1'	write part Buffer as $1::bytea	exact
node-postgres	SET client_encoding 'LATIN1'	write record str	silent UTF-8 marks twice
node-postgres	SET client_encoding 'LATIN1'	write record Buffer	exact
node-postgres	SET client_encoding 'LATIN1'	write kavrin_parse(str)	exact
node-postgres	SET client_encoding 'LATIN1'	kavrin_show round trip	error
node-postgres	binary: true	read bytea	exact
node-postgres	binary: true	read kavrin_show	exact
node-postgres	binary: true	write part str	silent UTF-8 marks
node-postgres	binary: true	write part Buffer	exact
node-postgres	binary: true	write part Buffer as $1::bytea	exact
node-postgres	binary: true	write record str	silent UTF-8 marks
node-postgres	binary: true	write record Buffer	exact
node-postgres	binary: true	write kavrin_parse(str)	exact
node-postgres	binary: true	kavrin_show round trip	exact
node-postgres	client_encoding: 'LATIN1'	SHOW client_encoding	UTF8
node-postgres	options: '-c client_encoding=LATIN1'	SHOW client_encoding	UTF8
PgJDBC	default	read bytea (getBytes)	exact
PgJDBC	default	read kavrin_show	exact
PgJDBC	default	write part setString	error
PgJDBC	default	write part setBytes	exact
PgJDBC	default	write record setString	error
PgJDBC	default	write record setBytes	exact
PgJDBC	default	write kavrin_parse(setString)	exact
PgJDBC	default	kavrin_show round trip	exact
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	read bytea (getBytes)	exact
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	read kavrin_show	exact
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	write part setString	error
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	write part setBytes	exact
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	write record setString	error
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	write record setBytes	exact
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	write kavrin_parse(setString)	exact
PgJDBC	allowEncodingChanges, SET client_encoding 'LATIN1'	kavrin_show round trip	error
PgJDBC	SET client_encoding 'LATIN1'	the SET	error
UTF8

my @probes = (
	[ '/usr/bin/python3', 't/clients/probe.py' ],
	[ 'node', 't/clients/probe.js' ],
	[ 'java', '-cp', $java_classpath, 't/clients/Probe.java' ]);
for my $encoding ('SQL_ASCII', 'UTF8')
{
	demo_data();
	my $all = '';
	for my $probe (@probes)
	{
		my ($rc, $out, $err) = run_in_tree([ @$probe, $db{$encoding} ]);
		is($rc, 0, "$probe->[-1] runs in $encoding") or diag($err);
		$all .= $out;
	}
	# An error's text is the driver's or the server's; its place in the table is what counts.
	$all =~ s/^([^\t]*\t[^\t]*\t[^\t]*\terror).*$/$1/mg;
	my %got = map { my @f = split /\t/; ("$f[0] | $f[1] | $f[2]" => $f[3]) } split /\n/, $all;
	my %want = map { my @f = split /\t/; ("$f[0] | $f[1] | $f[2]" => $f[3]) } split /\n/, $verdicts{$encoding};
	for my $key (sort keys %want)
	{
		is($got{$key}, $want{$key}, "$encoding: $key");
	}
	is(scalar(keys %got), scalar(keys %want), "$encoding: no probe beyond the table");
}

# psql on a UTF-8 terminal sets the client encoding UTF8: a SQL_ASCII
# database then refuses to send text holding a mark, and kavrin_show is the
# way to look at records. The demo's queries all run so.
demo_data();
{
	local $ENV{PGCLIENTENCODING} = 'UTF8';
	my ($rc, $out, $err) = run_in_tree([ 'psql', '-X', '-d', $db{SQL_ASCII}, '-c', 'SELECT rec FROM customer' ]);
	like($err, qr/invalid byte sequence for encoding "UTF8": 0xfe/,
		'psql with client encoding UTF8: a record with marks fails loudly');
	($rc, $out, $err) =
	  run_in_tree([ 'psql', '-X', '-At', '-d', $db{SQL_ASCII}, '-c', 'SELECT kavrin_show(rec) FROM customer WHERE id = 2' ]);
	is($out, "Alan Turing^555-0199^card\\500\\0.02^-20279^20810.1^95^card^500^2\n",
		'psql with client encoding UTF8: kavrin_show shows it');
	($rc, $out, $err) = run_in_tree(
		[ 'psql', '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-v', "channel=$channel",
		  '-v', "record_channel=$record_channel", '-d', $db{SQL_ASCII},
		  '-f', 'scripts/demo/demo.sql', '-f', 'scripts/demo/demo_call.sql' ]);
	is($rc, 0, 'psql with client encoding UTF8 runs every query of the demo') or diag($err);
}

zv_stop_server($server);
zv_stop_server($record_server);
$node->stop;
done_testing();
