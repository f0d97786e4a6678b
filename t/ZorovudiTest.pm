# What the process tests under t/ share: clusters that preload the library,
# reference application servers, channel names that no other run on the
# host can meet, sessions that wait in calls and the interrupts that end
# them, pgbench runs and the memory of their backends.
package ZorovudiTest;

use strict;
use warnings;

use Exporter 'import';
use File::Basename qw(dirname);
use Cwd qw(abs_path);
use IPC::Run ();
use Time::HiRes qw(usleep time);
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;

our @EXPORT = qw(zv_node zv_channel zv_server zv_held_server zv_release zv_server_said zv_stop_server zv_server_pid
  zv_tool zv_error zv_command tree_root
  zv_start_query zv_finish_query zv_waiting_backend zv_other_user zv_no_crash zv_call
  zv_background zv_waiting_pid zv_finish zv_interrupt zv_timed_psql zv_pgbench zv_restart
  zv_pgbench_pids zv_private_memory zv_memory_flat zv_sleep_until);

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
my @channels;
sub zv_channel
{
	my ($stem) = @_;
	push @channels, "zv${stem}_$$" . '_' . (@channels + 1);
	return $channels[-1];
}

# A channel's file beside its queues outlives every call and cluster, and a
# server killed on purpose leaves its queues: the run removes what is left of
# its channels, and of the channels a test named after one of them (a name
# holds the run's process id, so none is another run's). The servers are
# stopped first (END blocks run last first).
END
{
	unlink map { glob("/dev/shm/zorovudi$_* /dev/shm/request$_* /dev/shm/response$_*") } @channels;
}

# Servers still running when the test ends (a test that died, say) are
# stopped; $? is the test's exit status, which waiting for them would change.
my @servers;
END { local $?; zv_stop_server($_) for @servers; }

# Starts the reference server on a channel with further options and waits
# for its "ready"; gives a handle for zv_stop_server.
sub zv_server
{
	my ($channel, @options) = @_;
	my ($out, $err) = ('', '');
	my $bin = tree_root() . '/server/kavrin_server';
	my $h = IPC::Run::start([ $bin, '--channel', $channel, @options ], '<', \undef, '>', \$out, '2>', \$err);
	my $server = { handle => $h, out => \$out, err => \$err, channel => $channel };
	push @servers, $server;
	for (1 .. 200)
	{
		$h->pump_nb;
		return $server if $out =~ /^ready$/m;
		last unless $h->pumpable;
		usleep(25_000);
	}
	BAIL_OUT("kavrin_server --channel $channel did not start: $err");
}

# Starts the reference server holding each reply (--hold) until zv_release
# lets it go, so that a test can do what it must while a call waits, however
# slow the machine; gives a handle for zv_server, zv_release and
# zv_server_said.
my $held = 0;
sub zv_held_server
{
	my ($channel, @options) = @_;
	my $file = "${PostgreSQL::Test::Utils::tmp_check}/hold_" . $$ . '_' . ++$held;
	PostgreSQL::Test::Utils::append_to_file($file, "0\n");
	my $server = zv_server($channel, '--hold', $file, @options);
	$server->{hold} = $file;
	return $server;
}

# What a held server's file holds to let every reply go, taken or to come.
our $zv_all = 1_000_000_000;

# Lets a held server answer the requests it takes, up to number $through
# (counting every request it took; 'all': every one until zv_release holds
# them again with 0); with wait => 1, waits until it has answered that one.
sub zv_release
{
	my ($server, $through, %opts) = @_;
	$through = $zv_all if $through eq 'all';
	my $file = $server->{hold};
	open(my $out, '>', "$file.new") or die "$file.new: $!";
	print $out "$through\n";
	close($out) or die "$file.new: $!";
	rename("$file.new", $file) or die "$file: $!";
	zv_server_said($server, "replied $through") if $opts{wait};
}

# Waits until the held server printed the line given ("took 3": it has taken
# request 3 and holds its reply; "replied 3").
sub zv_server_said
{
	my ($server, $line) = @_;
	my $deadline = time + 180;
	while (time < $deadline)
	{
		$server->{handle}->pump_nb;
		return 1 if ${ $server->{out} } =~ /^\Q$line\E$/m;
		usleep(5_000);
	}
	die "kavrin_server on $server->{channel} never said '$line': ${ $server->{err} }";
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

# The process id of a server that zv_server started.
sub zv_server_pid
{
	my ($server) = @_;
	return $server->{handle}{KIDS}[0]{PID};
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

# psql in the background on the node's database "postgres", running each
# statement in turn (a ";" is added unless it is a meta-command or ends with
# ";" or a newline, as a script does; an error does not stop it) under the
# application name, by which zv_waiting_pid finds its backend.
my $scripts = 0;
sub zv_background
{
	my ($node, $name, @statements) = @_;
	my ($out, $err) = ('', '');
	# A file: IPC::Run feeds a standard input only while it is pumped.
	my $script = "${PostgreSQL::Test::Utils::tmp_check}/session_" . $$ . '_' . ++$scripts . '.sql';
	PostgreSQL::Test::Utils::append_to_file($script, join("\n", map { /^\\|[;\n]\z/ ? $_ : "$_;" } @statements) . "\n");
	local $ENV{PGAPPNAME} = $name;
	my $h = IPC::Run::start([ 'psql', '-X', '-qAt', '-d', $node->connstr('postgres'), '-f', $script ],
		'<', \undef, '>', \$out, '2>', \$err);
	return { handle => $h, out => \$out, err => \$err, name => $name, node => $node };
}

# Waits until the session of zv_background waits inside kavrin_call, with
# the wait_event_type given (by default Extension, a queue wait; Lock for
# another call's channel; '*' for any or none), and gives its backend's pid.
# With a test name, that it came to wait so is a test of its own.
sub zv_waiting_pid
{
	my ($session, $event_type, $test_name) = @_;
	my $node = $session->{node};
	my $who = "application_name = '$session->{name}' AND backend_type = 'client backend'";
	$event_type //= 'Extension';
	my $waiting = $event_type eq '*' ? "state = 'active'" : "wait_event_type = '$event_type'";
	my $found = $node->poll_query_until('postgres',
		"SELECT count(*) = 1 FROM pg_stat_activity WHERE $who AND query LIKE '%kavrin_call%' AND $waiting");
	ok($found, $test_name) if defined $test_name;
	$found or die "the session $session->{name} never waited in kavrin_call ($event_type)";
	$session->{pid} = $node->safe_psql('postgres', "SELECT pid FROM pg_stat_activity WHERE $who");
	return $session->{pid};
}

# Waits for the session of zv_background to end; gives what it printed on
# its standard output (without the last newline) and its standard error.
sub zv_finish
{
	my ($session) = @_;
	eval { $session->{handle}->finish; };
	$session->{status} = $session->{handle}->result(0);
	chomp(my $out = ${ $session->{out} });
	return ($out, ${ $session->{err} });
}

# Sends pg_cancel_backend or pg_terminate_backend (from another session) to
# the backend of a session that zv_waiting_pid found, and gives the seconds
# until the session ended, then what it printed (as zv_finish).
sub zv_interrupt
{
	my ($session, $function) = @_;
	my $start = time;
	$session->{node}->safe_psql('postgres', "SELECT $function($session->{pid})");
	my ($out, $err) = zv_finish($session);
	my $took = time - $start;
	note sprintf('%s(%d) ended the session %s in %.3f s', $function, $session->{pid}, $session->{name}, $took);
	return ($took, $out, $err);
}

# Runs the statements in one psql session (an error does not stop it);
# gives the seconds it took, its standard output and its standard error.
sub zv_timed_psql
{
	my ($node, $sql, %opts) = @_;
	my ($out, $err) = ('', '');
	my $start = time;
	$node->psql($opts{db} // 'postgres', $sql, stdout => \$out, stderr => \$err, on_error_stop => 0);
	my $took = time - $start;
	note sprintf('%.3f s: %s', $took, $sql =~ s/\s+/ /gr);
	return ($took, $out, $err);
}

# pgbench on the node's database "postgres" with the arguments given, its
# backends under the application name "pgbench". Waits for it and gives its
# exit status, standard output and standard error; with background, gives
# the run at once (zv_finish waits for it and leaves its status in
# {status}).
sub zv_pgbench
{
	my ($node, $args, %opts) = @_;
	my ($out, $err) = ('', '');
	local $ENV{PGAPPNAME} = 'pgbench';
	my $h = IPC::Run::start([ 'pgbench', '-h', $node->host, '-p', $node->port, @$args, 'postgres' ],
		'<', \undef, '>', \$out, '2>', \$err);
	my $run = { handle => $h, out => \$out, err => \$err, node => $node };
	return $run if $opts{background};
	eval { $h->finish; };
	return ($h->result(0), $out, $err);
}

# The pids of the node's pgbench backends.
sub zv_pgbench_pids
{
	my ($node) = @_;
	return split /\n/,
	  $node->safe_psql('postgres',
		"SELECT pid FROM pg_stat_activity WHERE application_name = 'pgbench' AND backend_type = 'client backend'");
}

# The private resident memory (RssAnon, kB) of each process given that is
# alive: the least of five readings 0.1 s apart, so that what a query in
# flight holds for the moment does not count. Gives a hash by pid.
sub zv_private_memory
{
	my (@pids) = @_;
	my %least;
	for (1 .. 5)
	{
		for my $pid (@pids)
		{
			open(my $status, '<', "/proc/$pid/status") or next;
			while (<$status>)
			{
				$least{$pid} = $1 if /^RssAnon:\s+(\d+)/ && (!defined $least{$pid} || $1 < $least{$pid});
			}
		}
		usleep(100_000);
	}
	return \%least;
}

# Allowed growth of a backend's RssAnon between two readings under load, in
# kB. Measured in the load tests: at most about 125 kB in the extractor run
# (the heap settling, in both directions), 0 kB in the call runs. 512 kB is
# four times that; t/064_load.pl gives the leaks per operation it catches.
my $memory_growth_limit_kb = 512;

# Checks two readings of zv_private_memory: every one of the processes
# expected read in both, and none grew by more than the limit.
sub zv_memory_flat
{
	my ($name, $expected, $before, $after) = @_;
	my ($read, $most, $who) = (0, 0, 0);
	for my $pid (grep { exists $after->{$_} } keys %$before)
	{
		$read++;
		my $growth = $after->{$pid} - $before->{$pid};
		($most, $who) = ($growth, $pid) if $read == 1 || $growth > $most;
	}
	note sprintf('%s: memory of %d backends read twice, RssAnon %d..%d kB at first; most growth %d kB (pid %d)',
		$name, $read, (sort { $a <=> $b } values %$before)[ 0, -1 ], $most, $who);
	is($read, $expected, "$name: the memory of every client's backend was read twice");
	cmp_ok($most, '<=', $memory_growth_limit_kb, "$name: no backend's private memory grew by more than the limit");
}

# Sleeps until the moment given (epoch seconds).
sub zv_sleep_until
{
	my ($moment) = @_;
	my $left = $moment - time;
	usleep($left * 1_000_000) if $left > 0;
}

# pg_ctl restart with the shutdown mode given (fast, immediate).
sub zv_restart
{
	my ($node, $mode) = @_;
	PostgreSQL::Test::Utils::system_or_bail('pg_ctl', '-w', '-D', $node->data_dir, '-l', $node->logfile,
		'-m', $mode, 'restart');
	# The node's record of its postmaster's pid, which teardown uses.
	$node->_update_pid(1);
	return;
}

1;
