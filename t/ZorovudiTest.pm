# What the process tests under t/ share: clusters that preload the library,
# reference application servers, and channel names that no other run on the
# host can meet.
package ZorovudiTest;

use strict;
use warnings;

use Exporter 'import';
use File::Basename qw(dirname);
use Cwd qw(abs_path);
use IPC::Run ();
use Time::HiRes qw(usleep);
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

our @EXPORT = qw(zv_node zv_channel zv_server zv_stop_server zv_tool zv_error zv_command tree_root
  zv_start_query zv_finish_query zv_waiting_backend zv_other_user zv_no_crash zv_call);

# The tree the tests run from (prove runs in it).
sub tree_root { return abs_path(dirname(__FILE__) . '/..'); }

# A started cluster with the library preloaded; extra lines go to postgresql.conf.
# The extension is created in the database "postgres".
sub zv_node
{
	my ($name, %opts) = @_;
	my $node = PostgreSQL::Test::Cluster->new($name);
	$node->init(extra => [ '--no-locale', '-E', $opts{encoding} // 'SQL_ASCII' ]);
	my $preload = exists $opts{preload} && !$opts{preload} ? '' : "shared_preload_libraries = 'zorovudi'\n";
	# A crash restart, as a production server makes one (the test default is none).
	$node->append_conf('postgresql.conf', $preload . "fsync = off\nrestart_after_crash = on\n" . ($opts{conf} // ''));
	$node->start;
	$node->safe_psql('postgres', 'CREATE EXTENSION zorovudi') unless $opts{no_extension};
	return $node;
}

# A channel name of this run alone: the process id keeps two runs on one host
# (two server versions, say) apart.
my $channels = 0;
sub zv_channel
{
	my ($stem) = @_;
	$channels++;
	return "zv${stem}_$$" . "_$channels";
}

# Starts the reference server on a channel with further options and waits
# for its "ready"; gives a handle for zv_stop_server.
sub zv_server
{
	my ($channel, @options) = @_;
	my ($out, $err) = ('', '');
	my $bin = tree_root() . '/server/kavrin_server';
	my $h = IPC::Run::start([ $bin, '--channel', $channel, @options ], '<', \undef, '>', \$out, '2>', \$err);
	my $server = { handle => $h, out => \$out, err => \$err, channel => $channel };
	for (1 .. 200)
	{
		$h->pump_nb;
		return $server if $out =~ /^ready$/m;
		last unless $h->pumpable;
		usleep(25_000);
	}
	BAIL_OUT("kavrin_server --channel $channel did not start: $err");
}

# SIGTERM, or the signal given, and the wait for the server's exit.
sub zv_stop_server
{
	my ($server, $signal) = @_;
	return unless $server && $server->{handle};
	$server->{handle}->signal($signal // 'TERM');
	eval { $server->{handle}->finish; };
	$server->{handle} = undef;
}

# Runs the queue tool of the fault tests; gives its standard output.
sub zv_tool
{
	my (@args) = @_;
	my ($out, $err) = ('', '');
	IPC::Run::run([ tree_root() . '/test/tools/queue_tool', @args ], '<', \undef, '>', \$out, '2>', \$err)
	  or die "queue_tool @args: $err";
	return $out;
}

# The messages of a statement that is to fail, without psql's
# "psql:<stdin>:N: " prefix; a statement that succeeds gives "no error: " and
# its output, which no expected message matches.
sub zv_error
{
	my ($node, $db, $sql) = @_;
	my ($rc, $out, $err) = $node->psql($db, $sql);
	return "no error: $out" if $rc == 0;
	$err =~ s/^psql:[^:]*:\d+: //mg;
	chomp $err;
	return $err;
}

# Runs one of the server's programs (psql, pg_dump, pg_restore, ...) with the
# arguments given; pass the node's connection with -d $node->connstr($db).
# Gives whether it exited with 0, its standard output and its standard error.
sub zv_command
{
	my ($node, $program, @args) = @_;
	my ($out, $err) = ('', '');
	my $ok = IPC::Run::run([ $node->installed_command($program), @args ], '<', \undef, '>', \$out, '2>', \$err);
	return ($ok, $out, $err);
}

# Starts a psql running one statement in the background; zv_finish_query
# waits for it. The query is sent with the settings given (name => value).
sub zv_start_query
{
	my ($node, $sql, %settings) = @_;
	my ($out, $err) = ('', '');
	my $prefix = join('', map { "SET $_ = '$settings{$_}';" } sort keys %settings);
	my $h = IPC::Run::start(
		[ 'psql', '-XAtq', '-v', 'ON_ERROR_STOP=1', '-v', 'VERBOSITY=verbose', '-d', $node->connstr('postgres'), '-c', $prefix . $sql ],
		'<', \undef, '>', \$out, '2>', \$err);
	return { handle => $h, out => \$out, err => \$err, started => Time::HiRes::time() };
}

# Waits (at most $timeout seconds) for a query started by zv_start_query;
# gives its exit code (undef when it had to be killed), output, error output
# and the seconds from $since (default: its start).
sub zv_finish_query
{
	my ($query, $timeout, $since) = @_;
	$timeout //= 60;
	my $deadline = Time::HiRes::time() + $timeout;
	while ($query->{handle}->pumpable && Time::HiRes::time() < $deadline)
	{
		$query->{handle}->pump_nb;
		usleep(5_000);
	}
	my $code;
	if ($query->{handle}->pumpable)
	{
		$query->{handle}->kill_kill;
	}
	else
	{
		$query->{handle}->finish;
		$code = $query->{handle}->result(0);
	}
	my $seconds = Time::HiRes::time() - ($since // $query->{started});
	my ($out, $err) = (${ $query->{out} }, ${ $query->{err} });
	chomp $out;
	return ($code, $out, $err, $seconds);
}

# The pid of the backend that waits in a call on the channel (an Extension
# wait), once there is one.
sub zv_waiting_backend
{
	my ($node, $channel) = @_;
	my $query = "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Extension' "
	  . "AND query LIKE '%$channel%' AND pid <> pg_backend_pid() LIMIT 1";
	my $deadline = Time::HiRes::time() + 30;
	while (Time::HiRes::time() < $deadline)
	{
		my $pid = $node->safe_psql('postgres', $query);
		return $pid if $pid ne '';
		usleep(10_000);
	}
	die "no call on $channel came to wait";
}

# Runs the queue tool as another OS user (setuid, given by the test
# command); undef when this run has no such tool.
sub zv_other_user
{
	my (@args) = @_;
	my $tool = $ENV{ZOROVUDI_OTHER_USER_TOOL};
	return undef unless $tool && -x $tool;
	my ($out, $err) = ('', '');
	IPC::Run::run([ $tool, @args ], '<', \undef, '>', \$out, '2>', \$err)
	  or die "queue_tool as another user @args: $err";
	return $out;
}

# No process of the server ended on a signal other than the SIGKILLs a test
# sent on purpose.
sub zv_no_crash
{
	my ($node, $name) = @_;
	my $log = PostgreSQL::Test::Utils::slurp_file($node->logfile);
	my @crashes = grep { !/signal 9\b/ } ($log =~ /^.*terminated by signal.*$/mg);
	is(join("\n", @crashes), '', $name // 'no process of the server ended on a signal');
}

# One call in a psql of its own: gives (exit code, output, error output).
sub zv_call
{
	my ($node, $channel, $segment, %settings) = @_;
	my $q = zv_start_query($node, "SELECT kavrin_call('$channel', '$segment', '', '', '', 0, 0)", %settings);
	my ($code, $out, $err) = zv_finish_query($q, 120);
	return ($code, $out, $err);
}

1;
