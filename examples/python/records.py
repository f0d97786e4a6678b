#!/usr/bin/env python3
"""Multivalue records from a Python program, with psycopg2.

    python3 records.py DBNAME [CHANNEL]

Connects with the libpq environment (PGHOST, PGPORT, PGUSER) to DBNAME, which
holds the demo table customer (id, rec): records as text in a SQL_ASCII
database, as bytea in a UTF8 one. Reads typed rows, unnests a multivalued
field, changes a value with kavrin_replace in an UPDATE with parameters, and
calls the application server on CHANNEL (default demo) with kavrin_call.
"""
import sys

import psycopg2

FIELD, VALUE, SUBVALUE = "\xfe", "\xfd", "\xfc"


def show(value):
    """A part as readable text: marks as ^ ] \\, bytes decoded as Latin-1."""
    if isinstance(value, (bytes, memoryview)):
        value = bytes(value).decode("latin-1")
    if isinstance(value, str):
        return value.translate({0xFE: "^", 0xFD: "]", 0xFC: "\\"})
    if isinstance(value, list):
        return "[" + ", ".join(show(v) for v in value) + "]"
    return str(value)


def main():
    dbname = sys.argv[1]
    channel = sys.argv[2] if len(sys.argv) > 2 else "demo"
    conn = psycopg2.connect(dbname=dbname)
    cur = conn.cursor()
    cur.execute("SHOW server_encoding")
    encoding = cur.fetchone()[0]

    if encoding == "SQL_ASCII":
        # psycopg2 decodes SQL_ASCII text as ASCII and fails on a mark. In
        # LATIN1 every byte is a character, and a SQL_ASCII server converts
        # nothing, so each mark arrives as the character of the same code.
        conn.set_client_encoding("LATIN1")
        record = str                        # a record or part parameter is a str
    else:
        # A UTF8 database keeps records as bytea; parts and parameters are
        # bytes, which psycopg2 sends as bytea.
        record = lambda text: text.encode("latin-1")
    print(f"database {dbname}: {encoding}, records as {'text' if record is str else 'bytea'}")

    # Typed rows: one pass over each record, with a column definition list.
    cur.execute("""
        SELECT c.id, r.*
        FROM customer c,
             kavrin_to_record(c.rec, '1', '2.1', '4', '2', '3.1.2')
                 AS r(name text, phone1 text, born date, phones text[], qty1 integer)
        ORDER BY c.id""")
    for row in cur.fetchall():
        print("row", " | ".join(show(v) for v in row))

    # A multivalued field as rows.
    cur.execute("SELECT position, value FROM customer c, kavrin_values(c.rec, 2) WHERE c.id = %s", (1,))
    for position, value in cur.fetchall():
        print(f"phone {position}: {show(value)}")

    # Changing a value in an UPDATE with parameters: the new value, and a part
    # holding marks (a whole field of two values), pass as parameters.
    cur.execute("UPDATE customer SET rec = kavrin_replace(rec, %s, %s, %s, %s) WHERE id = %s",
                (2, 2, 0, record("555-0142"), 1))
    cur.execute("UPDATE customer SET rec = kavrin_replace(rec, %s, 0, 0, %s) WHERE id = %s",
                (2, record("555-0200" + VALUE + "555-0201"), 2))
    # A part holding marks is not valid text in a UTF8 database: take it as bytea.
    cur.execute("SELECT id, kavrin_extract_bytea(rec, 2) FROM customer WHERE id IN (1, 2) ORDER BY id")
    for row_id, phones in cur.fetchall():
        print(f"after update {row_id}: phones {show(phones)}")

    # A whole record built in the program, passed as one parameter.
    new = FIELD.join(["Edsger Dijkstra", "555-0300" + VALUE + "555-0301", "", "-13748"])
    cur.execute("INSERT INTO customer VALUES (%s, %s)", (4, record(new)))
    cur.execute("SELECT kavrin_extract_text(rec, 1), kavrin_count(rec, 2), kavrin_extract_date(rec, 4),"
                " rec FROM customer WHERE id = 4")
    name, phones, born, rec = cur.fetchone()
    print(f"inserted: {name}, {phones} phones, born {born}, record {show(rec)}")

    # The application server: segment 1 comes back (the demo server's reply).
    cur.execute("SELECT kavrin_call(%s, %s, '', '', '', 0, 0)",
                (channel, record("PING" + VALUE + "1")))
    print("call:", show(cur.fetchone()[0]))

    conn.rollback()  # leave the demo table as it was
    conn.close()


if __name__ == "__main__":
    main()
