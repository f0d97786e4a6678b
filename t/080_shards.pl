# A table of records sharded over two servers: a coordinator whose
# partitioned table has postgres_fdw foreign tables as partitions, and two
# shards that hold the records and their indexes. The extension's immutable
# functions run on the shards through their indexes, the results equal those
# of the same rows in one server, an edit runs as one remote UPDATE, writes
# through views that take them ship to the shards' views, and a shard that
# cannot take the shipped SQL is named by kavrin_check_server.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my $coord = zv_node('coordinator');
plan skip_all => 'postgres_fdw is not installed on this server'
  unless $coord->safe_psql('postgres', "SELECT count(*) FROM pg_available_extensions WHERE name = 'postgres_fdw'");

# Shards take no kavrin_call, so they run without the preload.
my @shards = map { zv_node("shard$_", preload => 0) } 1 .. 2;
my $version = $coord->safe_psql('postgres', "SELECT extversion FROM pg_extension WHERE extname = 'zorovudi'");

# Field 1 the key, 2 a name, 3 a day number, 4 lines of item, quantity and
# price subvalues, 5 one to four phone numbers, each held by a few records.
my $records = <<'SQL';
SELECT i, concat_ws(E'\xFE', 'K' || i, 'Name ' || i % 37, 9000 + i % 400,
    (SELECT string_agg('item' || (i + k) % 5 || E'\xFC' || k || E'\xFC' || i % 9 || '.50', E'\xFD')
     FROM generate_series(1, 1 + i % 3) AS k),
    (SELECT string_agg('555-' || lpad(((i * 7 + k * 13) % 1500)::text, 4, '0'), E'\xFD')
     FROM generate_series(1, 1 + i % 4) AS k))
FROM generate_series(1, 2000) AS i
SQL
my $indexes = <<'SQL';
CREATE INDEX %1$s_key ON %1$s (kavrin_extract_text(rec, 1));
CREATE INDEX %1$s_born ON %1$s (kavrin_extract_date(rec, 3));
CREATE INDEX %1$s_phones ON %1$s USING gin (kavrin_split(rec, 5));
SQL

for my $shard (@shards)
{
	$shard->safe_psql('postgres',
		"CREATE TABLE customer (id integer PRIMARY KEY, rec text NOT NULL);\n" . sprintf($indexes, 'customer'));
}

# A foreign server on a shard's database; the options of the recipe unless others are given.
sub add_server
{
	my ($node, $db, $name, $shard, $shard_db, $options) = @_;
	$options //= "extensions 'zorovudi', async_capable 'true', batch_size '100'";
	$node->safe_psql($db, sprintf(
		"CREATE SERVER %s FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host '%s', port '%s', dbname '%s', %s);\n"
		  . "CREATE USER MAPPING FOR CURRENT_USER SERVER %s;",
		$name, $shard->host, $shard->port, $shard_db, $options, $name));
}

# The single server: the same records in a local table of the coordinator.
$coord->safe_psql('postgres', <<SQL);
CREATE EXTENSION postgres_fdw;
CREATE TABLE customer_local (id integer PRIMARY KEY, rec text NOT NULL);
INSERT INTO customer_local $records;
${\ sprintf($indexes, 'customer_local')}
CREATE TABLE customer (id integer NOT NULL, rec text NOT NULL) PARTITION BY RANGE (id);
SQL
add_server($coord, 'postgres', "shard$_", $shards[ $_ - 1 ], 'postgres') for 1 .. 2;
$coord->safe_psql('postgres', <<'SQL');
CREATE FOREIGN TABLE customer_1 PARTITION OF customer FOR VALUES FROM (1) TO (1001)
    SERVER shard1 OPTIONS (table_name 'customer');
CREATE FOREIGN TABLE customer_2 PARTITION OF customer FOR VALUES FROM (1001) TO (2001)
    SERVER shard2 OPTIONS (table_name 'customer');
INSERT INTO customer SELECT * FROM customer_local;
ANALYZE customer_local;
SQL
$_->safe_psql('postgres', 'ANALYZE customer') for @shards;
$coord->safe_psql('postgres', 'ANALYZE customer');
is($shards[1]->safe_psql('postgres', 'SELECT count(*), min(id), max(id) FROM customer'),
	'1000|1001|2000', 'the records are routed to their shards');

for my $server ('shard1', 'shard2')
{
	is($coord->safe_psql('postgres', "SELECT kavrin_check_server('$server')"),
		"zorovudi $version in schema public, database encoding SQL_ASCII",
		"kavrin_check_server passes $server");
}

# The Remote SQL lines of a plan on the coordinator.
sub remote_sql
{
	my ($node, $db, $query, $settings) = @_;
	my $plan = $node->safe_psql($db, ($settings // '') . "EXPLAIN (VERBOSE, COSTS OFF) $query");
	return ($plan, [ $plan =~ /Remote SQL: (.*)$/mg ]);
}

# Each form that ships, planned with the settings given: the remote SQL holds
# the function, and each shard answers that SQL from the index named (undef:
# none is expected). The shards are small enough for a scan to cost less, so
# scans are put off there: what is tested is that the shipped expression is
# the one the index is built on.
my $phone = $coord->safe_psql('postgres', 'SELECT kavrin_extract_text(rec, 5, 1) FROM customer_local WHERE id = 1234');
my ($from, $to) = split /\|/,
  $coord->safe_psql('postgres', "SELECT kavrin_extract_date('9100', 1), kavrin_extract_date('9102', 1)");
my @shipped = (
	[ 'an extracted field compared', "SELECT id FROM customer WHERE kavrin_extract_text(rec, 1) = 'K1234'",
	  qr/public\.kavrin_extract_text\(rec, 1, 0, 0\) = 'K1234'/, 'customer_key' ],
	[ 'an extracted date in a range',
	  "SELECT id FROM customer WHERE kavrin_extract_date(rec, 3) BETWEEN '$from' AND '$to'",
	  qr/public\.kavrin_extract_date\(rec, 3, 0, 0\) >= '$from'/, 'customer_born' ],
	[ 'kavrin_split @>', "SELECT id FROM customer WHERE kavrin_split(rec, 5) @> ARRAY['$phone']",
	  qr/public\.kavrin_split\(rec, 5, 0\) @> '\{$phone\}'::text\[\]/, 'customer_phones' ],
	[ 'kavrin_has', "SELECT id FROM customer WHERE kavrin_has(rec, 5, '$phone')",
	  qr/public\.kavrin_has\(rec, 5, '$phone'::text\)/, 'customer_phones' ],
	[ 'kavrin_split &&', "SELECT id FROM customer WHERE kavrin_split(rec, 5) && ARRAY['$phone', '555-0001']",
	  qr/public\.kavrin_split\(rec, 5, 0\) && '\{$phone,555-0001\}'::text\[\]/,
	  'customer_phones' ],
	[ 'an aggregate of one partition', 'SELECT sum(kavrin_count(rec, 5)) FROM customer_1',
	  qr/^SELECT sum\(public\.kavrin_count\(rec, 5, 0\)\) FROM public\.customer$/, undef ],
	[ 'a grouped aggregate of one partition',
	  'SELECT kavrin_extract_text(rec, 4, 1, 1), count(*) FROM customer_2 GROUP BY 1',
	  qr/^SELECT public\.kavrin_extract_text\(rec, 4, 1, 1\), count\(\*\) FROM public\.customer GROUP BY 1$/, undef ],
	[ 'the first rows of one partition by a field', 'SELECT id FROM customer_1 ORDER BY kavrin_extract_text(rec, 2), id LIMIT 5',
	  qr/ORDER BY public\.kavrin_extract_text\(rec, 2, 0, 0\) ASC NULLS LAST, id ASC NULLS LAST LIMIT 5::bigint$/, undef ],
	[ 'an aggregate grouped by the partition key', 'SELECT id, sum(kavrin_count(rec, 5)) FROM customer GROUP BY id',
	  qr/^SELECT id, sum\(public\.kavrin_count\(rec, 5, 0\)\) FROM public\.customer GROUP BY 1$/, undef,
	  'SET enable_partitionwise_aggregate = on;' ],
);
my ($plan, $sql);
for my $case (@shipped)
{
	my ($label, $query, $remote, $index, $settings) = @$case;
	($plan, $sql) = remote_sql($coord, 'postgres', $query, $settings);
	ok(@$sql && !grep({ $_ !~ $remote } @$sql), "$label is shipped") or diag($plan);
	next unless defined $index;
	for my $n (0, 1)
	{
		my $shard_plan = $shards[$n]->safe_psql('postgres', "SET enable_seqscan = off; EXPLAIN (COSTS OFF) $sql->[0]");
		like($shard_plan, qr/Index Scan (using|on) \Q$index\E/, "$label: shard" . ($n + 1) . " answers it from its index");
	}
}

# A view on each shard that projects extracted columns, by an extractor and
# by kavrin_to_record, as the partitions of a table of the coordinator: only
# the columns travel, and a filter on one reaches the index its expression is
# built on.
for my $shard (@shards)
{
	$shard->safe_psql('postgres', 'CREATE VIEW customer_flat AS SELECT c.id, kavrin_extract_text(c.rec, 1) AS key, '
		  . "r.phone1, r.born FROM customer c, kavrin_to_record(c.rec, '5.1', '3') AS r(phone1 text, born date)");
}
$coord->safe_psql('postgres', <<'SQL');
CREATE TABLE customer_flat (id integer NOT NULL, key text, phone1 text, born date) PARTITION BY RANGE (id);
CREATE FOREIGN TABLE customer_flat_1 PARTITION OF customer_flat FOR VALUES FROM (1) TO (1001)
    SERVER shard1 OPTIONS (table_name 'customer_flat');
CREATE FOREIGN TABLE customer_flat_2 PARTITION OF customer_flat FOR VALUES FROM (1001) TO (2001)
    SERVER shard2 OPTIONS (table_name 'customer_flat');
SQL
($plan, $sql) = remote_sql($coord, 'postgres', "SELECT id, phone1, born FROM customer_flat WHERE key = 'K1234'");
ok(@$sql == 2 && !grep({ $_ ne "SELECT id, phone1, born FROM public.customer_flat WHERE ((key = 'K1234'))" } @$sql),
	'a filter on a shard view\'s column is shipped') or diag($plan);
like($shards[1]->safe_psql('postgres', "SET enable_seqscan = off; EXPLAIN (COSTS OFF) $sql->[0]"),
	qr/Index Scan using customer_key/, 'and answered from the index of the view\'s expression');

# kavrin_call is volatile: it runs on the coordinator, over records fetched whole.
($plan, $sql) = remote_sql($coord, 'postgres', "SELECT id FROM customer WHERE kavrin_call('zvshard', rec, '', '', '', 0, 0) = ''");
ok(@$sql == 2 && !grep({ $_ ne 'SELECT id, rec FROM public.customer' } @$sql) && $plan =~ /Filter: \(kavrin_call\(/,
	'kavrin_call is never shipped') or diag($plan);

# The same rows as one server, for the forms that ship and for those that run
# on the coordinator. TABLE stands for customer or customer_local; the
# partitions' aggregates stand beside the local table's own.
my @same = (
	"SELECT id FROM TABLE WHERE kavrin_extract_text(rec, 1) = 'K1234'",
	"SELECT id FROM TABLE WHERE kavrin_split(rec, 5) @> ARRAY['$phone'] ORDER BY id",
	"SELECT id FROM TABLE WHERE kavrin_has(rec, 5, '$phone') ORDER BY id",
	"SELECT id FROM TABLE WHERE kavrin_split(rec, 5) && ARRAY['$phone', '555-0001', '555-0700'] ORDER BY id",
	"SELECT id, kavrin_extract_date(rec, 3) FROM TABLE WHERE kavrin_extract_date(rec, 3) BETWEEN '$from' AND '$to' ORDER BY id",
	'SELECT sum(kavrin_count(rec, 5)), count(*) FROM TABLE',
	'SELECT kavrin_extract_text(rec, 4, 1, 1), sum(kavrin_count(rec, 4)) FROM TABLE GROUP BY 1 ORDER BY 1',
	'SET enable_partitionwise_aggregate = on; SELECT id, sum(kavrin_count(rec, 5)) FROM TABLE GROUP BY id ORDER BY id',
	'SELECT id, kavrin_extract_text(rec, 2) FROM TABLE ORDER BY kavrin_extract_text(rec, 2) DESC, id LIMIT 7',
	'SELECT c.id, v.position, v.value FROM TABLE c, kavrin_values(c.rec, 5) AS v WHERE c.id % 97 = 0 ORDER BY 1, 2',
	"SELECT c.id, v.position FROM TABLE c, kavrin_values(c.rec, 5) AS v WHERE kavrin_split(c.rec, 5) @> ARRAY['$phone'] AND v.value = '$phone' ORDER BY 1, 2",
	"SELECT c.id, r.* FROM TABLE c, kavrin_to_record(c.rec, '1', '3', '4.2.1', '5') AS r(key text, born date, item text, phones text[]) WHERE c.id % 101 = 0 ORDER BY 1",
	'SELECT md5(kavrin_agg(kavrin_extract_text(rec, 1) ORDER BY id)) FROM TABLE WHERE id % 250 = 0',
);
for my $query (@same)
{
	(my $sharded = $query) =~ s/\bTABLE\b/customer/g;
	(my $single = $query) =~ s/\bTABLE\b/customer_local/g;
	my $want = $coord->safe_psql('postgres', $single);
	isnt($want, '', "a single server has rows for: $single");
	is($coord->safe_psql('postgres', $sharded), $want, "the shards give the same rows: $sharded");
}
is($coord->safe_psql('postgres',
	'SELECT sum(n) FROM (SELECT sum(kavrin_count(rec, 5)) FROM customer_1 UNION ALL '
	  . 'SELECT sum(kavrin_count(rec, 5)) FROM customer_2) AS p(n)'),
	$coord->safe_psql('postgres', 'SELECT sum(kavrin_count(rec, 5)) FROM customer_local'),
	'the partitions\' aggregates add up to the single server\'s');
is($coord->safe_psql('postgres', 'SELECT * FROM customer_flat ORDER BY id'),
	$coord->safe_psql('postgres', 'SELECT id, kavrin_extract_text(rec, 1), kavrin_extract_text(rec, 5, 1), '
		  . 'kavrin_extract_date(rec, 3) FROM customer_local ORDER BY id'),
	'the shards\' views give the single server\'s columns');

# An edit is one UPDATE on each shard, and leaves the same records.
my $edit = "UPDATE TABLE SET rec = kavrin_insert(kavrin_replace(rec, 2, 0, 0, 'Renamed'), 5, 1, 0, '555-9999') "
  . "WHERE kavrin_split(rec, 5) && ARRAY['$phone', '555-0001']";
(my $remote_edit = $edit) =~ s/\bTABLE\b/customer/;
(my $local_edit = $edit) =~ s/\bTABLE\b/customer_local/;
($plan, $sql) = remote_sql($coord, 'postgres', $remote_edit);
like($plan, qr/Foreign Update on public\.customer_1\n.*Foreign Update on public\.customer_2/s,
	'the edit is a direct update of each partition');
ok(@$sql == 2 && !grep({ $_ !~ /^UPDATE public\.customer SET rec = public\.kavrin_insert\(public\.kavrin_replace\(rec, 2, 0, 0, 'Renamed'::text\), 5, 1, 0, '555-9999'::text\) WHERE \(\(public\.kavrin_split\(rec, 5, 0\) && / } @$sql),
	'each shard is sent the whole edit') or diag($plan);
$coord->safe_psql('postgres', $_) for $remote_edit, $local_edit;
my $digest = 'SELECT count(*), md5(string_agg(id || \':\' || md5(rec), \',\' ORDER BY id)) FROM TABLE';
(my $digest_sharded = $digest) =~ s/\bTABLE\b/customer/;
(my $digest_single = $digest) =~ s/\bTABLE\b/customer_local/;
is($coord->safe_psql('postgres', $digest_sharded), $coord->safe_psql('postgres', $digest_single),
	'after the edit the shards hold the single server\'s records');
is($coord->safe_psql('postgres', "SELECT count(*) > 0 FROM customer WHERE kavrin_split(rec, 5) @> ARRAY['555-9999']"),
	't', 'the edited records are found through the shards\' indexes');
isnt($shards[0]->safe_psql('postgres', "SELECT count(*) FROM customer WHERE kavrin_extract_text(rec, 2) = 'Renamed'")
	  + $shards[1]->safe_psql('postgres', "SELECT count(*) FROM customer WHERE kavrin_extract_text(rec, 2) = 'Renamed'"),
	0, 'the shards hold the edited records');

# Views that take writes: made by kavrin_create_view on each shard, where
# the table has its key, and reached from the coordinator as the partitions
# of a table of foreign tables. A write through it ships whole to the shards
# (a direct modification), where the views' rules write the records: the
# records and the rows returned are those of one server written through such
# a view. The coordinator's own tables have no key to find a row by.
my $edit_columns = "'key text 1', 'name text 2', 'born date 3', 'phones text[] 5'";
$_->safe_psql('postgres', "SELECT kavrin_create_view('customer_edit', 'customer', 'rec', $edit_columns)") for @shards;
$coord->safe_psql('postgres', <<SQL);
SELECT kavrin_create_view('customer_local_edit', 'customer_local', 'rec', $edit_columns);
CREATE TABLE customer_edit (id integer NOT NULL, key text, name text, born date, phones text[]) PARTITION BY RANGE (id);
CREATE FOREIGN TABLE customer_edit_1 PARTITION OF customer_edit FOR VALUES FROM (1) TO (1001)
    SERVER shard1 OPTIONS (table_name 'customer_edit');
CREATE FOREIGN TABLE customer_edit_2 PARTITION OF customer_edit FOR VALUES FROM (1001) TO (2001)
    SERVER shard2 OPTIONS (table_name 'customer_edit');
SQL
my @writes = (
	"UPDATE TABLE SET name = 'Moved', born = '2001-02-03' WHERE key = 'K1500' RETURNING id, key, name, born",
	"UPDATE TABLE SET phones = '{555-0000}' WHERE id % 250 = 0 RETURNING *",
	'DELETE FROM TABLE WHERE id IN (5, 1005) RETURNING id, key',
	"INSERT INTO TABLE (id, key, name, born) VALUES (5, 'K5-new', 'New', '2009-01-24'), (1005, 'K1005-new', NULL, NULL) RETURNING *",
);
for my $write (@writes)
{
	(my $sharded = $write) =~ s/\bTABLE\b/customer_edit/;
	(my $single = $write) =~ s/\bTABLE\b/customer_local_edit/;
	if ($write =~ /^(UPDATE|DELETE)/)
	{
		($plan, $sql) = remote_sql($coord, 'postgres', $sharded);
		ok($plan =~ /Foreign (Update|Delete) on public\.customer_edit_[12]/ && @$sql
			  && !grep({ $_ !~ /^(UPDATE|DELETE FROM) public\.customer_edit / } @$sql),
			"shipped whole to the shards' views: $sharded") or diag($plan);
	}
	# The rows in the order of the key: the shards return theirs one after another.
	my $by_key = sub { join("\n", map { $_->[1] } sort { $a->[0] <=> $b->[0] } map { [ /^(\d+)/, $_ ] } split /\n/, shift) };
	my $want = $by_key->($coord->safe_psql('postgres', $single));
	isnt($want, '', "one server's view returns rows for: $single");
	is($by_key->($coord->safe_psql('postgres', $sharded)), $want, "the shards' views return the same rows: $sharded");
}
is($coord->safe_psql('postgres', $digest_sharded), $coord->safe_psql('postgres', $digest_single),
	'after the writes through the views the shards hold the single server\'s records');
is($coord->safe_psql('postgres', "SELECT id FROM customer WHERE kavrin_extract_text(rec, 1) = 'K5-new'"), '5',
	'the record inserted through a shard\'s view is found through its index');

# Where it stops: a write whose conditions cannot ship is done row by row,
# by the remote rows' ctid, which a view has not; and the coordinator's own
# tables have no key.
like(error_of($coord, 'postgres', "UPDATE customer_edit SET name = 'x' WHERE id = 7 AND random() >= 0"),
	qr/ERROR:  .*column "ctid" does not exist/, 'a write that does not ship fails on the shard\'s view');
like(error_of($coord, 'postgres', "SELECT kavrin_create_view('edit_here', 'customer', 'rec', 'key text 1')"),
	qr/ERROR:  55000: table "customer" has no key to find its rows by/, 'the partitioned table has no key');
like(error_of($coord, 'postgres', "SELECT kavrin_create_view('edit_here', 'customer_1', 'rec', 'key text 1')"),
	qr/ERROR:  55000: foreign table "customer_1" has no key to find its rows by\n.*HINT:  Make the view on the server that holds the table/s,
	'a foreign table has none, and the hint says where to make the view');

# Shards that cannot take the shipped SQL, in databases of the second shard:
# one without the extension, one on version 1.0, one with the extension in
# another schema; and a server that does not list the extension.
my $shard = $shards[1];
$shard->safe_psql('postgres', 'CREATE DATABASE bare; CREATE DATABASE old; CREATE DATABASE moved');
$shard->safe_psql('old', "CREATE EXTENSION zorovudi VERSION '1.0'");
$shard->safe_psql('moved', 'CREATE SCHEMA kv; CREATE EXTENSION zorovudi SCHEMA kv');
for my $db ('bare', 'old', 'moved')
{
	$shard->safe_psql($db, "CREATE TABLE customer (id integer PRIMARY KEY, rec text NOT NULL); INSERT INTO customer $records");
	add_server($coord, 'postgres', $db, $shard, $db);
	$coord->safe_psql('postgres', "CREATE FOREIGN TABLE customer_$db (id integer, rec text) SERVER $db OPTIONS (table_name 'customer')");
}
add_server($coord, 'postgres', 'unlisted', $shards[0], 'postgres', "async_capable 'true'");
$coord->safe_psql('postgres', "CREATE FOREIGN TABLE customer_unlisted (id integer, rec text) SERVER unlisted OPTIONS (table_name 'customer')");

# The error of a statement on the coordinator, or '' when it passes.
sub error_of
{
	my ($node, $db, $sql) = @_;
	my ($out, $err) = ('', '');
	$node->psql($db, $sql, stdout => \$out, stderr => \$err, extra_params => [ '-v', 'VERBOSITY=verbose' ]);
	return $err;
}

my $split_query = "SELECT id FROM customer_%s WHERE kavrin_split(rec, 5) @> ARRAY['$phone']";
my @failures = (
	[ 'bare', qr/function public\.kavrin_split\(text, integer, integer\) does not exist/,
	  qr/ERROR:  42704: zorovudi is not installed on foreign server "bare"\n.*HINT:  Install zorovudi \Q$version\E on the shard and run CREATE EXTENSION zorovudi SCHEMA public in its database\./s ],
	[ 'old', qr/function public\.kavrin_split\(text, integer, integer\) does not exist/,
	  qr/ERROR:  55000: foreign server "old" has zorovudi 1\.0, this database has \Q$version\E\n.*HINT:  .*ALTER EXTENSION zorovudi UPDATE/s ],
	[ 'moved', qr/function public\.kavrin_split\(text, integer, integer\) does not exist/,
	  qr/ERROR:  55000: foreign server "moved" has zorovudi in schema "kv", this database in "public"\n.*HINT:  Run ALTER EXTENSION zorovudi SET SCHEMA public in the shard's database\./s ],
	[ 'unlisted', qr/^$/,
	  qr/ERROR:  55000: foreign server "unlisted" does not list zorovudi in its extensions option\n.*HINT:  ALTER SERVER unlisted OPTIONS \(ADD extensions 'zorovudi'\)/s ],
);
for my $case (@failures)
{
	my ($server, $query_error, $check_error) = @$case;
	like(error_of($coord, 'postgres', sprintf($split_query, $server)), $query_error,
		"a query shipped to $server gives the shard's error");
	like(error_of($coord, 'postgres', "SELECT kavrin_check_server('$server')"), $check_error,
		"kavrin_check_server says what $server lacks");
}
($plan, $sql) = remote_sql($coord, 'postgres', sprintf($split_query, 'unlisted'));
ok(@$sql == 1 && $sql->[0] !~ /kavrin/, 'without the extensions option nothing of the extension ships') or diag($plan);
my $phone_1 = $coord->safe_psql('postgres', 'SELECT kavrin_extract_text(rec, 5, 1) FROM customer_1 WHERE id = 234');
my $unlisted = $coord->safe_psql('postgres', "SELECT id FROM customer_unlisted WHERE kavrin_split(rec, 5) @> ARRAY['$phone_1'] ORDER BY id");
like($unlisted, qr/^234$/m, 'the coordinator finds the records itself');
is($unlisted, $coord->safe_psql('postgres', "SELECT id FROM customer_1 WHERE kavrin_split(rec, 5) @> ARRAY['$phone_1'] ORDER BY id"),
	'the same records as the shard finds');
$coord->safe_psql('postgres', 'CREATE FOREIGN DATA WRAPPER elsewhere; CREATE SERVER files FOREIGN DATA WRAPPER elsewhere');
like(error_of($coord, 'postgres', "SELECT kavrin_check_server('files')"),
	qr/ERROR:  42809: foreign server "files" does not use postgres_fdw/, 'kavrin_check_server wants postgres_fdw');
like(error_of($coord, 'postgres', "SELECT kavrin_check_server('nowhere')"), qr/ERROR:  42704: server "nowhere" does not exist/,
	'kavrin_check_server names a server that does not exist');

# The way back for a moved extension: moving it to the coordinator's schema.
$shard->safe_psql('moved', 'ALTER EXTENSION zorovudi SET SCHEMA public');
is($coord->safe_psql('postgres', "SELECT kavrin_check_server('moved')"),
	"zorovudi $version in schema public, database encoding SQL_ASCII", 'moved back, the shard passes the check');
is($coord->safe_psql('postgres', sprintf("$split_query ORDER BY id", 'moved')),
	$coord->safe_psql('postgres', "SELECT id FROM customer_local WHERE kavrin_split(rec, 5) @> ARRAY['$phone'] ORDER BY id"),
	'and takes the shipped SQL');

# A UTF8 coordinator over SQL_ASCII shards: the shard refuses to send a text
# record holding marks in UTF8; what ships and leaves the record there passes.
$coord->safe_psql('postgres', "CREATE DATABASE coord_utf8 TEMPLATE template0 ENCODING 'UTF8'");
$coord->safe_psql('coord_utf8', 'CREATE EXTENSION zorovudi; CREATE EXTENSION postgres_fdw');
add_server($coord, 'coord_utf8', 'shard1', $shards[0], 'postgres');
$coord->safe_psql('coord_utf8', "CREATE FOREIGN TABLE customer (id integer, rec text) SERVER shard1 OPTIONS (table_name 'customer')");
like(error_of($coord, 'coord_utf8', "SELECT rec FROM customer WHERE kavrin_extract_text(rec, 1) = 'K123'"),
	qr/ERROR:  22021: invalid byte sequence for encoding "UTF8": 0xfe\nCONTEXT:  remote SQL command: SELECT rec FROM public\.customer/,
	'a UTF8 coordinator cannot fetch a text record from a SQL_ASCII shard');
is($coord->safe_psql('coord_utf8', "SELECT id FROM customer WHERE kavrin_extract_text(rec, 1) = 'K123'"),
	'123', 'a shipped filter that leaves the record on the shard passes');
my ($checked, $warning) = ('', '');
$coord->psql('coord_utf8', "SELECT kavrin_check_server('shard1')", stdout => \$checked, stderr => \$warning);
is($checked, "zorovudi $version in schema public, database encoding SQL_ASCII", 'the check passes the versions');
like($warning, qr/WARNING:  foreign server "shard1" has database encoding SQL_ASCII, this database UTF8/,
	'and warns of the encodings');

# Records kept as bytea pass between the encodings, and their bytea and array
# filters ship (a text comparison of a bytea record's part has a collation
# that no foreign column gives, which postgres_fdw does not ship).
$shards[0]->safe_psql('postgres', <<'SQL');
CREATE TABLE customer_bytes AS SELECT id, kavrin_extract_bytea(rec, 0) AS rec FROM customer;
CREATE INDEX customer_bytes_key ON customer_bytes (kavrin_extract_bytea(rec, 1));
CREATE INDEX customer_bytes_phones ON customer_bytes USING gin (kavrin_split(rec, 5));
ANALYZE customer_bytes;
SQL
$coord->safe_psql('coord_utf8', "CREATE FOREIGN TABLE customer_bytes (id integer, rec bytea) SERVER shard1 OPTIONS (table_name 'customer_bytes')");
for my $case ([ "kavrin_split(rec, 5) @> ARRAY['$phone'::bytea]", 'customer_bytes_phones' ],
	[ "kavrin_extract_bytea(rec, 1) = 'K123'::bytea", 'customer_bytes_key' ])
{
	my ($filter, $index) = @$case;
	my $query = "SELECT id, kavrin_extract_text(rec, 2), md5(rec) FROM customer_bytes WHERE $filter";
	($plan, $sql) = remote_sql($coord, 'coord_utf8', $query);
	(my $function = $filter) =~ s/\(.*//;
	ok(@$sql == 1 && $sql->[0] =~ /WHERE \(\(public\.\Q$function\E\(rec/, "a bytea record's $function filter is shipped")
	  or diag($plan);
	like($shards[0]->safe_psql('postgres', "SET enable_seqscan = off; EXPLAIN (COSTS OFF) $sql->[0]"),
		qr/Index Scan (using|on) $index/, "and answered from the shard's index");
	(my $text_filter = $filter) =~ s/::bytea//g;
	is($coord->safe_psql('coord_utf8', "$query ORDER BY id"),
		$coord->safe_psql('postgres', "SELECT id, kavrin_extract_text(rec, 2), md5(rec) FROM customer_1 WHERE $text_filter ORDER BY id"),
		"a UTF8 coordinator gets the bytea records of $function");
}

$_->stop for @shards, $coord;
done_testing();
