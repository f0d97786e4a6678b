# A backend keeps the channels it calls, each one's two queues and its file
# as one unit. One session calls, round after round, more channels than it
# keeps queue mappings for in 1.2, among them channels made only half (a
# request queue without its response queue, as while a server starts): every
# served call gets its own token back, every half-made one fails naming its
# missing response queue, and no request ever lands on another queue.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my $node = zv_node('cache');
my @served = map { zv_channel("cache$_") } 1 .. 14;
my @servers = map { zv_server($_, '--reply', 'segment1') } @served;
my @half = map { zv_channel("half$_") } 1 .. 3;
zv_tool('create', "request$_", 4, 4096, '0600') for @half;

# In turn: five served, one half-made, and so on, three rounds.
my @turn;
for my $i (0 .. $#served)
{
	push @turn, $served[$i];
	push @turn, $half[ ($i / 5) % 3 ] if $i % 5 == 4;
}
push @turn, @half;
my $list = join(',', map { "'$_'" } @turn);
$node->safe_psql('postgres', "CREATE FUNCTION rounds(channels text[]) RETURNS text LANGUAGE plpgsql AS \$\$
DECLARE
    ok int := 0; wrong int := 0; refused int := 0; other text := '';
    token text; reply text;
BEGIN
    FOR round IN 1..3 LOOP
        FOREACH token IN ARRAY channels LOOP
            BEGIN
                reply := kavrin_call(token, token || ' ' || round, '', '', '', round, 0);
                IF reply = token || ' ' || round THEN ok := ok + 1; ELSE wrong := wrong + 1; END IF;
            EXCEPTION WHEN OTHERS THEN
                IF SQLERRM LIKE '%failure to open message_queue ''response' || token || ''' No such file%' THEN
                    refused := refused + 1;
                ELSE
                    other := other || SQLERRM || E'\\n';
                END IF;
            END;
        END LOOP;
    END LOOP;
    RETURN format('ok %s wrong %s half %s other [%s]', ok, wrong, refused, other);
END \$\$");
my $half_calls = 3 * (@turn - @served);
is($node->safe_psql('postgres', "SELECT rounds(ARRAY[$list])"), "ok ${\ (3 * @served)} wrong 0 half $half_calls other []",
	'over 17 channels with 3 half-made, every served call gets its own reply and every half-made one fails on its response queue');
# Nothing is sent on a channel whose response queue is missing.
is(join(',', map { zv_tool('count', "request$_") =~ s/\n//r } @half), '0,0,0',
	'no request was put on a half-made channel');
is( $node->safe_psql('postgres',
		"SELECT count(*) || ' ' || sum(request_messages + response_messages) || ' ' || sum(replies_owed)
		 FROM kavrin_channels() WHERE channel = ANY (ARRAY[$list])"),
	'14 0 0',
	'the served channels hold no message and owe nothing');

# The half-made channels' servers finish starting (their response queues
# come, beside request queues this backend has mapped already).
for my $channel (@half)
{
	zv_tool('create', "response$channel", 4, 4096, '0600');
	push @servers, zv_server($channel, '--reply', 'segment1', '--reopen');
}
is( $node->safe_psql('postgres', "SELECT rounds(ARRAY[$list])"),
	'ok ' . 3 * @turn . ' wrong 0 half 0 other []',
	'once they are whole, every call on the 17 channels gets its own reply');

zv_stop_server($_) for @servers;
zv_no_crash($node);
done_testing();
