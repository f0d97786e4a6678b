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

our @EXPORT = qw(zv_node zv_channel zv_server zv_stop_server zv_tool zv_error zv_command tree_root);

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
	$node->append_conf('postgresql.conf', $preload . "fsync = off\n" . ($opts{conf} // ''));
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

1;
