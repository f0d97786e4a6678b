"""What psycopg2 and psycopg 3 do with records holding marks, in each setting
that t/070_client_programs.pl checks: one line "driver setting probe verdict"
per probe, the verdict exact, error, or silent and what the stored or read
bytes became.

    python3 probe.py DBNAME    (the demo table customer, libpq environment)
"""
import sys

import psycopg
import psycopg2

from verdicts import PART, READ, RECORD, SHOWN_1, SHOWN_RECORD, verdict


def probes(execute, rollback, text_records, say):
    """Runs every probe through execute(sql, params) -> first row or None."""
    as_bytes = "convert_to(rec, 'SQL_ASCII')" if text_records else "rec"

    def probe(name, work):
        try:
            result = work()
        except Exception as error:  # a loud failure, whatever raised it
            result = "error " + str(error).splitlines()[0]
        rollback()
        say(name, result)

    def read(sql, want):
        return verdict(execute(sql)[0], want)

    def stored(sql, value, column, want):
        execute(sql, (value,))
        hexed = execute(f"SELECT encode({column}, 'hex') FROM customer WHERE id = 9")[0]
        return verdict(bytes.fromhex(hexed if isinstance(hexed, str) else hexed.decode()), want)

    seed = "INSERT INTO customer SELECT 9, rec FROM customer WHERE id = 2"
    part = "UPDATE customer SET rec = kavrin_replace(rec, 2, 0, 0, %s) WHERE id = 9"
    field2 = "kavrin_extract_bytea(rec, 2)"
    if text_records:
        probe("read text", lambda: read("SELECT kavrin_extract_text(rec, 2) FROM customer WHERE id = 1", READ))
    probe("read bytea", lambda: read("SELECT kavrin_extract_bytea(rec, 2) FROM customer WHERE id = 1", READ))
    probe("read kavrin_show", lambda: read("SELECT kavrin_show(rec) FROM customer WHERE id = 1", SHOWN_1))
    probe("write part str", lambda: execute(seed) or stored(part, PART.decode("latin-1"), field2, PART))
    probe("write part bytes", lambda: execute(seed) or stored(part, PART, field2, PART))
    insert = "INSERT INTO customer VALUES (9, %s)"
    probe("write record str", lambda: stored(insert, RECORD.decode("latin-1"), as_bytes, RECORD))
    probe("write record bytes", lambda: stored(insert, RECORD, as_bytes, RECORD))
    if text_records:
        probe("write kavrin_record_text(bytes)",
              lambda: stored("INSERT INTO customer VALUES (9, kavrin_record_text(%s))", RECORD, as_bytes, RECORD))
    parse = "kavrin_parse_text" if text_records else "kavrin_parse"
    probe(f"write {parse}(str)",
          lambda: stored(f"INSERT INTO customer VALUES (9, {parse}(%s))", SHOWN_RECORD, as_bytes, RECORD))
    probe("kavrin_show round trip", lambda: round_trip(execute, text_records))


def round_trip(execute, text_records):
    """kavrin_show of records holding every byte value, text and bytea, sent
    back as a plain string parameter: kavrin_parse gives the bytes again."""
    every = "decode(string_agg(lpad(to_hex(b), 2, '0'), '' ORDER BY b), 'hex')"
    sources = [f"SELECT {every} FROM generate_series(0, 255) AS b"]
    if text_records:
        sources.append(f"SELECT convert_from({every}, 'SQL_ASCII') FROM generate_series(1, 255) AS b")
    else:
        sources.append("SELECT string_agg(chr(c), '' ORDER BY c) FROM generate_series(1, 1000) AS c")
    for source, parse in zip(sources, ["kavrin_parse", "kavrin_parse_text"]):
        shown = execute(f"SELECT kavrin_show(x) FROM ({source}) AS s(x)")[0]
        if isinstance(shown, bytes):
            shown = shown.decode("ascii")
        same = execute(f"SELECT {parse}(%s) = x FROM ({source}) AS s(x)", (shown,))[0]
        if not same:
            return "silent changed"
    return "exact"


def main():
    dbname = sys.argv[1]
    settings = {
        "psycopg2": [("default", lambda: psycopg2.connect(dbname=dbname), None),
                     ("set_client_encoding LATIN1", lambda: psycopg2.connect(dbname=dbname),
                      lambda conn: conn.set_client_encoding("LATIN1"))],
        "psycopg 3": [("default", lambda: psycopg.connect(dbname=dbname), None),
                      ("client_encoding=LATIN1", lambda: psycopg.connect(dbname=dbname, client_encoding="LATIN1"), None)],
    }
    for driver, ways in settings.items():
        for setting, connect, prepare in ways:
            conn = connect()
            if prepare:
                prepare(conn)
            cur = conn.cursor()

            def execute(sql, params=None):
                cur.execute(sql, params)
                return cur.fetchone() if cur.description else None

            encoding = execute("SHOW server_encoding")[0]
            text_records = encoding in ("SQL_ASCII", b"SQL_ASCII")
            probes(execute, conn.rollback, text_records,
                   lambda name, result: print(f"{driver}\t{setting}\t{name}\t{result}"))
            conn.close()

    # psycopg 3 follows the client encoding the server reports: a SET in a
    # transaction that rolls back is undone, and str parameters go as UTF-8
    # again.
    conn = psycopg.connect(dbname=dbname)
    conn.execute("SET client_encoding TO 'LATIN1'")
    conn.rollback()
    if conn.execute("SHOW server_encoding").fetchone()[0] in ("SQL_ASCII", b"SQL_ASCII"):
        conn.execute("INSERT INTO customer SELECT 9, rec FROM customer WHERE id = 2")
        conn.execute("UPDATE customer SET rec = kavrin_replace(rec, 2, 0, 0, %s) WHERE id = 9", (PART.decode("latin-1"),))
        hexed = conn.execute("SELECT encode(kavrin_extract_bytea(rec, 2), 'hex') FROM customer WHERE id = 9").fetchone()[0]
        print(f"psycopg 3\tSET client_encoding, rolled back\twrite part str\t{verdict(bytes.fromhex(hexed.decode()), PART)}")
        conn.rollback()
    conn.close()


main()
