# kavrin_call against reference servers of this test: the request record as
# the server receives it, replies of every size in both forms, the errors of
# a channel without a server, names too long or holding a slash, strictness, privileges;
# then the call timeout setting and the channel list.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my $node = zv_node('call');
sub query { return $node->safe_psql('postgres', $_[0]); }

# echo answers with the request record it received, seg with segment 1,
# empty with 0 bytes, full with 262144 bytes (byte i is i mod 251); each has
# queues of 16 messages of at most 262144 bytes.
my %channel = map { $_ => zv_channel($_) } qw(echo seg empty full);
my @servers = (
	zv_server($channel{echo},  '--reply', 'echo'),
	zv_server($channel{seg},   '--reply', 'segment1'),
	zv_server($channel{empty}, '--reply', 'bytes:0'),
	zv_server($channel{full},  '--reply', 'bytes:262144'));
my ($echo, $seg, $empty, $full) = @channel{qw(echo seg empty full)};
my $missing = zv_channel('missing');

# Replies, as the server sent them.
my @replies = (
	[ 'the request of the worked example, as the server received it',
	  "SELECT kavrin_call('$echo', 'ab'::bytea, '', 'xyz', 'Q', 7, -1)",
	  '\x22000000020000006162000000000300000078797a010000005107000000ffffffff' ],
	[ 'an empty request: the lengths and the integers alone',
	  "SELECT kavrin_call('$echo', ''::bytea, '', '', '', 0, 0)",
	  '\x1c000000000000000000000000000000000000000000000000000000' ],
	[ 'bytea segments travel unchanged, zero bytes and marks included',
	  "SELECT kavrin_call('$seg', '\\x00fefdfc00ff'::bytea, 'x', 'y', 'z', 0, 0)",
	  '\x00fefdfc00ff' ],
	[ 'text segments travel unchanged, marks included',
	  "SELECT translate(kavrin_call('$seg', 'A' || E'\\xFE' || 'B' || E'\\xFD' || 'C', '', '', '', 1, 2), E'\\xFE\\xFD\\xFC', '^]\\')",
	  'A^B]C' ],
	[ 'a reply is a record the extractors read',
	  "SELECT kavrin_extract_text(kavrin_call('$seg', 'one' || E'\\xFE' || 'two', '', '', '', 0, 0), 2)",
	  'two' ],
	[ 'an empty reply is an empty value, not NULL, in both forms',
	  "SELECT kavrin_call('$empty', ''::bytea, '', '', '', 0, 0), kavrin_call('$empty', '', '', '', '', 0, 0) = ''",
	  '\x|t' ],
	[ 'a reply of the queue\'s full size arrives whole',
	  "SELECT octet_length(r), r = (SELECT string_agg(set_byte('\\x00'::bytea, 0, i % 251), '' ORDER BY i)
	                                 FROM generate_series(0, 262143) AS i)
	   FROM (SELECT kavrin_call('$full', ''::bytea, '', '', '', 0, 0) AS r) t",
	  '262144|t' ],
	[ 'strict: a NULL argument gives NULL and nothing is sent',
	  "SELECT kavrin_call(NULL, 'a', 'b', 'c', 'd', 0, 0) IS NULL, kavrin_call('$missing', 'a', NULL, 'c', 'd', 0, 0) IS NULL,
	          kavrin_call('$missing', 'a'::bytea, 'b', 'c', 'd', NULL, 0) IS NULL",
	  't|t|t' ],
	[ 'volatile, parallel unsafe and strict in both forms',
	  "SELECT p.oid::regprocedure, provolatile, proparallel, proisstrict FROM pg_proc p
	   WHERE proname = 'kavrin_call' ORDER BY p.oid::regprocedure::text",
	  "kavrin_call(text,bytea,bytea,bytea,bytea,integer,integer)|v|u|t\n"
		. "kavrin_call(text,text,text,text,text,integer,integer)|v|u|t" ]);
is(query($_->[1]), $_->[2], $_->[0]) for @replies;

# Errors, with the server's and the library's texts.
my $no_queue = "ERROR:  zorovudi kavrin_call failed. zorovudi failure to open message_queue 'request$missing' No such file or directory ";
my @errors = (
	[ 'a text reply is checked against the database encoding (the echoed record holds zero bytes), with its SQLSTATE',
	  "DO \$\$ BEGIN PERFORM kavrin_call('$echo', 'ab', '', 'xyz', 'Q', 7, -1);
	   EXCEPTION WHEN character_not_in_repertoire THEN RAISE EXCEPTION '%', SQLERRM; END \$\$",
	  "ERROR:  zorovudi kavrin_call: the reply on channel '$echo' is not valid in the database encoding\n"
		. "CONTEXT:  PL/pgSQL function inline_code_block line 2 at RAISE" ],
	[ 'a reply that is not valid in the encoding: where, and what to call instead',
	  "SELECT kavrin_call('$echo', 'ab', '', 'xyz', 'Q', 7, -1)",
	  "ERROR:  zorovudi kavrin_call: the reply on channel '$echo' is not valid in the database encoding\n"
		. "DETAIL:  invalid byte sequence for encoding \"SQL_ASCII\": 0x00 (at byte 2 of 34)\n"
		. "HINT:  Call the bytea form, kavrin_call(channel, bytea, bytea, bytea, bytea, integer, integer), to take a reply of any bytes." ],
	[ 'no server on the channel: the queue error, text form',
	  "SELECT kavrin_call('$missing', 'a', 'b', 'c', 'd', 0, 0)", $no_queue ],
	[ 'no server on the channel: the queue error, bytea form',
	  "SELECT kavrin_call('$missing', 'a'::bytea, 'b', 'c', 'd', 0, 0)", $no_queue ],
	[ 'a channel name of 248 bytes is refused before anything is opened',
	  "SELECT kavrin_call(repeat('c', 248), 'a', 'b', 'c', 'd', 0, 0)",
	  "ERROR:  zorovudi kavrin_call: channel name of 248 bytes is too long\nDETAIL:  A channel name has at most 247 "
		. "bytes: its queues and its file, \"response\" or \"zorovudi\" and the name, are files in /dev/shm, whose names "
		. "have at most 255." ],
	[ 'a channel name holding a slash is refused before anything is opened',
	  "SELECT kavrin_call('a/b', 'a', 'b', 'c', 'd', 0, 0)",
	  "ERROR:  zorovudi kavrin_call: channel name \"a/b\" holds a \"/\"\n"
		. "DETAIL:  A channel's queues and file are named directly in /dev/shm." ]);
is(zv_error($node, 'postgres', $_->[1]), $_->[2], $_->[0]) for @errors;

# Only granted roles may call it; the extractors stay open to everyone.
query(
	"CREATE ROLE regress_zv_app; CREATE ROLE regress_zv_other;
	 GRANT EXECUTE ON FUNCTION kavrin_call(text, text, text, text, text, integer, integer) TO regress_zv_app");
is(zv_error($node, 'postgres', "SET ROLE regress_zv_other; SELECT kavrin_call('$seg', 'x', '', '', '', 0, 0)"),
	'ERROR:  permission denied for function kavrin_call', 'a role not granted may not call');
is(query("SET ROLE regress_zv_other; SELECT kavrin_extract_text('a' || E'\\xFE' || 'b', 2)"),
	'b', 'a role not granted may extract');
is(query("SET ROLE regress_zv_app; SELECT kavrin_call('$seg', 'granted', '', '', '', 0, 0)"),
	'granted', 'the granted role calls the granted form');
is(zv_error($node, 'postgres', "SET ROLE regress_zv_app; SELECT kavrin_call('$seg', 'granted'::bytea, '', '', '', 0, 0)"),
	'ERROR:  permission denied for function kavrin_call', 'a grant of one form does not open the other');

# zorovudi.call_timeout: milliseconds, 0 (no limit) by default, settable by
# any user; other names under the prefix are refused.
is(query("SHOW zorovudi.call_timeout; SET zorovudi.call_timeout = '2s'; SHOW zorovudi.call_timeout;
          SET zorovudi.call_timeout = 250; SHOW zorovudi.call_timeout"),
	"0\n2s\n250ms", 'the timeout is 0 by default and read in milliseconds or with a unit');
# From 18 the range is written with its unit.
like(zv_error($node, 'postgres', 'SET zorovudi.call_timeout = -1'),
	qr/^ERROR:  -1 ms is outside the valid range for parameter "zorovudi.call_timeout" \(0( ms)? \.\. 2147483647( ms)?\)$/,
	'a negative timeout is refused with the valid range');
is(query("SET zorovudi.call_timeout = 250; SET ROLE regress_zv_other;
          SELECT name, setting, unit, context, vartype, min_val, max_val, boot_val
          FROM pg_settings WHERE name = 'zorovudi.call_timeout'"),
	'zorovudi.call_timeout|250|ms|user|integer|0|2147483647|0', 'the setting as pg_settings shows it, set by any role');
is(zv_error($node, 'postgres', 'SET zorovudi.no_such_setting = 1'),
	qq{ERROR:  invalid configuration parameter name "zorovudi.no_such_setting"\nDETAIL:  "zorovudi" is a reserved prefix.},
	'other names under the prefix are refused');
is(query("SET zorovudi.call_timeout = '10s'; SELECT kavrin_call('$seg', 'within the limit', '', '', '', 0, 0)"),
	'within the limit', 'a call within its limit answers as without one');

# The channels, their queues' facts, and no reply owed: every call so far got
# its reply (NULL would mean no call was made). The servers run as this
# test's user, with queues only it may use: trusted.
my $owner = getpwuid($<);
my $list = join(', ', map { "'$_'" } sort values %channel);
is( query(
		"SELECT channel, request_messages, request_max_messages, request_max_message_size, request_owner,
                request_locked_by, response_messages, response_max_messages, response_max_message_size,
                response_owner, response_locked_by, replies_owed, request_mode, response_mode, trusted
         FROM kavrin_channels() WHERE channel IN ($list) ORDER BY channel"),
	join("\n", map { "$_|0|16|262144|$owner||0|16|262144|$owner||0|0600|0600|t" } sort values %channel),
	'kavrin_channels lists each served channel with its queues and no reply owed');
is(query("SELECT p.oid::regprocedure, proretset, provolatile, proparallel,
                 has_function_privilege('public', p.oid, 'EXECUTE')
          FROM pg_proc p WHERE proname = 'kavrin_channels'"),
	'kavrin_channels()|t|v|s|f', 'kavrin_channels is a volatile set-returning function, not open to PUBLIC');
is(zv_error($node, 'postgres', 'SET ROLE regress_zv_other; SELECT count(*) FROM kavrin_channels()'),
	'ERROR:  permission denied for function kavrin_channels', 'a role not granted may not list the channels');

zv_stop_server($_) for @servers;
$node->stop;
done_testing();
