#!/usr/bin/env node
// Multivalue records from a Node.js program, with node-postgres.
//
//     node records.js DBNAME [CHANNEL]
//
// Does what examples/python/records.py does, with the same libpq environment
// (PGHOST, a socket directory or a host, PGPORT, PGUSER), which node-postgres
// reads too: typed rows of the demo table customer (text records in a
// SQL_ASCII database, bytea in a UTF8 one), a multivalued field as rows, a
// value and a whole field changed through parameters, a record built here and
// inserted, a call to the application server on CHANNEL (default demo), all
// rolled back at the end.
//
// node-postgres always speaks UTF-8: a string parameter goes as UTF-8 (two
// bytes for each mark) and text holding a mark fails on its way out. So
// anything holding a mark travels as a Buffer, which it sends and receives as
// bytea: parts are read with kavrin_extract_bytea, written as Buffer
// parameters cast to bytea (an untyped one would be taken for text), and
// records are shown with kavrin_show.
'use strict';

const { Client, types } = require('pg');

// A date stays the text the server sends: node-postgres would otherwise make
// a Date at local midnight, which prints as another day in other time zones.
types.setTypeParser(types.builtins.DATE, (text) => text);

const FIELD = Buffer.from([0xfe]);
const VALUE = Buffer.from([0xfd]);

// Bytes of a part as readable text: marks as ^ ] \ (the program's own
// shorthand; kavrin_show escapes what this leaves ambiguous).
function show(part) {
  return part.toString('latin1').replace(/[\u00fc-\u00fe]/g, (m) => ({ '\u00fe': '^', '\u00fd': ']', '\u00fc': '\\' })[m]);
}

function cell(value) {
  if (value === null) return 'NULL';
  if (Buffer.isBuffer(value)) return show(value);
  if (Array.isArray(value)) return '[' + value.map(cell).join(', ') + ']';
  return String(value);
}

async function main() {
  const dbname = process.argv[2];
  const channel = process.argv[3] || 'demo';
  const client = new Client({ database: dbname });
  await client.connect();
  try {
    const encoding = (await client.query('SHOW server_encoding')).rows[0].server_encoding;
    const textRecords = encoding === 'SQL_ASCII';
    console.log(`database ${dbname}: ${encoding}, records as ${textRecords ? 'text' : 'bytea'}`);
    await client.query('BEGIN');

    // Typed rows: one pass over each record, with a column definition list.
    const rows = await client.query({
      text: `SELECT c.id, r.*
             FROM customer c,
                  kavrin_to_record(c.rec, '1', '2.1', '4', '2', '3.1.2')
                      AS r(name text, phone1 text, born date, phones text[], qty1 integer)
             ORDER BY c.id`,
      rowMode: 'array',
    });
    for (const row of rows.rows) console.log('row', row.map(cell).join(' | '));

    // A multivalued field as rows (values of a bytea record are Buffers).
    const phones = await client.query(
      'SELECT position, value FROM customer c, kavrin_values(c.rec, 2) WHERE c.id = $1', [1]);
    for (const { position, value } of phones.rows) console.log(`phone ${position}: ${cell(value)}`);

    // A value, and a whole field of two values, changed through parameters.
    await client.query('UPDATE customer SET rec = kavrin_replace(rec, $1, $2, $3, $4::bytea) WHERE id = $5',
      [2, 2, 0, Buffer.from('555-0142'), 1]);
    await client.query('UPDATE customer SET rec = kavrin_replace(rec, $1, 0, 0, $2::bytea) WHERE id = $3',
      [2, Buffer.concat([Buffer.from('555-0200'), VALUE, Buffer.from('555-0201')]), 2]);
    const after = await client.query(
      'SELECT id, kavrin_extract_bytea(rec, 2) AS phones FROM customer WHERE id IN (1, 2) ORDER BY id');
    for (const { id, phones: part } of after.rows) console.log(`after update ${id}: phones ${show(part)}`);

    // A whole record built in the program, passed as one parameter.
    const record = Buffer.concat([Buffer.from('Edsger Dijkstra'), FIELD,
      Buffer.from('555-0300'), VALUE, Buffer.from('555-0301'), FIELD, FIELD, Buffer.from('-13748')]);
    await client.query(`INSERT INTO customer VALUES ($1, ${textRecords ? 'kavrin_record_text' : 'kavrin_record'}($2::bytea))`,
      [4, record]);
    const inserted = (await client.query(
      `SELECT kavrin_extract_text(rec, 1) AS name, kavrin_count(rec, 2) AS phones,
              kavrin_extract_date(rec, 4) AS born, kavrin_show(rec) AS shown
       FROM customer WHERE id = 4`)).rows[0];
    console.log(`inserted: ${inserted.name}, ${inserted.phones} phones, born ${inserted.born}, record ${inserted.shown}`);

    // The application server: segment 1 comes back (the demo server's reply).
    const call = await client.query("SELECT kavrin_call($1, $2::bytea, '', '', '', 0, 0) AS reply",
      [channel, Buffer.concat([Buffer.from('PING'), VALUE, Buffer.from('1')])]);
    console.log('call:', show(call.rows[0].reply));

    // The test command keeps the changes to check them byte for byte.
    await client.query(process.env.ZOROVUDI_EXAMPLE_COMMIT === '1' ? 'COMMIT' : 'ROLLBACK');
  } finally {
    await client.end();
  }
}

main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
