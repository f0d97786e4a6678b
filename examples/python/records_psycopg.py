#!/usr/bin/env python3
"""records.py with psycopg 3 (Debian's python3-psycopg).

    python3 records_psycopg.py DBNAME [CHANNEL]

psycopg 3 gives text as bytes when the client encoding is SQL_ASCII, which
libpq takes from a SQL_ASCII database: with client_encoding UTF8 text comes
as str, and text holding a mark fails loudly on the server instead.
"""
import psycopg

from records import main

if __name__ == "__main__":
    main(lambda dbname: psycopg.connect(dbname=dbname, client_encoding="UTF8"))
