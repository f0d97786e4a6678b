# Trust is judged at every call, not only when a backend first maps a
# channel: a session that keeps the channel's queues mapped is refused once a
# queue is made writable by others, once its channel file is, and once the
# operator takes the queues' owner out of zorovudi.queue_owners (a reload,
# as a pooled session sees it), and it takes the channel up again when
# trust returns. kavrin_channels() agrees with what a call does.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my $node = zv_node('trust');
my $channel = zv_channel('trust');
my $server = zv_server($channel, '--reply', 'segment1');

sub trusted
{
	return $node->safe_psql('postgres', "SELECT trusted FROM kavrin_channels() WHERE channel = '$_[0]'");
}

# One session throughout: each object's mode changes between its calls,
# the session and the test taking turns through marker files.
my @steps;
for my $object ("response$channel", "request$channel", "zorovudi$channel")
{
	push @steps, [ $object, '0666', qr/ERROR:  42501: .*\Q$object\E.*refused: owned by \S+ \(uid \d+\) with mode 0666, and any user may write to it/ ];
	push @steps, [ $object, '0600', qr/^ok $object$/m ];
}
my $turns = "${PostgreSQL::Test::Utils::tmp_check}/turn_$$";
my $session = zv_background($node, 'trust', '\set VERBOSITY verbose',
	"SELECT kavrin_call('$channel', 'first', '', '', '', 0, 0)",
	map {
		("\\! touch $turns.done$_; while [ ! -e $turns.go$_ ]; do sleep 0.01; done",
		 "SELECT 'ok $steps[$_][0]' FROM kavrin_call('$channel', '$steps[$_][0] $steps[$_][1]', '', '', '', 0, 0)")
	} 0 .. $#steps);
my @outcomes;
for my $i (0 .. $#steps)
{
	my ($object, $mode) = @{ $steps[$i] };
	# Between the session's calls, while it keeps the queues mapped.
	select(undef, undef, undef, 0.01) until -e "$turns.done$i";
	chmod oct($mode), "/dev/shm/$object" or die "chmod $object: $!";
	push @outcomes, trusted($channel);
	open(my $go, '>', "$turns.go$i") or die;
	close $go;
}
my ($out, $err) = zv_finish($session);
like($out, qr/^first$/m, 'the session mapped the channel with its first call');
for my $i (0 .. $#steps)
{
	my ($object, $mode, $expected) = @{ $steps[$i] };
	like($mode eq '0666' ? $err : $out, $expected, "$object made $mode under a session that keeps it: "
		  . ($mode eq '0666' ? 'its next call is refused, naming it' : 'its next call goes through again'));
	is($outcomes[$i], $mode eq '0666' ? 'f' : 't', "kavrin_channels() shows $object made $mode as " . ($mode eq '0666' ? 'not ' : '') . 'trusted');
}
like($err, qr/HINT:  The channel's file beside its queues was made by a user the database server does not trust, or others may write to it\. Remove it \(\/dev\/shm\/zorovudi$channel\)/,
	'a refused channel file gets a hint that names it and what to do');
zv_stop_server($server);

# An owner taken out of zorovudi.queue_owners, seen by a session at its next
# statement after the reload.
SKIP:
{
	skip 'no tool that acts as another OS user (the test command provides one when run as root)', 3
	  unless defined zv_other_user('remove', 'zv-none');
	my $other = 'nobody';
	my $owned = zv_channel('owned');
	zv_other_user('create', "request$owned", 4, 1024, '0660');
	zv_other_user('create', "response$owned", 4, 1024, '0660');
	$node->append_conf('postgresql.conf', "zorovudi.queue_owners = '$other'");
	$node->reload;
	$node->poll_query_until('postgres', "SELECT current_setting('zorovudi.queue_owners') = '$other'");
	my $pooled = zv_background($node, 'pooled', '\set VERBOSITY verbose', "SET zorovudi.call_timeout = '200ms'",
		"SELECT kavrin_call('$owned', 'a', '', '', '', 0, 0)",
		"\\! touch $turns.pooled; while [ ! -e $turns.reloaded ]; do sleep 0.01; done",
		"SELECT kavrin_call('$owned', 'b', '', '', '', 0, 0)");
	select(undef, undef, undef, 0.01) until -e "$turns.pooled";
	$node->append_conf('postgresql.conf', "zorovudi.queue_owners = ''");
	$node->reload;
	# A new session reads the setting as the reload left it: the postmaster
	# has reloaded, and signalled the pooled session, which reads it at its
	# next statement.
	$node->poll_query_until('postgres', "SELECT current_setting('zorovudi.queue_owners') = ''");
	PostgreSQL::Test::Utils::append_to_file("$turns.reloaded", '');
	($out, $err) = zv_finish($pooled);
	like($err, qr/57Z01: .*timed out after \d+ ms waiting for its reply/, 'while its owner is named, the queues are used');
	like($err, qr/42501: .*'request$owned' refused: owned by $other .*its owner is neither the database server's user, root nor a user named in zorovudi\.queue_owners/,
		'after the reload the same session is refused on the queues it keeps mapped');
	is(zv_other_user('count', "request$owned"), "1\n", 'only the first request went out');
	zv_other_user('remove', "request$owned");
	zv_other_user('remove', "response$owned");
}

zv_no_crash($node);
done_testing();
