#!/usr/bin/env bash
# The documentation: every sql and sh block of README.md and docs/*.md runs
# against the demo of scripts/run.sh and gives what it shows, in order a page
# at a time and each on its own (test/lib/
# doc_blocks.py reads and runs them; CONTRIBUTING.md has the rules), every
# page of docs/ is linked from the README, and the map of the tree in
# CONTRIBUTING.md names what the tree holds. The demo runs on a directory,
# channel and free port of its own, on the server PG_CONFIG names, without a
# terminal; the README's own stop command stops it.
set -uo pipefail
cd "$(dirname "$0")/../.."
. test/lib/suite.sh

export PG_CONFIG=${PG_CONFIG:-pg_config}
PATH="$("$PG_CONFIG" --bindir):$PATH"
base=${ZOROVUDI_TEST_WORK:-/tmp}
export ZOROVUDI_DEMO_DIR="$base/docs-demo-$$"
export ZOROVUDI_DEMO_CHANNEL="zvdocs$$"
export ZOROVUDI_PGPORT=
unset PGDATABASE PGHOST PGPORT PGUSER
log=$(mktemp /tmp/zorovudi-docs.XXXXXX)
trap '[ -d "$ZOROVUDI_DEMO_DIR" ] && bash scripts/run.sh stop >/dev/null; rm -f "$log"' EXIT

if bash scripts/run.sh </dev/null >"$log" 2>&1 && [ -f "$ZOROVUDI_DEMO_DIR/pg/env" ]; then
    result "the run command starts the demo" 0
else
    tail -40 "$log"
    result "the run command starts the demo" 1
    finish
fi
grep -qF "Stop with:              ZOROVUDI_DEMO_DIR=$ZOROVUDI_DEMO_DIR ZOROVUDI_DEMO_CHANNEL=$ZOROVUDI_DEMO_CHANNEL ZOROVUDI_PGPORT=" "$log"
result "the run command's stop hint carries its settings" $?

# The blocks, with the demo's cluster in the environment as a reader's psql has it.
. "$ZOROVUDI_DEMO_DIR/pg/env"
# The function reference is the catalog's (before the blocks, the last of
# which stops the demo): every function, as it is made,
# and each with its COMMENT.
PGDATABASE=zorovudi python3 test/lib/reference.py --check docs/reference.md
result "docs/reference.md lists every function as the catalog describes it" $?

# Adds a run's "N passed, N failed" to the suite's counts.
count_blocks() {
    local line
    line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
    passed=$((passed + $(echo "${line:-0 passed}" | sed -n 's/^\([0-9]*\) passed.*/\1/p')))
    failed=$((failed + $(echo "${line:-0 passed, 1 failed}" | sed -n 's/.* \([0-9]*\) failed.*/\1/p')))
}

# First as a reader takes them, on the fresh demo: each page's sql blocks in
# order in one session, every page leaving the demo and the session as it
# found them; then each block on its own.
python3 test/lib/doc_blocks.py --in-order README.md docs/*.md | tee "$log"
count_blocks
python3 test/lib/doc_blocks.py README.md docs/*.md | tee "$log"
count_blocks
[ -d "$ZOROVUDI_DEMO_DIR" ] || [ -e "/dev/shm/zorovudi$ZOROVUDI_DEMO_CHANNEL" ]
result "the README's stop command stops the demo and removes its channels' files" $((! $?))

for page in docs/*.md; do
    grep -qF "](${page})" README.md
    result "the README links ${page}" $?
done

# Every SQLSTATE the extension raises has its row in docs/sqlstates.md.
python3 - "$("$PG_CONFIG" --sharedir)/errcodes.txt" <<'PY'
import glob, re, sys

codes = {}
for line in open(sys.argv[1], encoding="utf-8"):
    fields = line.split()
    if len(fields) >= 3 and fields[2].startswith("ERRCODE_"):
        codes[fields[2]] = fields[0]
macros = {}
raised = set()
for path in glob.glob("src/pg/*.cpp") + glob.glob("src/pg/*.h"):
    text = open(path, encoding="utf-8").read()
    for name, chars in re.findall(r"#define (ERRCODE_\w+) MAKE_SQLSTATE\(([^)]*)\)", text):
        macros[name] = "".join(re.findall(r"'(.)'", chars))
    raised |= set(re.findall(r"errcode\((ERRCODE_\w+)\)", text))
page = open("docs/sqlstates.md", encoding="utf-8").read()
missing = sorted(f"{name} ({codes.get(name) or macros.get(name)})" for name in raised
                 if f"| `{codes.get(name) or macros.get(name)}` |" not in page)
for m in missing:
    print(f"docs/sqlstates.md has no row for {m}")
sys.exit(1 if missing else 0)
PY
result "docs/sqlstates.md has a row for every SQLSTATE the extension raises" $?

# The map: every entry of the tree's top level and every file of each folder
# of src/ is named, and every path it names exists.
python3 - <<'PY'
import glob, os, re, subprocess, sys

text = open("CONTRIBUTING.md", encoding="utf-8").read()
tree = text.split("## The tree", 1)[1].split("\n## ", 1)[0]
names = set(re.findall(r"`([^`]+)`", tree))
faults = []
try:
    top = subprocess.run(["git", "ls-files"], capture_output=True, text=True, check=True).stdout.split()
    top = sorted({path.split("/")[0] for path in top} | {"docs", "CONTRIBUTING.md", "CHANGELOG.md"})
except (OSError, subprocess.CalledProcessError):
    top = []
for entry in top:
    if not any(n.rstrip("/") == entry or n.startswith(entry + "/") for n in names):
        faults.append(f"the map does not name {entry}")
for name in names:
    path = name.rstrip("/")
    if "/" in path and not glob.glob(path):
        faults.append(f"the map names {name}, which is not there")
# Each folder of src has a bullet of its own, which names every file in it
# (a family of files by its name without extension) and only files it holds.
for folder in sorted(d.rstrip("/") for d in glob.glob("src/*/")):
    bullet = re.search(r"\n  - `" + re.escape(folder) + r"/`(.*?)(?=\n  - |\n- |\Z)", tree, re.S)
    if bullet is None:
        faults.append(f"the map has no bullet for {folder}/")
        continue
    stems = {os.path.splitext(os.path.basename(f))[0] for f in glob.glob(f"{folder}/*")}
    # Names of SQL functions are not files.
    named = {n for n in re.findall(r"`([^`]+)`", bullet.group(1)) if not n.startswith("kavrin_")}
    for stem in sorted(stems):
        if not any(stem == n or stem == n.split(".")[0] for n in named):
            faults.append(f"the map does not name {folder}/{stem}")
    for n in named:
        if "/" not in n and re.fullmatch(r"[A-Za-z_0-9]+(\.[a-z]+)?", n) and not glob.glob(f"{folder}/{n.split('.')[0]}*"):
            faults.append(f"the map names {n} in {folder}, which is not there")
for f in faults:
    print(f)
sys.exit(1 if faults else 0)
PY
result "CONTRIBUTING.md's map names what the tree holds" $?
finish
