#!/usr/bin/env python3
"""The documentation's code blocks, read and run against the run command's demo.

    doc_blocks.py FILE.md...
    doc_blocks.py --in-order FILE.md...

The first form runs each block on its own, as below. --in-order runs the sql
blocks of each page in order in one psql session, as a reader pastes them
(a block's "-- database:" line becomes a \c), compares what each statement
shows as the first form does, and checks that the page leaves the demo as
it found it (its tables' rows, the objects of its databases, its roles and
databases): a page says what it assumes and undoes what it changes.

Runs every ```sql block with psql in the demo's database, zorovudi (SQL_ASCII,
text records) or, after a first line "-- database: zorovudi_utf8", the UTF8
one (bytea records), with the client encoding UTF8 as psql on a UTF-8
terminal has it, inside a transaction that is rolled back (a block holding a
statement that cannot run in one runs as it is). Comment lines directly
below a statement (or the comment after its ";") are the rows it returns, one
a line, columns separated by " | ", NULL as NULL, as psql prints them
unaligned; "-- ERROR:  SQLSTATE: message" (psql's verbose form; a message
ending in "..." is a prefix) is the error it raises. Runs every ```sh block
with bash in the tree, the one that stops the demo last. A block whose first
line is "-- not run: why" ("# not run: why"), or that follows a line
"<!-- not run: why -->", is not run. Blocks of other
languages are fragments of the programs under examples/, which a sh block
runs. The demo's channel is ZOROVUDI_DEMO_CHANNEL; the blocks name the
default one, demo, which is put in its place. Prints a line a block and the
figures; exits 1 if a block failed.
"""
import os
import re
import subprocess
import sys

CHANNEL = os.environ.get("ZOROVUDI_DEMO_CHANNEL", "demo")
PSQL = os.environ.get("ZOROVUDI_PSQL", "psql")
# Statements that PostgreSQL refuses inside a transaction block.
OUTSIDE = re.compile(r"^\s*(VACUUM|CREATE\s+DATABASE|DROP\s+DATABASE|ALTER\s+SYSTEM|"
                     r"CREATE\s+(UNIQUE\s+)?INDEX\s+CONCURRENTLY|DROP\s+INDEX\s+CONCURRENTLY|"
                     r"REINDEX\b.*\bCONCURRENTLY)\b", re.I | re.S)
# A block that makes its own transaction (BEGIN ... ROLLBACK, as a reader
# pastes it) runs as it is too.
OWN_TRANSACTION = re.compile(r"^\s*(BEGIN|START\s+TRANSACTION|COMMIT|END|ROLLBACK|ABORT)\s*(WORK|TRANSACTION)?\s*;?\s*$",
                             re.I | re.S)
MARK = "@@zorovudi-doc-block"


class Block:
    def __init__(self, path, line, lang, text):
        self.path, self.line, self.lang, self.text = path, line, lang, text

    def where(self):
        return f"{self.path}:{self.line}"


def blocks(path):
    found, lang, start, body, before = [], None, 0, [], ""
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        fence = re.match(r"^\s*```(\S*)\s*$", line)
        if fence and lang is None:
            lang, start, body = fence.group(1) or "text", number, []
            # <!-- not run: why --> on the line above, unseen where Markdown is shown.
            hidden = re.match(r"^\s*<!--\s*(not run:.*?)\s*-->\s*$", before)
            if hidden:
                body.append(f"-- {hidden.group(1)}\n")
        elif fence:
            found.append(Block(path, start, lang, "".join(body)))
            lang = None
        elif lang is not None:
            body.append(line)
        before = line
    if lang is not None:
        sys.exit(f"{path}:{start}: a block that is never closed")
    return found


def statements(text):
    """The statements of a block: (sql, results) in order. results is None
    when the statement shows none, else the lines it shows."""
    out, i, n, start = [], 0, len(text), 0
    while i < n:
        c = text[i]
        if text.startswith("--", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            depth, i = 1, i + 2
            while i < n and depth:
                if text.startswith("/*", i):
                    depth, i = depth + 1, i + 2
                elif text.startswith("*/", i):
                    depth, i = depth - 1, i + 2
                else:
                    i += 1
        elif c == "'":
            escapes = i > 0 and text[i - 1] in "eE" and (i < 2 or not (text[i - 2].isalnum() or text[i - 2] == "_"))
            i += 1
            while i < n:
                if escapes and text[i] == "\\":
                    i += 2
                elif text[i] == "'" and text.startswith("''", i):
                    i += 2
                elif text[i] == "'":
                    break
                else:
                    i += 1
            i += 1
        elif c == '"':
            i = text.find('"', i + 1) + 1 or n
        elif c == "$" and re.match(r"\$(\w*)\$", text[i:]) and not (i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")):
            tag = re.match(r"\$(\w*)\$", text[i:]).group(0)
            end = text.find(tag, i + len(tag))
            i = n if end < 0 else end + len(tag)
        elif c == ";":
            sql = text[start:i + 1]
            rest = text[i + 1:]
            # The rest of the line: a comment there is a result of one line.
            eol = rest.find("\n")
            tail, after = (rest, "") if eol < 0 else (rest[:eol], rest[eol + 1:])
            results = []
            m = re.match(r"^\s*--(.*)$", tail)
            consumed = len(tail) + (0 if eol < 0 else 1)
            if m:
                results.append(m.group(1))
            elif tail.strip():
                consumed = 0  # another statement on the same line
            if consumed:
                for line in after.splitlines(keepends=True):
                    m = re.match(r"^\s*--(.*)$", line)
                    if not m:
                        break
                    results.append(m.group(1))
                    consumed += len(line)
            out.append((sql.strip(), [r[1:] if r.startswith(" ") else r for r in results] if results else None))
            i = start = i + 1 + consumed
            continue
        else:
            i += 1
    if text[start:].strip() and not all(l.strip().startswith("--") or not l.strip()
                                         for l in text[start:].splitlines()):
        raise ValueError("a statement without its closing ;")
    return out


def first_comment(text, key):
    for line in text.splitlines():
        m = re.match(r"^\s*(?:--|#)\s*" + re.escape(key) + r":\s*(.*)$", line)
        if m:
            return m.group(1).strip()
        if line.strip() and not re.match(r"^\s*(--|#)", line):
            return None
    return None


def on_channel(sql):
    return re.sub(r"'demo(_record)?'", lambda m: f"'{CHANNEL}{m.group(1) or ''}'", sql)


def from_channel(line):
    return line.replace(CHANNEL, "demo") if CHANNEL != "demo" else line


def run_sql(block):
    """Gives (failures, compared, statements)."""
    database = first_comment(block.text, "database") or "zorovudi"
    database = database.split()[0]
    parts = statements(block.text)
    outside = any(OUTSIDE.match(re.sub(r"--[^\n]*", "", sql)) or OWN_TRANSACTION.match(re.sub(r"--[^\n]*", "", sql))
                  for sql, _ in parts)
    script = ["\\set VERBOSITY verbose", "\\pset format unaligned", "\\pset tuples_only on",
              "\\pset fieldsep ' | '", "\\pset null NULL", "\\pset pager off"]
    if not outside:
        script += ["\\set ON_ERROR_ROLLBACK on", "BEGIN;"]
    for k, (sql, _) in enumerate(parts):
        script += [on_channel(sql), f"\\echo '{MARK} {k}' :ERROR",
                   f"\\if :ERROR", f"\\echo '{MARK}-error' :LAST_ERROR_SQLSTATE :LAST_ERROR_MESSAGE", "\\endif"]
    if not outside:
        script.append("ROLLBACK;")
    env = dict(os.environ, PGCLIENTENCODING="UTF8")
    proc = subprocess.run([PSQL, "-X", "-q", "-d", database], input="\n".join(script) + "\n",
                          capture_output=True, text=True, env=env, timeout=300)
    outputs, current, errors = {}, [], {}
    for line in proc.stdout.splitlines():
        if line.startswith(MARK + "-error "):
            state, _, message = line[len(MARK) + 7:].partition(" ")
            errors[last] = f"ERROR:  {state}: {message}"
        elif line.startswith(MARK + " "):
            last = int(line.split()[1])
            outputs[last] = current
            current = []
        else:
            current.append(line)
    failures, compared = [], 0
    for k, (sql, shown) in enumerate(parts):
        head = sql.splitlines()[0][:70]
        if k not in outputs:
            failures.append(f"statement {k + 1} ({head}) did not run: {proc.stderr.strip()[-400:]}")
            break
        got = [from_channel(l).rstrip() for l in outputs[k]]
        error = errors.get(k)
        if error:
            error = from_channel(error).rstrip()
        if shown is None:
            if error:
                failures.append(f"statement {k + 1} ({head}) failed: {error}")
            continue
        compared += 1
        want = [l.rstrip() for l in shown]
        if want and want[0].startswith("ERROR"):
            if not error:
                failures.append(f"statement {k + 1} ({head}) shows {want[0]!r} but raised no error")
            elif not (error == want[0] or (want[0].endswith("...") and error.startswith(want[0][:-3]))):
                failures.append(f"statement {k + 1} ({head}) shows {want[0]!r} but raised {error!r}")
            continue
        if error:
            failures.append(f"statement {k + 1} ({head}) failed: {error}")
            continue
        if want == ["(0 rows)"]:
            want = []
        if got != want:
            failures.append(f"statement {k + 1} ({head}) shows:\n    " + "\n    ".join(want) +
                            "\n  but gave:\n    " + "\n    ".join(got))
    return failures, compared, len(parts)


def session_script(parts_of_blocks):
    """One psql script for the blocks of a page: (block index, statement
    index) marks after each statement, a \c where a block's database is
    another than the one before."""
    script = ["\\set VERBOSITY verbose", "\\pset format unaligned", "\\pset tuples_only on",
              "\\pset fieldsep ' | '", "\\pset null NULL", "\\pset pager off"]
    database = "zorovudi"
    for b, (block, parts) in enumerate(parts_of_blocks):
        wanted = (first_comment(block.text, "database") or "zorovudi").split()[0]
        if wanted != database:
            script += LEFT + [f"\\c {wanted}"]
            database = wanted
        for k, (sql, _) in enumerate(parts):
            script += [on_channel(sql), f"\\echo '{MARK} {b} {k}' :ERROR",
                       f"\\if :ERROR", f"\\echo '{MARK}-error' :LAST_ERROR_SQLSTATE :LAST_ERROR_MESSAGE", "\\endif"]
    return script + LEFT


# What a session is left with that a reader would carry into the next page:
# a setting, a role, a transaction still open.
LEFT = [f"\\echo '{MARK}-left'",
        "SELECT 'setting ' || name FROM pg_catalog.pg_settings WHERE source = 'session' "
        "UNION ALL SELECT 'role ' || current_user WHERE current_user <> session_user "
        "UNION ALL SELECT 'an open transaction' WHERE now() <> statement_timestamp();",
        f"\\echo '{MARK}-end'"]


def compare(k, sql, shown, got, error):
    """What is wrong with statement k's result, or None; and whether it was compared."""
    head = sql.splitlines()[0][:70]
    if shown is None:
        return (f"statement {k + 1} ({head}) failed: {error}" if error else None), False
    want = [l.rstrip() for l in shown]
    if want and want[0].startswith("ERROR"):
        if not error:
            return f"statement {k + 1} ({head}) shows {want[0]!r} but raised no error", True
        if not (error == want[0] or (want[0].endswith("...") and error.startswith(want[0][:-3]))):
            return f"statement {k + 1} ({head}) shows {want[0]!r} but raised {error!r}", True
        return None, True
    if error:
        return f"statement {k + 1} ({head}) failed: {error}", True
    if want == ["(0 rows)"]:
        want = []
    if got != want:
        return (f"statement {k + 1} ({head}) shows:\n    " + "\n    ".join(want) +
                "\n  but gave:\n    " + "\n    ".join(got)), True
    return None, True


# What a page may not leave changed: in each database of the demo, the rows
# of its tables, its objects, and the cluster's roles and databases.
STATE = r"""
SELECT (SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_catalog.pg_database),
       (SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_catalog.pg_roles),
       (SELECT md5(string_agg(n.nspname || '.' || c.relname || ':' || c.relkind::text, ',' ORDER BY n.nspname, c.relname))
        FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
        WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast') AND n.nspname NOT LIKE 'pg_temp%'
          AND n.nspname NOT LIKE 'pg_toast_temp%'),
       (SELECT md5(string_agg(p.oid::pg_catalog.regprocedure::text, ',' ORDER BY p.oid::pg_catalog.regprocedure::text)) FROM pg_catalog.pg_proc p
        JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname NOT IN ('pg_catalog', 'information_schema')),
       (SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM customer t),
       (SELECT md5(string_agg(d::text, ',' ORDER BY d::text)) FROM kavrin_dictionary d)
"""


def demo_state():
    state = []
    for database in ("zorovudi", "zorovudi_utf8"):
        proc = subprocess.run([PSQL, "-X", "-qAt", "-d", database, "-c", STATE], capture_output=True, text=True,
                              env=dict(os.environ, PGCLIENTENCODING="UTF8"), timeout=120)
        if proc.returncode != 0 or proc.stderr.strip():
            raise RuntimeError(f"the demo's state could not be read: {proc.stderr.strip()}")
        state.append(proc.stdout.strip())
    return state


def run_page_in_order(path):
    """Gives (failures, compared, statements) for the sql blocks of a page run
    in one session."""
    parts_of_blocks = []
    for block in blocks(path):
        if block.lang != "sql" or first_comment(block.text, "not run") is not None:
            continue
        parts_of_blocks.append((block, statements(block.text)))
    if not parts_of_blocks:
        return [], 0, 0
    before = demo_state()
    env = dict(os.environ, PGCLIENTENCODING="UTF8")
    proc = subprocess.run([PSQL, "-X", "-q", "-d", "zorovudi"],
                          input="\n".join(session_script(parts_of_blocks)) + "\n",
                          capture_output=True, text=True, env=env, timeout=900)
    outputs, errors, current, last = {}, {}, [], None
    left = []
    for line in proc.stdout.splitlines():
        if line.startswith(MARK + "-error "):
            state, _, message = line[len(MARK) + 7:].partition(" ")
            errors[last] = f"ERROR:  {state}: {message}"
        elif line == MARK + "-left":
            current = []
        elif line == MARK + "-end":
            left += current
            current = []
        elif line.startswith(MARK + " "):
            last = tuple(int(x) for x in line.split()[1:3])
            outputs[last] = current
            current = []
        else:
            current.append(line)
    failures, compared, total = [], 0, 0
    if left:
        failures.append(f"{path}: the session is left with {', '.join(left)}")
    for b, (block, parts) in enumerate(parts_of_blocks):
        for k, (sql, shown) in enumerate(parts):
            total += 1
            if (b, k) not in outputs:
                failures.append(f"{block.where()}: statement {k + 1} did not run: {proc.stderr.strip()[-400:]}")
                return failures, compared, total
            got = [from_channel(l).rstrip() for l in outputs[(b, k)]]
            error = errors.get((b, k))
            fault, was_compared = compare(k, sql, shown, got, from_channel(error).rstrip() if error else None)
            compared += was_compared
            if fault:
                failures.append(f"{block.where()}: {fault}")
    after = demo_state()
    if after != before:
        what = ("databases", "roles", "relations", "functions", "customer's rows", "dictionary")
        changed = [f"{database} {what[i]}" for database, b, a in zip(("zorovudi", "zorovudi_utf8"), before, after)
                   for i, (x, y) in enumerate(zip(b.split("|"), a.split("|"))) if x != y]
        failures.append(f"the page leaves the demo changed: {', '.join(changed)}")
    return failures, compared, total


def main_in_order(paths):
    passed = failed = 0
    for path in paths:
        failures, compared, total = run_page_in_order(path)
        if not total:
            continue
        detail = f"in one session: {total} statements, {compared} compared"
        if failures:
            print(f"FAILED {path} ({detail})")
            for f in failures:
                print("  " + f.replace("\n", "\n  "))
            failed += 1
        else:
            print(f"ok     {path} ({detail})")
            passed += 1
    print(f"{passed} passed, {failed} failed")
    return failed == 0


def run_sh(block):
    proc = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block.text], capture_output=True, text=True,
                          timeout=600, stdin=subprocess.DEVNULL)
    if proc.returncode != 0:
        return [f"exit {proc.returncode}: {(proc.stdout + proc.stderr).strip()[-1500:]}"]
    return []


def main(paths):
    passed = failed = sql_blocks = sh_blocks = compared = run_statements = 0
    not_run, fragments, deferred = [], {}, []
    for path in paths:
        for block in blocks(path):
            if block.lang not in ("sql", "sh"):
                fragments[block.lang] = fragments.get(block.lang, 0) + 1
                continue
            why = first_comment(block.text, "not run")
            if why is not None:
                not_run.append(f"{block.where()} ({block.lang}): {why}")
                continue
            if block.lang == "sh" and "scripts/run.sh stop" in block.text:
                deferred.append(block)
                continue
            if block.lang == "sql":
                try:
                    failures, n, total = run_sql(block)
                except ValueError as e:
                    failures, n, total = [str(e)], 0, 0
                sql_blocks += 1
                compared += n
                run_statements += total
                detail = f"{total} statements, {n} compared"
            else:
                failures, detail = run_sh(block), "shell"
                sh_blocks += 1
            report(block, failures, detail)
            passed, failed = (passed + 1, failed) if not failures else (passed, failed + 1)
    for block in deferred:
        failures = run_sh(block)
        sh_blocks += 1
        report(block, failures, "shell, run last: it stops the demo")
        passed, failed = (passed + 1, failed) if not failures else (passed, failed + 1)
    print(f"blocks run: {sql_blocks} sql ({run_statements} statements, {compared} of them compared), {sh_blocks} sh")
    print(f"blocks not run: {len(not_run)}")
    for line in not_run:
        print(f"  {line}")
    print("fragments of other languages, not run: " +
          (", ".join(f"{n} {lang}" for lang, n in sorted(fragments.items())) or "none"))
    print(f"{passed} passed, {failed} failed")
    return failed == 0


def report(block, failures, detail):
    if failures:
        print(f"FAILED {block.where()} ({detail})")
        for f in failures:
            print("  " + f.replace("\n", "\n  "))
    else:
        print(f"ok     {block.where()} ({detail})")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--in-order"]:
        sys.exit(0 if main_in_order(sys.argv[2:]) else 1)
    sys.exit(0 if main(sys.argv[1:]) else 1)
