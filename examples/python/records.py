#!/usr/bin/env python3
"""Multivalue records from a Python program, with psycopg2.

    python3 records.py DBNAME [CHANNEL]

Connects with the libpq environment (PGHOST, PGPORT, PGUSER) to DBNAME, which
holds the demo table customer (id, rec): records as text in a SQL_ASCII
database, as bytea in a UTF8 one. Reads typed rows, unnests a multivalued
field, changes a value and a whole field with kavrin_replace in UPDATEs with
parameters, inserts a record built in the program, calls the application
server on CHANNEL (default demo) with kavrin_call, and rolls it all back.
records_psycopg.py does the same with psycopg 3.

Anything holding a mark travels as bytes, which the drivers send and receive
as bytea, exact in every database encoding: parts are read with
kavrin_extract_bytea, written as bytes parameters (a text record takes a
bytea part, kavrin_record_text makes a text record from bytes), and records
are shown with kavrin_show. Text holding a mark is never sent as a str: it
would go as UTF-8, two bytes for each mark.
"""
import os
import sys

FIELD, VALUE = b"\xfe", b"\xfd"


def show(part):
    """Bytes of a part as readable text: marks as ^ ] \\ (the program's own
    shorthand; kavrin_show escapes what this leaves ambiguous)."""
    return bytes(part).decode("latin-1").translate({0xFE: "^", 0xFD: "]", 0xFC: "\\"})


def cell(value):
    if value is None:
        return "NULL"
    if isinstance(value, (bytes, memoryview)):
        return show(value)
    if isinstance(value, list):
        return "[" + ", ".join(cell(v) for v in value) + "]"
    return str(value)


def run(conn, dbname, channel):
    cur = conn.cursor()
    cur.execute("SHOW server_encoding")
    encoding = cur.fetchone()[0]
    text_records = encoding == "SQL_ASCII"
    print(f"database {dbname}: {encoding}, records as {'text' if text_records else 'bytea'}")

    # Typed rows: one pass over each record, with a column definition list.
    cur.execute("""
        SELECT c.id, r.*
        FROM customer c,
             kavrin_to_record(c.rec, '1', '2.1', '4', '2', '3.1.2')
                 AS r(name text, phone1 text, born date, phones text[], qty1 integer)
        ORDER BY c.id""")
    for row in cur.fetchall():
        print("row", " | ".join(cell(v) for v in row))

    # A multivalued field as rows (values of a bytea record are bytes).
    cur.execute("SELECT position, value FROM customer c, kavrin_values(c.rec, 2) WHERE c.id = %s", (1,))
    for position, value in cur.fetchall():
        print(f"phone {position}: {cell(value)}")

    # A value, and a whole field of two values, changed through parameters.
    cur.execute("UPDATE customer SET rec = kavrin_replace(rec, %s, %s, %s, %s) WHERE id = %s",
                (2, 2, 0, b"555-0142", 1))
    cur.execute("UPDATE customer SET rec = kavrin_replace(rec, %s, 0, 0, %s) WHERE id = %s",
                (2, b"555-0200" + VALUE + b"555-0201", 2))
    cur.execute("SELECT id, kavrin_extract_bytea(rec, 2) FROM customer WHERE id IN (1, 2) ORDER BY id")
    for row_id, phones in cur.fetchall():
        print(f"after update {row_id}: phones {show(phones)}")

    # A whole record built in the program, passed as one parameter.
    new = FIELD.join([b"Edsger Dijkstra", b"555-0300" + VALUE + b"555-0301", b"", b"-13748"])
    cur.execute(f"INSERT INTO customer VALUES (%s, {'kavrin_record_text' if text_records else 'kavrin_record'}(%s))",
                (4, new))
    cur.execute("SELECT kavrin_extract_text(rec, 1), kavrin_count(rec, 2), kavrin_extract_date(rec, 4),"
                " kavrin_show(rec) FROM customer WHERE id = 4")
    name, phones, born, shown = cur.fetchone()
    print(f"inserted: {name}, {phones} phones, born {born}, record {shown}")

    # The application server: segment 1 comes back (the demo server's reply).
    cur.execute("SELECT kavrin_call(%s, %s, '', '', '', 0, 0)", (channel, b"PING" + VALUE + b"1"))
    print("call:", show(cur.fetchone()[0]))

    # The test command keeps the changes to check them byte for byte.
    if os.environ.get("ZOROVUDI_EXAMPLE_COMMIT") == "1":
        conn.commit()
    else:
        conn.rollback()  # leave the demo table as it was
    conn.close()


def main(connect):
    dbname = sys.argv[1]
    channel = sys.argv[2] if len(sys.argv) > 2 else "demo"
    run(connect(dbname), dbname, channel)


if __name__ == "__main__":
    import psycopg2

    main(lambda dbname: psycopg2.connect(dbname=dbname))
