#!/usr/bin/env python3
"""The function reference of docs/reference.md against the catalog.

Every function the extension creates has a row in the reference's table of
functions: its signature, result, volatility, strictness, parallel safety,
who may execute it by default, and its COMMENT, which every function has.
The rows are made from the catalog of a database with the extension (psql's
environment names it):

  reference.py --check docs/reference.md   prints what differs; exit 1 if any
  reference.py --write docs/reference.md   writes the rows in place
"""
import subprocess
import sys

BEGIN = "<!-- functions: made from the catalog by test/lib/reference.py --write; do not edit -->"
END = "<!-- end of functions -->"

QUERY = r"""
SELECT p.proname,
       pg_catalog.pg_get_function_arguments(p.oid),
       pg_catalog.pg_get_function_result(p.oid),
       CASE p.provolatile WHEN 'i' THEN 'immutable' WHEN 's' THEN 'stable' ELSE 'volatile' END,
       CASE WHEN p.proisstrict THEN 'strict' ELSE '' END,
       CASE p.proparallel WHEN 's' THEN 'safe' WHEN 'r' THEN 'restricted' ELSE 'unsafe' END,
       CASE WHEN p.proacl IS NULL
                 OR EXISTS (SELECT 1 FROM pg_catalog.aclexplode(p.proacl) a
                            WHERE a.grantee = 0 AND a.privilege_type = 'EXECUTE')
            THEN 'PUBLIC' ELSE 'owner' END,
       coalesce(pg_catalog.obj_description(p.oid, 'pg_proc'), '')
FROM pg_catalog.pg_proc p
JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass AND d.objid = p.oid
     AND d.deptype = 'e'
JOIN pg_catalog.pg_extension e ON e.oid = d.refobjid AND e.extname = 'zorovudi'
ORDER BY p.proname, pg_catalog.pg_get_function_arguments(p.oid)
"""


def cell(text):
    return text.replace("|", "\\|").replace("\n", " ")


def catalog_rows():
    out = subprocess.run(["psql", "-X", "-qAt", "-F", "\x1f", "-R", "\x1e", "-c", QUERY],
                         capture_output=True, text=True, check=True).stdout
    rows = []
    for record in filter(None, out.split("\x1e")):
        name, args, result, volatility, strict, parallel, execute, comment = record.rstrip("\n").split("\x1f")
        rows.append((name, args, result, volatility, strict, parallel, execute, comment))
    return rows


def table(rows):
    lines = ["| function | returns | volatility | strict | parallel | execute | what it does |",
             "|---|---|---|---|---|---|---|"]
    for name, args, result, volatility, strict, parallel, execute, comment in rows:
        lines.append(f"| `{name}({cell(args)})` | `{cell(result)}` | {volatility} | {strict} | {parallel} "
                     f"| {execute} | {cell(comment)} |")
    return "\n".join(lines)


def split(page):
    text = open(page, encoding="utf-8").read()
    if BEGIN not in text or END not in text:
        sys.exit(f"{page}: no table of functions between its markers")
    head, rest = text.split(BEGIN, 1)
    body, tail = rest.split(END, 1)
    return head, body, tail


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("--check", "--write"):
        sys.exit(__doc__)
    page = sys.argv[2]
    rows = catalog_rows()
    head, body, tail = split(page)
    made = table(rows)
    if sys.argv[1] == "--write":
        open(page, "w", encoding="utf-8").write(f"{head}{BEGIN}\n{made}\n{END}{tail}")
        return
    faults = [f"no COMMENT on {name}({args})" for name, args, *_, comment in rows if not comment]
    have = [line for line in body.strip().splitlines()]
    want = made.splitlines()
    for line in want:
        if line not in have:
            faults.append(f"the reference lacks: {line}")
    for line in have:
        if line not in want:
            faults.append(f"the catalog has not: {line}")
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
