#!/usr/bin/env bash
# The PGXN metadata: META.json holds the keys that version 1.0.0 of PGXN's
# metadata format requires, and names the version that the control file,
# the provided extension and the Debian changelog name; the install scripts
# of released versions keep their checksums.
set -uo pipefail
cd "$(dirname "$0")/../.."
. test/lib/suite.sh

# Prints what is wrong; silent and true when nothing is.
meta() { # what
    python3 - "$1" <<'PY'
import json, os, re, sys

what = sys.argv[1]
try:
    meta = json.load(open("META.json"))
except (OSError, ValueError) as e:
    sys.exit(f"META.json: {e}")
faults = []

def control_version(path):
    for line in open(path):
        m = re.match(r"\s*default_version\s*=\s*'([^']*)'", line)
        if m:
            return m.group(1)
    return None

def semver(v):
    return isinstance(v, str) and re.fullmatch(r"(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z-]+)?", v)

if what == "keys":
    for key in ("name", "abstract", "version", "maintainer", "license", "provides", "meta-spec"):
        if key not in meta:
            faults.append(f"no key {key}")
    for key in ("name", "abstract"):
        if not isinstance(meta.get(key), str) or not meta.get(key):
            faults.append(f"{key} is not a non-empty string")
    m = meta.get("maintainer")
    if not (isinstance(m, str) and m or isinstance(m, list) and m and all(isinstance(x, str) and x for x in m)):
        faults.append("maintainer is neither a name nor a list of names")
    if not semver(meta.get("version")):
        faults.append(f"version {meta.get('version')!r} is not a semantic version")
    if meta.get("license") != "postgresql":
        faults.append(f"license {meta.get('license')!r} is not 'postgresql'")
    if (meta.get("meta-spec") or {}).get("version") != "1.0.0":
        faults.append("meta-spec version is not 1.0.0")
    provides = meta.get("provides")
    if not isinstance(provides, dict) or not provides:
        faults.append("provides names no extension")
    else:
        for name, ext in provides.items():
            for key in ("file", "version"):
                if key not in ext:
                    faults.append(f"provides.{name} has no {key}")
            if not semver(ext.get("version")):
                faults.append(f"provides.{name}.version is not a semantic version")
            for key in ("file", "docfile"):
                if key in ext and not os.path.isfile(ext[key]):
                    faults.append(f"provides.{name}.{key} {ext[key]!r} is not a file of the tree")
    # The range must admit the versions the tests run on.
    pg = (((meta.get("prereqs") or {}).get("runtime") or {}).get("requires") or {}).get("PostgreSQL", "")
    def admits(version):
        key = lambda v: tuple(int(x) for x in v.split("."))
        for clause in filter(None, (c.strip() for c in str(pg).split(","))):
            m = re.fullmatch(r"(>=|<=|>|<|==|!=)?\s*(\d+(?:\.\d+)*)", clause)
            if not m:
                return False
            op, bound = m.group(1) or ">=", key(m.group(2))
            if not {">=": key(version) >= bound, "<=": key(version) <= bound, ">": key(version) > bound,
                    "<": key(version) < bound, "==": key(version) == bound, "!=": key(version) != bound}[op]:
                return False
        return bool(pg)
    for tested in ("15.0.0", "18.0.0"):
        if not admits(tested):
            faults.append(f"prereqs.runtime.requires.PostgreSQL {pg!r} does not admit {tested}")
elif what == "versions":
    name = meta.get("name")
    control = f"{name}.control"
    if not os.path.isfile(control):
        sys.exit(f"name {name!r}: no {control}")
    default = control_version(control)
    # The control file's version has two parts; PGXN's has three.
    expected = default + ".0" if default and default.count(".") == 1 else default
    seen = {"META.json version": meta.get("version"),
            f"provides.{name}.version": (meta.get("provides") or {}).get(name, {}).get("version")}
    changelog = open("debian/changelog").readline()
    m = re.match(r"\S+ \(([^)-]+)(-[^)]*)?\)", changelog)
    seen["debian/changelog"] = m.group(1) if m else changelog.strip()
    for where, version in seen.items():
        if version != expected:
            faults.append(f"{where} is {version!r}, the control file's default_version {default!r} gives {expected!r}")
if faults:
    sys.exit("\n".join(faults))
PY
}

check "META.json has the keys that PGXN requires" meta keys
check "META.json, the control file and the Debian changelog name one version" meta versions
# Databases on a released version rely on its scripts as they were released.
check "the scripts of released versions are unchanged" md5sum --quiet -c sql/released.md5
# A new install runs the script make builds: the last released full script
# and the upgrade script after it, each without its first line.
built_script() {
    local version released upgrade built
    version=$(sed -n "s/^default_version = '\(.*\)'/\1/p" zorovudi.control)
    released=$(awk '{print $2}' sql/released.md5 | grep -E '^sql/zorovudi--[0-9.]+\.sql$' | sort -V | tail -1)
    upgrade="sql/zorovudi--${released#sql/zorovudi--}"
    upgrade="${upgrade%.sql}--$version.sql"
    built="sql/zorovudi--$version.sql"
    make -s --no-print-directory "$built" PG_CONFIG="${PG_CONFIG:-pg_config}" >/dev/null || return 1
    diff <(sed 2d "$built") <({ head -1 "$built"; sed 1d "$released"; sed 1d "$upgrade"; }) >/dev/null
}
check "the full script of the version being built is the last released one and the upgrade after it" built_script
finish
