# Two sessions changing the lines of one record at once, in READ COMMITTED:
# through a child view made by kavrin_create_child_view, the second statement
# gives what the same change gives on a plain table of lines (one row a line,
# later lines renumbered by hand), or fails with 40001 and changes nothing.
# Changes of different lines both land, the second on the first's result;
# a change of the same line, or lines moved under it, is a 40001.
#
# Each race: session A runs its statement in an open transaction; session B
# runs its own, which waits for A's row lock (seen in pg_stat_activity, not
# guessed from a delay); A commits; B's rows and error are read, then the
# lines. The same race on the plain table gives the reference.
#
# Last, the same for two columns of one record through a view made by
# kavrin_create_view, as docs/writing-through-views.md promises it.
use strict;
use warnings;

use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my $node = zv_node('child_races');
$node->safe_psql('postgres', q{
CREATE TABLE t (id integer PRIMARY KEY, rec text);
SELECT kavrin_create_child_view('v', 't', 'rec', 'item text 2', 'qty integer 3', 'price numeric 4');
-- Deferrable, so that one statement may number its lines again.
CREATE TABLE plain (id integer, line integer, item text, qty integer, price numeric,
                    PRIMARY KEY (id, line) DEFERRABLE);
SELECT kavrin_create_view('flat', 't', 'rec', 'name text 1', 'first_item text 2.1', 'kept text 5');
});

my $reset = q{
TRUNCATE t, plain;
INSERT INTO t VALUES
  (1, kavrin_parse_text('Ada^disk]tape]label^2]10]3^19.90]3.50]0.10^kept')),
  (2, kavrin_parse_text('Eve^pen^5^1.20^kept'));
INSERT INTO plain VALUES (1, 1, 'disk', 2, 19.90), (1, 2, 'tape', 10, 3.50), (1, 3, 'label', 3, 0.10),
                         (2, 1, 'pen', 5, 1.20);
};
my $state_v =
  q{SELECT string_agg(concat_ws(',', id, line, item, qty, price), ';' ORDER BY id, line) FROM v};
my $state_p = $state_v =~ s/FROM v/FROM plain/r;
# What no line covers stays as it was.
my $kept = q{SELECT count(*) FILTER (WHERE kavrin_extract_text(rec, 5) <> 'kept'
                                     OR kavrin_extract_text(rec, 1) NOT IN ('Ada', 'Eve')) FROM t};

# A plain table's lines move up after a delete and down before an insert.
my $delete_1 = "DELETE FROM plain WHERE id = 1 AND line = 1; UPDATE plain SET line = line - 1 WHERE id = 1";
my $insert_1 = "UPDATE plain SET line = line + 1 WHERE id = 1; INSERT INTO plain VALUES (1, 1, 'pin', 1, 0.50)";
my $delete_3 = "DELETE FROM plain WHERE id = 1 AND line = 3";

# A and B, each as on the view and as on the plain table: {v} stands for the
# relation, or a statement of its own is given for each.
my @races = (
	[ 'different lines of one record', "UPDATE {v} SET qty = 20 WHERE id = 1 AND line = 1",
		"UPDATE {v} SET qty = 30 WHERE id = 1 AND line = 2" ],
	[ 'different lines, an increment on each', "UPDATE {v} SET qty = qty + 1 WHERE id = 1 AND line = 3",
		"UPDATE {v} SET qty = qty + 1 WHERE id = 1 AND line IN (1, 2)" ],
	[ 'a line updated against a line deleted after it',
		[ "DELETE FROM v WHERE id = 1 AND line = 3", $delete_3 ],
		"UPDATE {v} SET price = 4 WHERE id = 1 AND line = 2" ],
	[ 'a line updated against a field outside the association',
		[ "UPDATE t SET rec = kavrin_replace(rec, 5, 0, 0, 'kept') WHERE id = 1", "UPDATE plain SET qty = qty WHERE id = 1 AND line = 1" ],
		"UPDATE {v} SET qty = 30 WHERE id = 1 AND line = 2" ],
	[ 'the same line, another column', "UPDATE {v} SET qty = 20 WHERE id = 1 AND line = 2",
		"UPDATE {v} SET price = 4 WHERE id = 1 AND line = 2" ],
	[ 'the same line, an increment twice', "UPDATE {v} SET qty = qty + 1 WHERE id = 1 AND line = 2",
		"UPDATE {v} SET qty = qty + 1 WHERE id = 1 AND line = 2" ],
	[ 'the same line by hand', [ "UPDATE t SET rec = kavrin_replace(rec, 3, 2, 0, '11') WHERE id = 1",
			"UPDATE plain SET qty = 11 WHERE id = 1 AND line = 2" ],
		"UPDATE {v} SET qty = 30 WHERE id = 1 AND line = 2" ],
	[ 'a delete moving lines up under an update', [ "DELETE FROM v WHERE id = 1 AND line = 1", $delete_1 ],
		"UPDATE {v} SET qty = 30 WHERE id = 1 AND line = 2" ],
	[ 'an insert moving lines down under a delete',
		[ "INSERT INTO v VALUES (1, 1, 'pin', 1, 0.50)", $insert_1 ],
		[ "DELETE FROM v WHERE id = 1 AND line = 2",
			"WITH gone AS (DELETE FROM plain WHERE id = 1 AND line = 2) UPDATE plain SET line = line - 1 WHERE id = 1 AND line > 2" ] ],
	[ 'the record deleted', [ "DELETE FROM t WHERE id = 1", "DELETE FROM plain WHERE id = 1" ],
		"UPDATE {v} SET qty = 30 WHERE id = 1 AND line = 2" ],
	[ 'the record given another key', [ "UPDATE t SET id = 5 WHERE id = 1", "UPDATE plain SET id = 5 WHERE id = 1" ],
		"UPDATE {v} SET qty = 30 WHERE id = 1 AND line = 2" ],
	[ 'two lines added at the end of one record',
		[ "INSERT INTO v (id, item, qty, price) VALUES (1, 'pin', 1, 0.50)", "INSERT INTO plain VALUES (1, 4, 'pin', 1, 0.50)" ],
		[ "INSERT INTO v (id, item, qty, price) VALUES (1, 'cap', 2, 0.70)",
			"INSERT INTO plain SELECT 1, max(line) + 1, 'cap', 2, 0.70 FROM plain WHERE id = 1" ] ],
	[ 'different records', "UPDATE {v} SET qty = 9 WHERE id = 2 AND line = 1",
		"UPDATE {v} SET qty = 30 WHERE id = 1 AND line = 2" ],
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

# One race on the view or the plain table: B's rows (or its SQLSTATE) and
# the lines afterwards.
sub race
{
	my ($a_sql, $b_sql, $on_view, $state) = @_;
	$node->safe_psql('postgres', $reset);
	$a->query_safe('BEGIN');
	$a->query_safe(statement($a_sql, $on_view));
	my $mark = 'race ' . ++$races;
	my $b_statement = statement($b_sql, $on_view);
	$b_statement .= ' RETURNING 1 AS row' unless $b_statement =~ /^WITH/;
	$b->query_until(qr/sent/, "\\echo sent\n/* $mark */ $b_statement;\n");
	# B waits for A's row lock, or, on a row A does not hold, is done.
	$node->poll_query_until('postgres',
		"SELECT query LIKE '/* $mark */%' AND (wait_event_type = 'Lock' OR state = 'idle') "
		  . "FROM pg_stat_activity WHERE pid = $b_pid")
	  or die 'session B neither waited for the row lock nor ended';
	$a->query_safe('COMMIT');
	my ($rows, $failed) = $b->query('SELECT 0 AS done');
	my $outcome = $failed ? ($b->{stderr} =~ /ERROR:\s+(\w+)/ ? "ERROR $1" : "ERROR $b->{stderr}")
	  : (() = $rows =~ /^1$/mg) . ' rows';
	$b->{stderr} = '';
	return ($outcome, $node->safe_psql('postgres', $state // ($on_view ? $state_v : $state_p)));
}

# What A alone leaves, on the view's side.
sub after_a
{
	my ($a_sql, $state) = @_;
	$node->safe_psql('postgres', $reset);
	$node->safe_psql('postgres', statement($a_sql, 1));
	return $node->safe_psql('postgres', $state // $state_v);
}

my %outcomes;
for my $race (@races)
{
	my ($name, $a_sql, $b_sql) = @$race;
	my ($view_b, $view_rows) = race($a_sql, $b_sql, 1);
	my $kept_changed = $node->safe_psql('postgres', $kept);
	my ($table_b, $table_rows) = race($a_sql, $b_sql, 0);
	$outcomes{$name} = $view_b;
	note "$name: view $view_b ($view_rows), plain table $table_b ($table_rows)";
	if ($view_b eq 'ERROR 40001')
	{
		is($view_rows, after_a($a_sql), "$name: B fails with 40001 and changes nothing");
	}
	else
	{
		is("$view_b | $view_rows", "$table_b | $table_rows", "$name: as on a plain table of lines");
	}
	is($kept_changed, '0', "$name: the bytes no line covers stay");
}

# Which races land and which fail, as the docs say.
for my $name ('different lines of one record', 'different lines, an increment on each',
	'a line updated against a field outside the association', 'different records')
{
	like($outcomes{$name}, qr/rows$/, "$name: B's write lands");
}
for my $name ('the same line, another column', 'the same line, an increment twice', 'the same line by hand',
	'a delete moving lines up under an update', 'an insert moving lines down under a delete',
	'a line updated against a line deleted after it', 'the record deleted', 'the record given another key',
	'two lines added at the end of one record')
{
	is($outcomes{$name}, 'ERROR 40001', "$name: B fails with 40001");
}

# REPEATABLE READ, as on a table: 40001.
{
	$node->safe_psql('postgres', $reset);
	$a->query_safe('BEGIN');
	$a->query_safe("UPDATE v SET qty = 20 WHERE id = 1 AND line = 1");
	$b->query_safe('BEGIN ISOLATION LEVEL REPEATABLE READ');
	$b->query_safe('SELECT count(*) FROM v');
	$b->query_until(qr/sent/, "\\echo sent\nUPDATE v SET qty = 30 WHERE id = 1 AND line = 2;\n");
	$node->poll_query_until('postgres', "SELECT wait_event_type = 'Lock' FROM pg_stat_activity WHERE pid = $b_pid")
	  or die 'session B never waited for the row lock';
	$a->query_safe('COMMIT');
	$b->query('ROLLBACK');
	like($b->{stderr}, qr/40001/, 'REPEATABLE READ: B fails with 40001');
	$b->{stderr} = '';
}

# A view made by kavrin_create_view: two columns of one record both land,
# as on a table, since the second statement does not read the first's
# column; a change the view does not show lets the write land too.
{
	my $state_flat = q{SELECT string_agg(concat_ws(',', id, name, first_item, kept), ';' ORDER BY id) FROM flat};
	my ($outcome, $rows) = race("UPDATE flat SET name = 'Bob' WHERE id = 1",
		"UPDATE flat SET first_item = 'disc' WHERE id = 1", 1, $state_flat);
	is($outcome, '1 rows', 'a 1.3 view: another column of the same record lands');
	is($rows, '1,Bob,disc,kept;2,Eve,pen,kept', 'and both changes are there');
	($outcome, $rows) = race("UPDATE t SET rec = kavrin_replace(rec, 3, 1, 0, '7') WHERE id = 1",
		"UPDATE flat SET first_item = 'disc' WHERE id = 1", 1, $state_flat);
	is($outcome, '1 rows', 'a 1.3 view: a change of a part it does not show lets the write land');
	is($node->safe_psql('postgres', 'SELECT kavrin_show(rec) FROM t WHERE id = 1'),
		'Ada^disc]tape]label^7]10]3^19.90]3.50]0.10^kept', 'on the newest record');
}

$a->quit;
$b->quit;
zv_no_crash($node);
$node->stop;
done_testing();
