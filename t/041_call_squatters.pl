# Another local user on the channel: queues made before the application
# server, with a forged reply in them, a channel file of its own, and an
# object named like a queue whose size keeps changing. None of it is used or
# mapped, no forged reply comes back, and kavrin_channels() survives it. The
# operator may name an owner to trust; the setting is checked.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

plan skip_all => 'no tool that acts as another OS user (the test command provides one when run as root)'
  unless defined zv_other_user('remove', 'zv-none');

my $node = zv_node('squatters');
my $other = getpwnam('nobody') ? 'nobody' : die 'no user nobody';

# Queues squatted before the server: writable by all, and a forged reply
# waiting. The server cannot make its queues; calls are refused.
{
	my $channel = zv_channel('squat');
	zv_other_user('create', "request$channel", 4, 1024, '0666');
	zv_other_user('create', "response$channel", 4, 1024, '0666');
	zv_other_user('post', "response$channel", 'forged');
	my ($code, $out, $err) = zv_call($node, $channel, 'mine');
	is($out, '', 'no forged reply comes back');
	like($err, qr/42501/, 'the call is refused as a matter of privilege');
	like($err, qr/failure to open message_queue 'request$channel' refused: owned by $other \(uid \d+\) with mode 0666/,
		'the refusal names the queue, its owner and its mode');
	is(zv_other_user('count', "response$channel"), "1\n", 'the forged reply is not even taken');
	my $facts = $node->safe_psql('postgres',
		"SELECT trusted, request_owner, request_mode, request_messages IS NULL, replies_owed IS NULL "
		  . "FROM kavrin_channels() WHERE channel = '$channel'");
	is($facts, "f|$other|0666|t|t", 'kavrin_channels() lists it as untrusted, without reading it');

	# Not writable by others, but not the server's user either.
	zv_other_user('create', "request$channel", 4, 1024, '0644');
	zv_other_user('create', "response$channel", 4, 1024, '0644');
	($code, $out, $err) = zv_call($node, $channel, 'mine');
	like($err, qr/with mode 0644, and its owner is neither the database server's user, root nor a user named in zorovudi.queue_owners/,
		'a queue of another owner is refused');

	# Once the operator trusts that owner, its queues are used: made writable
	# for the server's group (the tool runs with the caller's group).
	zv_other_user('create', "request$channel", 4, 1024, '0660');
	zv_other_user('create', "response$channel", 4, 1024, '0660');
	$node->append_conf('postgresql.conf', "zorovudi.queue_owners = '$other'");
	$node->reload;
	$node->poll_query_until('postgres', "SELECT current_setting('zorovudi.queue_owners') = '$other'");
	($code, $out, $err) = zv_call($node, $channel, 'mine', 'zorovudi.call_timeout' => '300ms');
	like($err, qr/timed out after \d+ ms waiting for its reply/, "a queue of a trusted owner is used (no server answers)");
	is(zv_other_user('count', "request$channel"), "1\n", 'the request went out');
	$node->append_conf('postgresql.conf', "zorovudi.queue_owners = ''");
	$node->reload;
	zv_other_user('remove', "request$channel");
	zv_other_user('remove', "response$channel");
}

# A channel file of another user beside the server's own queues.
{
	my $channel = zv_channel('squatfile');
	zv_other_user('file', "zorovudi$channel", '0644');
	my $server = zv_server($channel, '--reply', 'segment1');
	my ($code, $out, $err) = zv_call($node, $channel, 'mine');
	is($out, '', 'no call goes through a channel file of another user');
	like($err, qr/failure to lock channel '$channel' .*zorovudi$channel refused: owned by $other/,
		'the refusal names the channel file and its owner');
	zv_stop_server($server);
	zv_other_user('remove', "zorovudi$channel");
}

# The setting names users of this system only, and only a superuser sets it.
{
	my ($code, $out, $err) = $node->psql('postgres', "SET zorovudi.queue_owners = 'no_such_user_zv'");
	like($err, qr/There is no operating-system user "no_such_user_zv"/, 'an unknown user is refused');
	$node->safe_psql('postgres', 'CREATE ROLE zv_plain LOGIN');
	($code, $out, $err) = $node->psql('postgres', "SET ROLE zv_plain; SET zorovudi.queue_owners = 'root'");
	like($err, qr/permission denied to set parameter/, 'only a superuser sets it');
}

# An object named like a queue that shrinks and grows, of another user and
# of the server's own: listing the channels in a loop meanwhile never faults.
{
	my $channel = zv_channel('flip');
	my $own = zv_channel('flipown');
	my @flippers = (
		IPC::Run::start([ $ENV{ZOROVUDI_OTHER_USER_TOOL}, 'flip', "request$channel", 3 ]),
		IPC::Run::start([ $ENV{ZOROVUDI_OTHER_USER_TOOL}, 'flip', "response$channel", 3 ]),
		IPC::Run::start([ tree_root() . '/test/tools/queue_tool', 'flip', "request$own", 3 ]),
		IPC::Run::start([ tree_root() . '/test/tools/queue_tool', 'flip', "response$own", 3 ]));
	my $listed = $node->safe_psql('postgres',
		'DO $$ BEGIN FOR i IN 1..300 LOOP PERFORM count(*) FROM kavrin_channels(); END LOOP; END $$; SELECT 300');
	is($listed, '300', 'kavrin_channels() ran 300 times while the objects flipped');
	$_->finish for @flippers;
}

zv_no_crash($node);
$node->stop;
done_testing();
