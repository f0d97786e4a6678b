# Calls after commit in several databases and through the statements that
# change them: with one worker allowed for the cluster, two databases whose
# requests wait for their servers take turns and both drain; DROP DATABASE,
# DROP EXTENSION and ALTER EXTENSION UPDATE while a worker waits for a reply
# the server holds go through at once, with nothing in the log beyond a
# notice; a copy of a database (CREATE DATABASE ... TEMPLATE) does not send
# what its original sends, and says so; a dump leaves the requests out.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(usleep time);
use ZorovudiTest;
use AfterCommit;

my $node = zv_node('after_commit_databases', conf => "zorovudi.after_commit_workers = 1\n");
sub database
{
	my ($name, $version) = @_;
	$node->safe_psql('postgres',
		"CREATE DATABASE $name TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'");
	$node->safe_psql($name, 'CREATE EXTENSION zorovudi' . ($version ? " VERSION '$version'" : ''));
}

sub wait_delivered
{
	my ($recorder, $segment, $what) = @_;
	for (1 .. 6000)
	{
		return pass($what) if ac_delivered($recorder)->{$segment};
		usleep(10_000);
	}
	fail($what);
}

# Two databases, their servers down, one worker for both.
database($_) for qw(one two);
my %channel = map { $_ => zv_channel("acdb$_") } qw(one two);
for my $db (qw(one two))
{
	$node->safe_psql($db,
		"SELECT kavrin_call_after_commit('$channel{$db}', '$db ' || i, '', '', '', 0, 0) FROM generate_series(1, 30) AS i");
}
my %recorder = map { $_ => ac_recorder($channel{$_}) } qw(one two);
for my $db (qw(one two))
{
	ac_wait($node, "SELECT count(*) = 30 FROM kavrin_after_commit_calls WHERE state = 'done'",
		"database $db: its requests drain once its server is up", $db);
	is(scalar(keys %{ ac_delivered($recorder{$db}) }), 30, "database $db: each request was delivered");
}

# A copy of a database does not send what the original queued: once its
# worker runs (a commit there wakes it) it cancels them, saying why; the
# original sends them once.
my $later = zv_channel('acdblater');
$node->safe_psql('one', "SELECT kavrin_call_after_commit('$later', 'copied ' || i, '', '', '', 0, 0) FROM generate_series(1, 5) AS i");
$node->safe_psql('postgres', 'CREATE DATABASE one_copy TEMPLATE one');
pass('a database whose worker runs is copied');
ac_enqueue($node, $channel{one}, 'in the copy', undef, 'one_copy');
ac_wait($node, "SELECT count(*) = 5 FROM kavrin_after_commit_calls WHERE channel = '$later' AND state = 'cancelled'",
	'the copy cancels the requests it copied', 'one_copy');
like($node->safe_psql('one_copy', "SELECT DISTINCT message FROM kavrin_after_commit_calls WHERE channel = '$later'"),
	qr/^queued in the database of OID \d+, of which this database is a copy: it is not sent from here$/,
	'and says why');
my $later_recorder = ac_recorder($later);
ac_wait($node, "SELECT count(*) = 5 FROM kavrin_after_commit_calls WHERE channel = '$later' AND state = 'done'",
	'the original sends them', 'one');
is(join(',', map { $_->[0] } ac_deliveries($later_recorder)), join(',', map { "copied $_" } 1 .. 5),
	'each once');

# A dump leaves the requests out: a restore sends nothing again.
my $dump = PostgreSQL::Test::Utils::tempdir() . '/one.dump';
my ($dumped, undef, $dump_err) = zv_command($node, 'pg_dump', '-Fc', '-f', $dump, '-d', $node->connstr('one'));
ok($dumped, 'pg_dump -Fc of a database with requests') or diag($dump_err);
$node->safe_psql('postgres', "CREATE DATABASE one_restored TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'");
my ($restored, undef, $restore_err) = zv_command($node, 'pg_restore', '-d', $node->connstr('one_restored'), $dump);
ok($restored, 'pg_restore of it') or diag($restore_err);
is($node->safe_psql('one_restored', 'SELECT count(*) FROM kavrin_after_commit_calls'), '0',
	'the restored database holds no request');

# Statements while the worker waits for a reply the server holds.
my $held = zv_channel('acdbheld');
my $holder = ac_recorder($held, hold => 'held by drop database');
database('doomed');
ac_enqueue($node, $held, 'held by drop database', undef, 'doomed');
wait_delivered($holder, 'held by drop database', 'the worker of a database waits for a held reply');
my $start = time;
$node->safe_psql('postgres', 'DROP DATABASE doomed');
my $took = time - $start;
cmp_ok($took, '<', 5, 'DROP DATABASE while its worker waits goes through at once');
note sprintf('DROP DATABASE took %.3f s', $took);
ac_release($holder);
ac_stop_recorder($holder);

my $held_too = zv_channel('acdbheld');
my $holder_too = ac_recorder($held_too, hold => 'held by drop extension');
ac_enqueue($node, $held_too, 'held by drop extension', undef, 'two');
wait_delivered($holder_too, 'held by drop extension', 'the worker waits for a held reply');
my ($rc, $out, $err) = $node->psql('two', 'ALTER EXTENSION zorovudi UPDATE');
is($rc, 0, 'ALTER EXTENSION UPDATE while the worker waits');
like($err, qr/^(psql:[^:]*:\d+: )?NOTICE:  version "[\d.]+" of extension "zorovudi" is already installed$/,
	'with a notice alone');
$node->safe_psql('two', 'DROP EXTENSION zorovudi');
pass('DROP EXTENSION while the worker waits');
ac_release($holder_too);
ac_wait($node, "SELECT count(*) = 0 FROM pg_stat_activity WHERE backend_type = 'zorovudi after-commit worker' AND datname = 'two'",
	'the worker leaves the database whose extension is gone');
$node->safe_psql('two', 'CREATE EXTENSION zorovudi');
my $again = ac_enqueue($node, $channel{two}, 'again', undef, 'two');
is(ac_result($node, $again, '60s', 'two'), 'done|again||1||', 'the extension made again sends at once');

# A database at 1.3 updated while another's worker runs sends at once.
database('old', '1.3');
$node->safe_psql('old', 'ALTER EXTENSION zorovudi UPDATE');
my $updated = ac_enqueue($node, $channel{two}, 'updated', undef, 'old');
is(ac_result($node, $updated, '60s', 'old'), 'done|updated||1||', 'a database updated from 1.3 sends');

my $log = slurp_file($node->logfile);
is(join("\n", grep { /after-commit/ && /(ERROR|FATAL|PANIC):/ } split /\n/, $log), '', 'no worker logged an error');
unlike($log, qr/is being accessed by other users/, 'no statement waited for a worker to leave');
zv_no_crash($node);
$node->stop;
done_testing();
