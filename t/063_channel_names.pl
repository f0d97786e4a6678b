# Channel names never open or create anything outside the operating system's
# shared-memory namespace. test/sql/call_bad_input.sql (its outputs are
# checked by pg_regress) runs again here with its backend under strace, and
# the places where a name could land are searched before and after.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use IPC::Run ();
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my $node = zv_node('names');
my $work = PostgreSQL::Test::Utils::tempdir();

# Every file the channel names of the SQL file could give: all but "" and
# ".." hold "zvbad"; a queue name is "request" or "response" and the channel
# name, the channel's file "zorovudi" and the channel name. (Other runs'
# queues may come and go meanwhile: they are not named so.)
my $data = $node->data_dir;
my @places = ('/dev/shm', $data, "$data/..", '/tmp');
sub named_files
{
	my ($out, $err) = ('', '');
	IPC::Run::run(
		[
			'find', @places, '-xdev', '(', '-name', '*zvbad*', '-o', '-name', 'request', '-o', '-name', 'response',
			'-o', '-name', 'zorovudi', '-o', '-name', 'request..', '-o', '-name', 'response..', ')', '-print'
		],
		'<', \undef, '>', \$out, '2>', \$err);
	return join("\n", sort grep { !/^\Q$work\E/ } split /\n/, $out);
}
my $before = named_files();

# One session: its backend's pid first, then the file under the tracer.
my $session = $node->background_psql('postgres', on_error_stop => 0);
my $backend = $session->query_safe('SELECT pg_backend_pid()');
my $trace = "$work/trace";
my ($strace_out, $strace_err) = ('', '');
my $tracer = IPC::Run::start(
	[ 'strace', '-f', '-s', '65536', '-e', 'trace=%file,mq_open,mq_unlink', '-o', $trace, '-p', $backend ],
	'<', \undef, '>', \$strace_out, '2>', \$strace_err);
ok( pump_until(
		$tracer, IPC::Run::timer($PostgreSQL::Test::Utils::timeout_default),
		\$strace_err, qr/Process $backend attached/),
	'strace attached to the backend');

$session->query('\o ' . "$work/session.out\n" . '\i ' . tree_root() . "/test/sql/call_bad_input.sql\n" . '\o');
is($session->query("SELECT pg_backend_pid() = $backend"), 't', 'the same backend answers after the file');
$session->quit;
$tracer->signal('TERM');
eval { $tracer->finish; };
my $after = named_files();

# The calls that name a channel's queue, its file, or a channel name itself.
my @named = grep { /request|response|zvbad|\/dev\/shm\/zorovudi/ } split /\n/, slurp_file($trace);
# A queue is looked up (and judged) by its name before it is opened.
my $opens = grep { /^\d+ +(?:openat|statx)\(AT_FDCWD, "\/dev\/shm\/request/ } @named;
note "lookups and opens of request queues in /dev/shm seen: $opens";
cmp_ok($opens, '>', 0, 'the trace sees the queues being looked up');

# Directly inside /dev/shm: no "/" in the name part, so nothing elsewhere.
my $in_shm = qr/^\d+ +[a-z0-9_]+\((?:AT_FDCWD, )?"\/dev\/shm\/(?:request|response|zorovudi)(?:[^"\/\\]|\\.)*"/;
is(join("\n", grep { !/$in_shm/ } @named), '', 'every path named after a channel is directly in /dev/shm');

# Only opened or looked up (a stat says whether a kept handle still holds the
# queue the name denotes): no other call on such a path, nothing created or
# truncated.
is( join("\n", grep { !/^\d+ +(?:open|openat|statx|newfstatat)\(/ || /O_CREAT|O_TRUNC|O_EXCL/ } @named),
	'',
	'queues are only opened or looked up, never created, truncated or removed');

is($after, $before, 'no file named after a channel appears in /dev/shm, the data directory, its parent or /tmp');

$node->stop;
done_testing();
