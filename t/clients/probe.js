// What node-postgres does with records holding marks, in each setting that
// t/070_client_programs.pl checks: lines as t/clients/probe.py prints them.
//     node probe.js DBNAME    (the demo table customer, libpq environment)
'use strict';
const path = require('path');
const { Client } = require(path.join(__dirname, '../../examples/node/node_modules/pg'));

const F = Buffer.from([0xfe]), V = Buffer.from([0xfd]);
const b = (s) => Buffer.from(s, 'latin1');
const READ = Buffer.concat([b('555-0101'), V, b('555-0102')]);
const PART = Buffer.concat([b('555-0200'), V, b('555-0201')]);
const RECORD = Buffer.concat([b('Edsger Dijkstra'), F, PART, F, F, b('-13748')]);
const SHOWN_RECORD = 'Edsger Dijkstra^555-0200]555-0201^^-13748';
const SHOWN_1 = b('Ada Lovelace^555-0101]555-0102^disk\\2\\19.90]tape\\10\\3.50^-55538^20813.75^5400^disk]tape]label^2]10]^1990]350]10');

// As t/clients/verdicts.py judges: a string of code points below 256 as those
// bytes, any other as UTF-8.
function verdict(value, want) {
  const got = Buffer.isBuffer(value) ? value
    : /^[\u0000-\u00ff]*$/.test(value) ? b(value) : Buffer.from(value, 'utf8');
  if (got.equals(want)) return 'exact';
  if (got.includes(Buffer.from([0xef, 0xbf, 0xbd]))) return 'silent U+FFFD';
  if (got.subarray(0, 2).toString() === '\\x') return 'silent hex text';
  if ([0xbc, 0xbd, 0xbe].some((m) => got.includes(Buffer.from([0xc3, 0x83, 0xc2, m])))) return 'silent UTF-8 marks twice';
  if ([0xbc, 0xbd, 0xbe].some((m) => got.includes(Buffer.from([0xc3, m])))) return 'silent UTF-8 marks';
  return 'silent other ' + got.toString('hex');
}

async function probes(setting, client, query, textRecords) {
  const say = (name, result) => console.log(['node-postgres', setting, name, result].join('\t'));
  const asBytes = textRecords ? "convert_to(rec, 'SQL_ASCII')" : 'rec';
  async function probe(name, work) {
    let result;
    try {
      await client.query('BEGIN');
      result = await work();
    } catch (error) {
      result = 'error ' + String(error.message).split('\n')[0];
    }
    await client.query('ROLLBACK').catch(() => {});
    say(name, result);
  }
  const one = async (sql, values) => Object.values((await query(sql, values)).rows[0])[0];
  const read = async (sql, want) => verdict(await one(sql), want);
  async function stored(sql, value, column, want) {
    await query(sql, [value]);
    return verdict(Buffer.from(await one(`SELECT encode(${column}, 'hex') FROM customer WHERE id = 9`), 'hex'), want);
  }
  const seed = () => client.query('INSERT INTO customer SELECT 9, rec FROM customer WHERE id = 2');
  const part = 'UPDATE customer SET rec = kavrin_replace(rec, 2, 0, 0, $1) WHERE id = 9';
  const field2 = 'kavrin_extract_bytea(rec, 2)';
  if (textRecords) await probe('read text', () => read('SELECT kavrin_extract_text(rec, 2) FROM customer WHERE id = 1', READ));
  await probe('read bytea', () => read('SELECT kavrin_extract_bytea(rec, 2) FROM customer WHERE id = 1', READ));
  await probe('read kavrin_show', () => read('SELECT kavrin_show(rec) FROM customer WHERE id = 1', SHOWN_1));
  await probe('write part str', async () => { await seed(); return stored(part, PART.toString('latin1'), field2, PART); });
  await probe('write part Buffer', async () => { await seed(); return stored(part, PART, field2, PART); });
  await probe('write part Buffer as $1::bytea', async () => {
    await seed();
    return stored(part.replace('$1', '$1::bytea'), PART, field2, PART);
  });
  const insert = 'INSERT INTO customer VALUES (9, $1)';
  await probe('write record str', () => stored(insert, RECORD.toString('latin1'), asBytes, RECORD));
  await probe('write record Buffer', () => stored(insert, RECORD, asBytes, RECORD));
  if (textRecords) {
    await probe('write kavrin_record_text(Buffer)',
      () => stored('INSERT INTO customer VALUES (9, kavrin_record_text($1))', RECORD, asBytes, RECORD));
  }
  const parse = textRecords ? 'kavrin_parse_text' : 'kavrin_parse';
  await probe(`write ${parse}(str)`,
    () => stored(`INSERT INTO customer VALUES (9, ${parse}($1))`, SHOWN_RECORD, asBytes, RECORD));
  await probe('kavrin_show round trip', async () => {
    // kavrin_show of records holding every byte value, text and bytea, sent
    // back as a plain string: kavrin_parse gives the bytes again.
    const every = "decode(string_agg(lpad(to_hex(b), 2, '0'), '' ORDER BY b), 'hex')";
    const sources = [[`SELECT ${every} FROM generate_series(0, 255) AS b`, 'kavrin_parse'],
      [textRecords ? `SELECT convert_from(${every}, 'SQL_ASCII') FROM generate_series(1, 255) AS b`
        : "SELECT string_agg(chr(c), '' ORDER BY c) FROM generate_series(1, 1000) AS c", 'kavrin_parse_text']];
    for (const [source, parseFn] of sources) {
      const shown = await one(`SELECT kavrin_show(x) FROM (${source}) AS s(x)`);
      if (!(await one(`SELECT ${parseFn}($1) = x FROM (${source}) AS s(x)`, [shown]))) return 'silent changed';
    }
    return 'exact';
  });
}

async function main() {
  const dbname = process.argv[2];
  for (const setting of ['default', "SET client_encoding 'LATIN1'", 'binary: true']) {
    const client = new Client({ database: dbname });
    await client.connect();
    if (setting.startsWith('SET')) await client.query("SET client_encoding TO 'LATIN1'");
    const binary = setting === 'binary: true';
    const query = (text, values) => client.query(binary ? { text, values, binary: true } : { text, values });
    const encoding = (await client.query('SHOW server_encoding')).rows[0].server_encoding;
    await probes(setting, client, query, encoding === 'SQL_ASCII');
    await client.end();
  }
  // Neither connection setting changes the client encoding it asks for.
  for (const [setting, config] of [["client_encoding: 'LATIN1'", { client_encoding: 'LATIN1' }],
    ["options: '-c client_encoding=LATIN1'", { options: '-c client_encoding=LATIN1' }]]) {
    const client = new Client({ database: dbname, ...config });
    await client.connect();
    const encoding = (await client.query('SHOW client_encoding')).rows[0].client_encoding;
    console.log(['node-postgres', setting, 'SHOW client_encoding', encoding].join('\t'));
    await client.end();
  }
}
main().catch((error) => { console.error(error); process.exit(1); });
