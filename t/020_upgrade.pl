# The two ways to the current version give the same extension: a fresh
# CREATE EXTENSION runs the full script, while 1.0 and ALTER EXTENSION UPDATE
# run the released script and every upgrade after it; they are compared
# member by member. A database built on 1.0 keeps working across the update:
# an expression index on an extracted field, a view over the extractors, a
# role granted kavrin_call.
use strict;
use warnings;
use FindBin;
use lib $FindBin::RealBin;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use ZorovudiTest;

my $node = zv_node('upgrade', no_extension => 1);
my $channel = zv_channel('upgrade');
my $server = zv_server($channel, '--reply', 'segment1');
my $role = 'regress_zv_upgrade_app';
$node->safe_psql('postgres',
	join(';', map { "CREATE DATABASE $_ TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'" }
	  qw(fresh updated used))
	  . "; CREATE ROLE $role");

my $control = slurp_file(tree_root() . '/zorovudi.control');
my ($current) = $control =~ /^default_version\s*=\s*'([^']*)'/m;

# Every member of the extension with what defines it, one line each, keyed by
# its description: a function's arguments and defaults, result, volatility,
# strictness, parallel safety, cost, rows, symbol and privileges; an
# aggregate's definition; a type's or a relation's shape; the initial
# privileges that pg_dump compares grants with; and the extension itself.
my $members_sql = <<'SQL';
WITH ext AS (SELECT oid FROM pg_extension WHERE extname = 'zorovudi'),
member AS (
    SELECT d.classid, d.objid, d.objsubid FROM pg_depend d, ext
    WHERE d.refclassid = 'pg_extension'::regclass AND d.refobjid = ext.oid AND d.deptype = 'e'
)
SELECT pg_describe_object(m.classid, m.objid, m.objsubid) || E'\t' || concat_ws(' | ',
    CASE m.classid
    WHEN 'pg_proc'::regclass THEN (
        SELECT concat_ws(' | ', 'kind ' || p.prokind::text, 'arguments (' || pg_get_function_arguments(p.oid) || ')',
            'returns ' || pg_get_function_result(p.oid), 'volatility ' || p.provolatile::text, 'strict ' || p.proisstrict,
            'parallel ' || p.proparallel::text, 'cost ' || p.procost, 'rows ' || p.prorows,
            'security definer ' || p.prosecdef, 'leakproof ' || p.proleakproof, 'language ' || l.lanname,
            'source ' || p.prosrc, 'library ' || p.probin, 'settings ' || p.proconfig::text,
            'support ' || p.prosupport::regproc, 'acl ' || coalesce(p.proacl::text, 'default'),
            (SELECT concat_ws(' ', 'aggregate', a.aggkind, a.aggnumdirectargs, a.aggtransfn::regprocedure,
                 a.aggfinalfn::regprocedure, a.aggcombinefn::regprocedure, a.aggserialfn::regprocedure,
                 a.aggdeserialfn::regprocedure, a.aggmtransfn::regprocedure, a.aggminvtransfn::regprocedure,
                 a.aggmfinalfn::regprocedure, a.aggfinalextra, a.aggmfinalextra, a.aggfinalmodify,
                 a.aggmfinalmodify, a.aggsortop::regoperator, format_type(a.aggtranstype, NULL), a.aggtransspace,
                 format_type(a.aggmtranstype, NULL), a.aggmtransspace, 'init ' || a.agginitval,
                 'minit ' || a.aggminitval)
             FROM pg_aggregate a WHERE a.aggfnoid = p.oid))
        FROM pg_proc p JOIN pg_language l ON l.oid = p.prolang WHERE p.oid = m.objid)
    WHEN 'pg_type'::regclass THEN (
        SELECT concat_ws(' | ', 'type ' || t.typtype::text, 'length ' || t.typlen, 'input ' || t.typinput::regproc,
            'output ' || t.typoutput::regproc, 'base ' || format_type(nullif(t.typbasetype, 0), t.typtypmod),
            'default ' || t.typdefault, 'not null ' || t.typnotnull,
            'attributes ' || (SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod), ', ' ORDER BY a.attnum)
                              FROM pg_attribute a WHERE a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped),
            'labels ' || (SELECT string_agg(e.enumlabel, ', ' ORDER BY e.enumsortorder) FROM pg_enum e WHERE e.enumtypid = t.oid),
            'constraints ' || (SELECT string_agg(pg_get_constraintdef(c.oid), ', ' ORDER BY c.conname)
                               FROM pg_constraint c WHERE c.contypid = t.oid),
            'acl ' || coalesce(t.typacl::text, 'default'))
        FROM pg_type t WHERE t.oid = m.objid)
    WHEN 'pg_class'::regclass THEN (
        SELECT concat_ws(' | ', 'relkind ' || c.relkind::text,
            'columns ' || (SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod)
                                             || CASE WHEN a.attnotnull THEN ' not null' ELSE '' END, ', ' ORDER BY a.attnum)
                           FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped),
            'definition ' || CASE WHEN c.relkind IN ('v', 'm') THEN pg_get_viewdef(c.oid) END,
            'acl ' || coalesce(c.relacl::text, 'default'))
        FROM pg_class c WHERE c.oid = m.objid)
    WHEN 'pg_operator'::regclass THEN (
        SELECT concat_ws(' | ', 'function ' || o.oprcode::regprocedure, 'commutator ' || o.oprcom::regoperator,
            'negator ' || o.oprnegate::regoperator, 'restrict ' || o.oprrest, 'join ' || o.oprjoin,
            'merges ' || o.oprcanmerge, 'hashes ' || o.oprcanhash)
        FROM pg_operator o WHERE o.oid = m.objid)
    WHEN 'pg_cast'::regclass THEN (
        SELECT concat_ws(' | ', 'function ' || c.castfunc::regprocedure, 'context ' || c.castcontext::text,
            'method ' || c.castmethod::text)
        FROM pg_cast c WHERE c.oid = m.objid)
    END,
    'initial privileges ' || (SELECT i.initprivs::text FROM pg_init_privs i
                              WHERE i.classoid = m.classid AND i.objoid = m.objid AND i.objsubid = m.objsubid),
    'comment ' || (SELECT s.description FROM pg_description s
                   WHERE s.classoid = m.classid AND s.objoid = m.objid AND s.objsubid = m.objsubid))
FROM member m
UNION ALL
SELECT 'extension ' || e.extname || E'\t' || concat_ws(' | ', 'version ' || e.extversion,
       'relocatable ' || e.extrelocatable, 'schema ' || e.extnamespace::regnamespace,
       'configuration ' || e.extconfig::regclass[]::text, 'conditions ' || e.extcondition::text)
FROM pg_extension e WHERE e.extname = 'zorovudi';
SQL
# A definition of several lines (a function's body, a view's query) is
# folded into one, so that each member stays one line.
my $one_line_sql = "SELECT replace(m, E'\\n', E'\\\\n') FROM (" . ($members_sql =~ s/;\s*\z//r) . ") AS s(m)";
sub members
{
	my ($db) = @_;
	return { map { split /\t/, $_, 2 } split /\n/, $node->safe_psql($db, $one_line_sql) };
}

# The chain of upgrade scripts from 1.0 to the current version, as the tree
# holds them.
my %next = map { m{/zorovudi--([^-]+)--([^-]+)\.sql$} ? ($1 => $2) : () } glob(tree_root() . '/sql/zorovudi--*--*.sql');
my @chain = ('1.0');
push @chain, $next{ $chain[-1] } while exists $next{ $chain[-1] } && @chain <= keys(%next);
is($chain[-1], $current, "the upgrade scripts lead from 1.0 to $current");
is($node->safe_psql('postgres',
		"SELECT path FROM pg_extension_update_paths('zorovudi') WHERE source = '1.0' AND target = '$current'"),
	join('--', @chain), 'ALTER EXTENSION UPDATE from 1.0 runs every upgrade script in turn');

$node->safe_psql('fresh', 'CREATE EXTENSION zorovudi');
$node->safe_psql('updated', "CREATE EXTENSION zorovudi VERSION '1.0'");
my $at_1_0 = members('updated');
$node->safe_psql('updated', 'ALTER EXTENSION zorovudi UPDATE');
my $fresh = members('fresh');
my $updated = members('updated');

like($at_1_0->{'extension zorovudi'}, qr/^version 1\.0 \|/, 'the members of 1.0 are listed');
like($fresh->{'function kavrin_call(text,text,text,text,text,integer,integer)'},
	qr/^kind f \| arguments \(channel text,/, "the members of a fresh $current are listed with their definitions");
like($fresh->{'extension zorovudi'}, qr/^version \Q$current\E \|/, "a fresh install is at version $current");
my %all = (%$fresh, %$updated);
for my $member (sort keys %all)
{
	is($updated->{$member}, $fresh->{$member}, "1.0 and every upgrade give the fresh install's $member");
}

# A database that uses 1.0.
$node->safe_psql('used', <<SQL);
CREATE EXTENSION zorovudi VERSION '1.0';
CREATE TABLE customer (id integer PRIMARY KEY, rec text NOT NULL);
INSERT INTO customer
SELECT i, 'Name ' || i || E'\\xFE' || 'K' || i || E'\\xFD' || 'P' || (i % 7) || E'\\xFE' || (15000 + i % 365)
          || E'\\xFE' || (i * 61 % 86400)
FROM generate_series(1, 5000) AS i;
CREATE INDEX customer_key ON customer (kavrin_extract_text(rec, 2, 1));
ANALYZE customer;
CREATE VIEW customer_view AS
SELECT id, kavrin_extract_text(rec, 1) AS name, kavrin_extract_text(rec, 2, 2) AS branch,
       kavrin_extract_date(rec, 3) AS born, kavrin_extract_time(rec, 4) AS at, kavrin_count(rec, 2) AS keys
FROM customer;
GRANT SELECT ON customer_view TO $role;
GRANT EXECUTE ON FUNCTION kavrin_call(text, text, text, text, text, integer, integer) TO $role;
GRANT EXECUTE ON FUNCTION kavrin_call(text, bytea, bytea, bytea, bytea, integer, integer) TO $role;
SQL

# What the application sees: the view and both calls as the granted role, and
# a lookup on the indexed field.
my $uses = <<SQL;
SET ROLE $role;
SELECT * FROM customer_view WHERE id % 250 = 0 ORDER BY id;
SELECT kavrin_call('$channel', 'ORDER', '1001', '', '', 7, 0);
SELECT encode(kavrin_call('$channel', '\\x4f5244fe4552'::bytea, ''::bytea, ''::bytea, ''::bytea, 7, 0), 'hex');
RESET ROLE;
SELECT id FROM customer WHERE kavrin_extract_text(rec, 2, 1) = 'K1234';
SQL
my $plan = "EXPLAIN (COSTS OFF) SELECT id FROM customer WHERE kavrin_extract_text(rec, 2, 1) = 'K1234'";

my $before = $node->safe_psql('used', $uses);
like($before, qr/^250\|Name 250\|P5\|2009-10-01\|04:14:10\|2$/m, 'on 1.0 the view answers the granted role');
like($before, qr/^ORDER\n4f5244fe4552\n1234$/m, 'on 1.0 the granted role calls in both forms, and the lookup finds the row');
like($node->safe_psql('used', $plan), qr/Index Scan using customer_key/, 'on 1.0 the lookup uses the expression index');

$node->safe_psql('used', 'ALTER EXTENSION zorovudi UPDATE');
is($node->safe_psql('used', "SELECT extversion FROM pg_extension WHERE extname = 'zorovudi'"),
	$current, "the database that uses 1.0 is updated to $current");
is($node->safe_psql('used', $uses), $before, 'after the update they answer as before');
like($node->safe_psql('used', $plan), qr/Index Scan using customer_key/, 'after the update the lookup still uses the index');

# A database whose views were made by 1.3: they keep taking writes after
# the update, and kavrin_remake_view makes them as this version does, with
# their grants, their defaults and the views built on them kept.
$node->safe_psql('postgres', 'CREATE DATABASE views13');
$node->safe_psql('views13', <<SQL);
CREATE EXTENSION zorovudi VERSION '1.3';
CREATE TABLE customer (id serial PRIMARY KEY, note text, rec text);
INSERT INTO customer (note, rec) VALUES ('a', 'Ada' || E'\\xFE' || '007' || E'\\xFE' || 'kept');
-- What kavrin_create_view('customer_rw', 'customer', 'rec', 'name text 1', 'qty integer 2')
-- of 1.3 ran (the library installed now is this version's).
CREATE VIEW public.customer_rw AS SELECT t.id, t.note, public.kavrin_extract_text2(t.rec, 1, 0, 0) AS name, r.qty
  FROM public.customer t, public.kavrin_to_record(t.rec, '2') AS r(qty integer);
CREATE RULE kavrin_update AS ON UPDATE TO public.customer_rw DO INSTEAD UPDATE public.customer t
  SET id = new.id, note = new.note, rec = public.kavrin_write(t.rec, ARRAY['1', '2']::text[], ARRAY['name', 'qty']::text[],
      ARRAY[NULL, old.qty IS DISTINCT FROM new.qty]::boolean[], new.name, new.qty)
  WHERE t.id = ANY (ARRAY[old.id])
  RETURNING t.id, t.note, public.kavrin_extract_text2(t.rec, 1, 0, 0) AS name,
            (SELECT r.qty FROM public.kavrin_to_record(t.rec, '2') AS r(qty integer)) AS qty;
CREATE RULE kavrin_insert AS ON INSERT TO public.customer_rw DO INSTEAD INSERT INTO public.customer AS t (id, note, rec)
  VALUES (new.id, new.note, public.kavrin_write(''::text, ARRAY['1', '2']::text[], ARRAY['name', 'qty']::text[],
          ARRAY[new.name IS NOT NULL, new.qty IS NOT NULL]::boolean[], new.name, new.qty))
  RETURNING t.id, t.note, public.kavrin_extract_text2(t.rec, 1, 0, 0) AS name,
            (SELECT r.qty FROM public.kavrin_to_record(t.rec, '2') AS r(qty integer)) AS qty;
CREATE RULE kavrin_delete AS ON DELETE TO public.customer_rw DO INSTEAD DELETE FROM public.customer t
  WHERE t.id = ANY (ARRAY[old.id])
  RETURNING t.id, t.note, public.kavrin_extract_text2(t.rec, 1, 0, 0) AS name,
            (SELECT r.qty FROM public.kavrin_to_record(t.rec, '2') AS r(qty integer)) AS qty;
ALTER VIEW public.customer_rw ALTER COLUMN id SET DEFAULT nextval('customer_id_seq'::regclass);
CREATE VIEW customer_names AS SELECT id, name FROM customer_rw;
GRANT SELECT, UPDATE, INSERT ON customer_rw TO $role;
GRANT USAGE ON SEQUENCE customer_id_seq TO $role;
SQL
my $writes = <<SQL;
SET ROLE $role;
UPDATE customer_rw SET name = name || '+' WHERE id = 1 RETURNING id, name, qty;
INSERT INTO customer_rw (id, note, name, qty) VALUES (2, 'b', 'Bob', 2) RETURNING id, name, qty;
RESET ROLE;
SELECT string_agg(id || ':' || kavrin_show(rec), ',' ORDER BY id) FROM customer;
SELECT string_agg(name, ',' ORDER BY id) FROM customer_names;
SQL
my $on_1_3 = $node->safe_psql('views13', "BEGIN; $writes ROLLBACK;");
$node->safe_psql('views13', 'ALTER EXTENSION zorovudi UPDATE');
is($node->safe_psql('views13', "BEGIN; $writes ROLLBACK;"), $on_1_3, 'a view made by 1.3 writes as before after the update');
is($node->safe_psql('views13',
		"SELECT count(*) FROM pg_rewrite WHERE ev_class = 'customer_rw'::regclass AND pg_get_ruledef(oid) ~ 'kavrin_view_key'"),
	'0', "the view made by 1.3 keeps 1.3's rules until it is made again");
$node->safe_psql('views13', q{SELECT kavrin_remake_view(c.oid) FROM pg_class c
	JOIN pg_rewrite r ON r.ev_class = c.oid AND r.rulename = 'kavrin_update' WHERE c.relkind = 'v'});
is($node->safe_psql('views13',
		"SELECT count(*) FROM pg_rewrite WHERE ev_class = 'customer_rw'::regclass AND pg_get_ruledef(oid) ~ 'kavrin_view_key'"),
	'2', "made again, it has this version's rules");
is($node->safe_psql('views13', "BEGIN; $writes ROLLBACK;"), $on_1_3,
	'made again, it writes as before, for the granted role and through the view on it');
like($node->safe_psql('views13', "SELECT pg_get_expr(adbin, adrelid) FROM pg_attrdef WHERE adrelid = 'customer_rw'::regclass"),
	qr/^nextval\('customer_id_seq'::regclass\)$/, 'made again, it keeps the default of its key');

zv_stop_server($server);
$node->stop;
done_testing();
