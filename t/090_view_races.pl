# Two sessions writing one row at once, in READ COMMITTED: through a view
# made by kavrin_create_view, the second statement gives what the same
# statements give on an ordinary table with the same columns, or fails with
# 40001 and changes nothing. Never a silently different result: no change of
# the first session reverted, no WHERE judged on a row that has since
# changed, no increment computed from a stale value.
#
# Each race: session A runs its statement in an open transaction; session B
# runs its own, which waits for A's row lock (seen in pg_stat_activity, not
# guessed from a delay); A commits; B's rows and error are read, then the
# table. The same race on the ordinary table gives the reference.
use strict;
use warnings;

use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my $node = zv_node('races');
$node->safe_psql('postgres', q{
CREATE TABLE t (id integer PRIMARY KEY, note text, rec text);
SELECT kavrin_create_view('v', 't', 'rec', 'name text 1', 'phone1 text 2.1', 'born date 3', 'secs interval 4',
                          'qty integer 5');
CREATE TABLE plain (id integer PRIMARY KEY, note text, name text, phone1 text, born date, secs interval,
                    qty integer);
CREATE TABLE prices (id integer, qty integer);
});

my $reset = q{
TRUNCATE t, plain, prices;
INSERT INTO t VALUES
  (1, 'n1', concat_ws(E'\xFE', 'Ada', '555-0101' || E'\xFD' || '555-0102', '-55538', '5400', '7', 'kept')),
  (2, 'n2', concat_ws(E'\xFE', 'Eve', '555-0199', '-20279', '95', '3', 'kept'));
INSERT INTO plain VALUES (1, 'n1', 'Ada', '555-0101', '1815-12-10', '01:30:00', 7),
                         (2, 'n2', 'Eve', '555-0199', '1912-06-23', '00:01:35', 3);
INSERT INTO prices VALUES (1, 50), (2, 60);
};
my $state_v = q{SELECT string_agg(concat_ws(',', id, note, name, phone1, born, secs, qty), ';' ORDER BY id) FROM v};
my $state_p = $state_v =~ s/FROM v/FROM plain/r;
# What no view column covers stays as it was.
my $kept = q{SELECT count(*) FILTER (WHERE kavrin_extract_text(rec, 6) <> 'kept') FROM t};

# A and B, each as on the view (V) and as on the table (T): {v} stands for
# the relation, and a statement of its own may be given for the table.
my @races = (
	[ 'a name against a quantity', "UPDATE {v} SET name = 'Bob' WHERE id = 1", "UPDATE {v} SET qty = 42 WHERE id = 1" ],
	[ 'a name against a date', "UPDATE {v} SET name = 'Bob' WHERE id = 1", "UPDATE {v} SET born = '2000-01-01' WHERE id = 1" ],
	[ 'a value against an interval', "UPDATE {v} SET phone1 = '555-9999' WHERE id = 1",
		"UPDATE {v} SET secs = '00:00:10' WHERE id = 1" ],
	[ 'a table column against a record column', "UPDATE {v} SET note = 'A' WHERE id = 1",
		"UPDATE {v} SET qty = 42 WHERE id = 1" ],
	[ 'a record column against a table column', "UPDATE {v} SET qty = 42 WHERE id = 1",
		"UPDATE {v} SET note = 'B' WHERE id = 1" ],
	[ 'kavrin_replace by hand against the view',
		[ "UPDATE t SET rec = kavrin_replace(rec, 1, 0, 0, 'Bob') WHERE id = 1", "UPDATE plain SET name = 'Bob' WHERE id = 1" ],
		"UPDATE {v} SET qty = 42 WHERE id = 1" ],
	[ 'the view against kavrin_replace by hand', "UPDATE {v} SET qty = 42 WHERE id = 1",
		[ "UPDATE t SET rec = kavrin_replace(rec, 1, 0, 0, 'Bob') WHERE id = 1", "UPDATE plain SET name = 'Bob' WHERE id = 1" ] ],
	[ 'an increment twice', "UPDATE {v} SET qty = qty + 1 WHERE id = 1", "UPDATE {v} SET qty = qty + 1 WHERE id = 1" ],
	[ 'a WHERE on a renamed row', "UPDATE {v} SET name = 'Bob' WHERE id = 1", "UPDATE {v} SET qty = 99 WHERE name = 'Ada'" ],
	[ 'a DELETE of a renamed row', "UPDATE {v} SET name = 'Bob' WHERE id = 1", "DELETE FROM {v} WHERE name = 'Ada'" ],
	[ 'a key change against a WHERE on the key', "UPDATE {v} SET id = 5 WHERE id = 1", "UPDATE {v} SET qty = 99 WHERE id = 1" ],
	[ 'a key change against a WHERE on a column', "UPDATE {v} SET id = 5 WHERE id = 1",
		"UPDATE {v} SET qty = 99 WHERE name = 'Ada'" ],
	[ 'a DELETE against an update', "DELETE FROM {v} WHERE id = 1", "UPDATE {v} SET qty = 99 WHERE id = 1" ],
	[ 'UPDATE ... FROM', "UPDATE {v} SET qty = 8 WHERE id = 1",
		"UPDATE {v} SET qty = {v}.qty + p.qty FROM prices p WHERE p.id = {v}.id AND {v}.id = 1" ],
	[ 'a CTE', "UPDATE {v} SET name = 'Bob' WHERE id = 1",
		"WITH wanted AS (SELECT id FROM {v} WHERE name = 'Ada') UPDATE {v} SET qty = 0 WHERE id IN (SELECT id FROM wanted)" ],
	[ 'a change no view column covers',
		[ "UPDATE t SET rec = kavrin_replace(rec, 6, 0, 0, 'kept') WHERE id = 1", "UPDATE plain SET id = id WHERE id = 1" ],
		"UPDATE {v} SET qty = 42 WHERE id = 1" ],
	[ 'the same value written again', "UPDATE {v} SET name = 'Ada' WHERE id = 1", "UPDATE {v} SET qty = 42 WHERE id = 1" ],
	[ 'different rows', "UPDATE {v} SET name = 'Bob' WHERE id = 2", "UPDATE {v} SET qty = 42 WHERE id = 1" ],
);

my $a = $node->background_psql('postgres', on_error_stop => 0);
my $b = $node->background_psql('postgres', on_error_stop => 0);
$b->query_safe('\set VERBOSITY sqlstate');
my $b_pid = $b->query_safe('SELECT pg_backend_pid()');

sub statement
{
	my ($given, $on_view) = @_;
	return ref $given ? $given->[ $on_view ? 0 : 1 ] : $given =~ s/\{v\}/$on_view ? 'v' : 'plain'/ger;
}

my $races = 0;

# One race on the view or the table: B's rows (or its SQLSTATE) and the
# relation's rows afterwards.
sub race
{
	my ($a_sql, $b_sql, $on_view) = @_;
	$node->safe_psql('postgres', $reset);
	$a->query_safe('BEGIN');
	$a->query_safe(statement($a_sql, $on_view));
	my $mark = 'race ' . ++$races;
	# What B prints after "sent" may come in the same read: it is B's too.
	my $early = $b->query_until(qr/sent\n/,
		"\\echo sent\n/* $mark */ " . statement($b_sql, $on_view) . " RETURNING 1 AS row;\n");
	$early =~ s/\A.*?sent\n//s;
	# B waits for A's row lock, or, on a row A does not hold, is done.
	$node->poll_query_until('postgres',
		"SELECT query LIKE '/* $mark */%' AND (wait_event_type = 'Lock' OR state = 'idle') "
		  . "FROM pg_stat_activity WHERE pid = $b_pid")
	  or die 'session B neither waited for the row lock nor ended';
	$a->query_safe('COMMIT');
	my ($rows, $failed) = $b->query('SELECT 0 AS done');
	$rows = $early . $rows;
	my $outcome = $failed ? ($b->{stderr} =~ /ERROR:\s+(\w+)/ ? "ERROR $1" : "ERROR $b->{stderr}")
	  : (() = $rows =~ /^1$/mg) . ' rows';
	$b->{stderr} = '';
	return ($outcome, $node->safe_psql('postgres', $on_view ? $state_v : $state_p));
}

for my $race (@races)
{
	my ($name, $a_sql, $b_sql) = @$race;
	my ($view_b, $view_rows) = race($a_sql, $b_sql, 1);
	my $kept_changed = $node->safe_psql('postgres', $kept);
	my ($table_b, $table_rows) = race($a_sql, $b_sql, 0);
	# What A alone leaves: what a B refused with 40001 must leave too.
	$node->safe_psql('postgres', $reset);
	$node->safe_psql('postgres', statement($a_sql, 0));
	my $after_a = $node->safe_psql('postgres', $state_p);
	note "$name: view $view_b ($view_rows), table $table_b ($table_rows)";
	if ($view_b eq 'ERROR 40001')
	{
		is($view_rows, $after_a, "$name: B fails with 40001 and changes nothing");
	}
	else
	{
		is("$view_b | $view_rows", "$table_b | $table_rows", "$name: as on the table");
	}
	is($kept_changed, '0', "$name: the bytes no column covers stay");
}

# Some races must land as on a table rather than fail: a change of a column
# that B's statement does not read, a change that leaves the view's row as B
# read it, and a row that A did not touch.
for my $race (grep { $_->[0] =~ /against a (quantity|date|interval|record column|table column)|kavrin_replace|no view column covers|same value|different rows/ } @races)
{
	my ($outcome) = race($race->[1], $race->[2], 1);
	is($outcome, '1 rows', "$race->[0]: B's write lands");
}

# REPEATABLE READ, as on a table: 40001.
{
	$node->safe_psql('postgres', $reset);
	$a->query_safe('BEGIN');
	$a->query_safe("UPDATE v SET name = 'Bob' WHERE id = 1");
	$b->query_safe('BEGIN ISOLATION LEVEL REPEATABLE READ');
	$b->query_safe('SELECT count(*) FROM v');
	$b->query_until(qr/sent/, "\\echo sent\nUPDATE v SET qty = 42 WHERE id = 1;\n");
	$node->poll_query_until('postgres', "SELECT wait_event_type = 'Lock' FROM pg_stat_activity WHERE pid = $b_pid")
	  or die 'session B never waited for the row lock';
	$a->query_safe('COMMIT');
	my (undef, $failed) = $b->query('ROLLBACK');
	like($b->{stderr}, qr/40001/, 'REPEATABLE READ: B fails with 40001');
	$b->{stderr} = '';
}

# A part that does not read as its column's type blocks the reads of that
# column, not the writes of the others; it is repaired through the view by
# setting that column from PostgreSQL 16 on (whose type input can fail
# softly), and on any version through the table with kavrin_replace.
{
	$node->safe_psql('postgres', $reset);
	$node->safe_psql('postgres', "UPDATE t SET rec = kavrin_replace(rec, 5, 0, 0, 'xyz') WHERE id = 1");
	my ($code, undef, $err) = $node->psql('postgres', 'SELECT qty FROM v WHERE id = 1');
	like($err, qr/invalid input syntax for type integer: "xyz"/, 'an unreadable part fails the read of its column');
	is($node->safe_psql('postgres', "UPDATE v SET name = 'Ann' WHERE id = 1 RETURNING name"), 'Ann',
		'and not a write of another column');
	($code, undef, $err) = $node->psql('postgres', 'UPDATE v SET qty = 5 WHERE id = 1');
	if ($node->pg_version >= 16)
	{
		is($code, 0, 'setting the column repairs the part through the view');
	}
	else
	{
		like($err, qr/invalid input syntax for type integer: "xyz"/, 'on 15 setting the column through the view fails');
		$node->safe_psql('postgres', "UPDATE t SET rec = kavrin_replace(rec, 5, 0, 0, '5') WHERE id = 1");
	}
	is($node->safe_psql('postgres', 'SELECT qty FROM v WHERE id = 1'), '5', 'the repaired part reads');
}

$a->quit;
$b->quit;
zv_no_crash($node);
$node->stop;
done_testing();
