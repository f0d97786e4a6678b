# What the process tests of calls after commit (t/10x) share: the recording
# application server (test/tools/call_recorder), the deliveries it logged,
# and waits on the states of requests.
package AfterCommit;

use strict;
use warnings;

use Exporter 'import';
use IPC::Run ();
use Time::HiRes qw(usleep);
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

our @EXPORT = qw(ac_recorder ac_stop_recorder ac_release ac_deliveries ac_delivered ac_wait ac_result ac_enqueue
  ac_worker_pids);

my @recorders;
END { local $?; ac_stop_recorder($_) for @recorders; }

# Starts the recorder on a channel (options: hold => KEY, late => [KEY...],
# delay_ms => N); gives a handle whose log the test reads.
my $count = 0;
sub ac_recorder
{
	my ($channel, %opts) = @_;
	my $log = "${PostgreSQL::Test::Utils::tmp_check}/recorder_$$" . '_' . ++$count . '.log';
	my @options = ('--channel', $channel, '--log', $log);
	push @options, '--hold', $opts{hold} if defined $opts{hold};
	push @options, map { ('--late', $_) } @{ $opts{late} // [] };
	push @options, '--delay-ms', $opts{delay_ms} if defined $opts{delay_ms};
	my ($out, $err) = ('', '');
	my $h = IPC::Run::start([ tree_root() . '/test/tools/call_recorder', @options ],
		'<', \undef, '>', \$out, '2>', \$err);
	my $recorder = { handle => $h, log => $log, out => \$out, err => \$err };
	push @recorders, $recorder;
	for (1 .. 400)
	{
		$h->pump_nb;
		return $recorder if $out =~ /^ready$/m;
		last unless $h->pumpable;
		usleep(25_000);
	}
	BAIL_OUT("call_recorder --channel $channel did not start: $err");
}

sub ac_stop_recorder
{
	my ($recorder, $signal) = @_;
	return unless $recorder && $recorder->{handle};
	$recorder->{handle}->signal($signal // 'TERM');
	eval { $recorder->{handle}->finish; };
	$recorder->{handle} = undef;
}

# Lets a held reply go.
sub ac_release
{
	my ($recorder) = @_;
	kill 'USR1', $recorder->{handle}{KIDS}[0]{PID};
}

# The deliveries logged: a list of [segment1, segment2, microseconds].
sub ac_deliveries
{
	my ($recorder) = @_;
	return () unless -e $recorder->{log};
	return map { [ split /\t/, $_, -1 ] } split /\n/, slurp_file($recorder->{log});
}

# How many times each first segment was delivered.
sub ac_delivered
{
	my ($recorder) = @_;
	my %times;
	$times{ $_->[0] }++ for ac_deliveries($recorder);
	return \%times;
}

# Polls until the query (in the database, default postgres) gives 't'.
sub ac_wait
{
	my ($node, $query, $what, $db) = @_;
	ok($node->poll_query_until($db // 'postgres', $query), $what);
}

# A result's columns joined by "|" (state|reply|reply_bytea|attempts|sqlstate|message).
sub ac_result
{
	my ($node, $id, $wait, $db) = @_;
	return $node->safe_psql($db // 'postgres',
		"SELECT concat_ws('|', state, coalesce(reply, ''), coalesce(reply_bytea::text, ''), attempts, "
		  . "coalesce(sqlstate, ''), coalesce(message, '')) FROM kavrin_call_result($id, wait => '"
		  . ($wait // '0') . "')");
}

# Queues a call (in its own transaction) and gives its id.
sub ac_enqueue
{
	my ($node, $channel, $segment1, $options, $db) = @_;
	my $more = defined $options ? ", $options" : '';
	return $node->safe_psql($db // 'postgres',
		"SELECT kavrin_call_after_commit('$channel', '$segment1', '', '', '', 0, 0$more)");
}

# The pids of the cluster's workers (not the launcher).
sub ac_worker_pids
{
	my ($node) = @_;
	return split /\n/,
	  $node->safe_psql('postgres',
		"SELECT pid FROM pg_stat_activity WHERE backend_type = 'zorovudi after-commit worker' ORDER BY pid");
}

1;
