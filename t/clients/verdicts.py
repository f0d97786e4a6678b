"""The records the probes read and write, and how a result is judged."""
F, V = b"\xfe", b"\xfd"
READ = b"555-0101" + V + b"555-0102"                 # field 2 of customer 1
PART = b"555-0200" + V + b"555-0201"
RECORD = b"Edsger Dijkstra" + F + PART + F + F + b"-13748"
SHOWN_RECORD = "Edsger Dijkstra^555-0200]555-0201^^-13748"
SHOWN_1 = b"Ada Lovelace^555-0101]555-0102^disk\\2\\19.90]tape\\10\\3.50^-55538^20813.75^5400^disk]tape]label^2]10]^1990]350]10"


def as_bytes(value):
    """What a driver gave, as bytes: a str of code points below 256 as those
    bytes, any other str as UTF-8 (so U+FFFD shows as EF BF BD)."""
    if isinstance(value, memoryview):
        return bytes(value)
    if isinstance(value, bytes):
        return value
    if all(ord(c) < 256 for c in value):
        return value.encode("latin-1")
    return value.encode("utf-8")


def verdict(value, want):
    got = as_bytes(value)
    if got == want:
        return "exact"
    if b"\xef\xbf\xbd" in got:
        return "silent U+FFFD"
    if got.startswith(b"\\x"):
        return "silent hex text"
    if any(b"\xc3\x83\xc2" + m in got for m in (b"\xbc", b"\xbd", b"\xbe")):
        return "silent UTF-8 marks twice"
    if any(m in got for m in (b"\xc3\xbc", b"\xc3\xbd", b"\xc3\xbe")):
        return "silent UTF-8 marks"
    return "silent other " + got.hex()
