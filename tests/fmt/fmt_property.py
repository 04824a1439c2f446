#!/usr/bin/env python3
"""Formatting never changes what a source means.

    python3 tests/fmt/fmt_property.py --qvasm Q --qvfmt F [--count N] [--many N]
                                      [--seed S] [-j J] [--save DIR] [-v]

For every example, every source of the end-to-end tests (the annotated
sources and the sources of the case files, with their -x and -b) and N
generated programs of messy spacing, formats the source with qvfmt and
assembles the original and the formatted text alike (same file name, same
options, with a listing): the exit status, the standard error and the object
file (but for its time stamp) must be the same, and so must every listing
line but for the source text beside it. Formatting the formatted text again
must change nothing.

The generated programs (default 300; --many N for more by hand) come from
the benchmark's generator and from a table of statements of this test's own,
then get random blanks and tabs between the fields, trailing white space,
comments with quotes and semicolons, ';' statements, blanks dropped into
operands, long lines around the line buffer, CR line ends, control
characters and bytes above 127. Each uses its own columns, tabs or blanks,
-x or not, and either the -b that its lines need (given to qvasm only, qvfmt
then guessing) or a -b given to both that may cut lines.

--save DIR writes each failing source there. The exit status is 1 if any
source fails.
"""

import argparse
import concurrent.futures
import io
import os
import pathlib
import random
import re
import shlex
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))
import gen_source  # noqa: E402
import run_cases  # noqa: E402

MESSAGE_PREFIXES = (b"********** error:", b"************ warning:", b"******** fatal error:")


class Source:
    def __init__(self, name, data, expand=False, buffer=None, fmt_args=()):
        self.name = name
        self.data = data
        self.expand = expand
        self.buffer = buffer  # -b for both programs, or None: qvasm gets what the lines need
        self.fmt_args = list(fmt_args)


# ---------------------------------------------------------------- sources


def options_of(words):
    """-x and the last numeric -b of a command line; the rest is dropped."""
    expand, buffer = False, None
    i = 0
    while i < len(words):
        w = words[i]
        if w == "-x":
            expand = True
        elif w == "-b" and i + 1 < len(words):
            i += 1
            if re.fullmatch(r"\d{1,9}", words[i]):
                buffer = int(words[i])
        elif re.fullmatch(r"-b\d{1,9}", w):
            buffer = int(w[2:])
        i += 1
    return expand, buffer


def tree_sources():
    sources = []
    for path in sorted((ROOT / "examples").glob("*.qvs")):
        sources.append(Source(str(path.relative_to(ROOT)), path.read_bytes()))
    for path in sorted((ROOT / "tests" / "e2e").rglob("*.qvs")):
        data = path.read_bytes()
        first = data.split(b"\n", 1)[0].decode("latin-1")
        words = first[len("% args:"):].split() if first.startswith("% args:") else []
        sources.append(Source(str(path.relative_to(ROOT)), data, *options_of(words)))
    for path in sorted((ROOT / "tests" / "e2e").rglob("*.cases")):
        for case in run_cases.parse_case_file(str(path)):
            src = case.sections.get("src")
            if case.error or src is None or src.data is None:
                continue
            try:
                words = shlex.split(case.args)
            except ValueError:
                continue
            name = f"{path.relative_to(ROOT)}:{case.lineno} {case.name}"
            sources.append(Source(name, src.data, *options_of(words)))
    return sources


def is_symbol(c):
    return 48 <= c <= 57 or 65 <= c <= 90 or 97 <= c <= 122 or c in b"_:" or c >= 127


def split_fields(line):
    """label, operation, operands, rest of a plain statement line, or None."""
    n = len(line)
    p = 0
    while p < n and is_symbol(line[p]):
        p += 1
    label = line[:p]
    if p < n and line[p] not in b" \t" or p == n:
        return None
    while p < n and line[p] in b" \t":
        p += 1
    q = p
    while q < n and is_symbol(line[q]):
        q += 1
    if q == p or q < n and line[q] not in b" \t":
        return None
    op = line[p:q]
    while q < n and line[q] in b" \t":
        q += 1
    r = q
    while r < n and line[r] not in b" \t;":
        if line[r] in b"'\"":
            close = line.find(line[r : r + 1], r + 1) if line[r] == ord('"') else r + 2
            if close < 0 or close >= n:
                return None
            r = close
        r += 1
    return label, op, line[q:r], line[r:].strip(b" \t")


# A table of statements beyond the benchmark's: data with quotes, blanks and
# semicolons in strings, local labels, future references, errors and
# warnings of the fields, operations without operands.
STATEMENTS = [
    (b"", b"LOC", b"#100"), (b"Main", b"SET", b"$1,2"), (b"1H", b"ADD", b"$1,$1,1"),
    (b"", b"BYTE", b'"a b; c",0'), (b"", b"BYTE", b"' ',';','\"','''"), (b"", b"JMP", b"1B"),
    (b"", b"BZ", b"$1,1F"), (b"x", b"IS", b"5"), (b"", b"GREG", b"@"), (b"", b"OCTA", b"later,1"),
    (b"later", b"SWYM", b""), (b"", b"TRAP", b"0,Halt,0"), (b"", b"SWYM", b""), (b"", b"SWYM", b"%"),
    (b"", b"PREFIX", b"p:"), (b"", b"PREFIX", b":"), (b"", b"LOCAL", b"$40"), (b"", b"FOO", b"1"),
    (b"", b"WYDE", b"#ffff,'a'"), (b"y", b"TETRA", b"(1+2)<<3,x*2"), (b"", b"GETA", b"$2,Main"),
    (b"1H", b"BYTE", b'"it\'s",1B'), (b"2H", b"PBP", b"$1,2B"), (b"", b"LDA", b"$255,Msg"),
    (b"Msg", b"BYTE", b'"x y z",10,0'), (b"", b"SET", b"$1, $2"), (b"", b"ADD", b"$1,$2 ,3"),
    (b"z", b"IS", b"x +1"), (b"", b"BYTE", b'"unterminated'), (b"", b"BYTE", b"'ab'"),
    (b"Main", b"SWYM", b""), (b"1X", b"SWYM", b""), (b"", b"OCTA", b"1//2,-1,~0"),
    (b"", b"LDO", b"$1,(Msg)+8"), (b"", b"BSPEC", b"5"), (b"", b"TETRA", b"1"), (b"", b"ESPEC", b""),
    (b"q\xc3\xa9", b"IS", b"3"), (b"", b"BYTE", b'"\xc3\xa9t\xe9"'), (b"", b"SET", b"$1,'\xe9'"),
    (b"", b"GET", b"$1,rJ"), (b"", b"PUT", b"rJ,$1"), (b"", b"POP", b"0,0"), (b"", b"RESUME", b"0"),
]
COMMENTS = [b"the count", b"one; two", b'a "quoted" word', b"it's", b"% marked", b"// slashes",
            b"%tight", b"-1 means none", b"+ more", b", after", b") closing", b"; a statement",
            b"tab\there", b"caf\xc3\xa9", b"\xe9t\xe9", b"  inner   blanks  ", b"x" * 30]
LINES = [b"% a comment line", b"* star comment", b"# a hash comment", b'# 7 "other.qvs"',
         b"// slashes", b"", b"   ", b"\t", b"  % indented comment", b"Lonely", b"Label   % x",
         b"   ; SET $1,1", b"; first column", b" SET,$1", b"\x01 control", b" SET $1,2\x00 nul",
         b" BYTE 1\x0b,2", b" SWYM\r x", b" SET $1,2\x7f"]


def white(rng, lo=1, hi=10):
    return bytes(rng.choice(b"   \t") for _ in range(rng.randint(lo, hi)))


def messy_line(rng, line):
    """The line with its fields moved about, and sometimes damaged."""
    fields = split_fields(line)
    if fields is not None and rng.random() < 0.85:
        label, op, operands, rest = fields
        if not label and rng.random() < 0.1 and operands:
            label = rng.choice([b"1H", b"L" + str(rng.randint(0, 99)).encode(), b"2H"])
        out = label + white(rng) + op
        if operands:
            out += white(rng, 1, 12) + operands
            comment = rest if rest and rng.random() < 0.5 else rng.choice(COMMENTS + [b""] * 4)
            if comment:
                out += white(rng, 1, 20) + comment
        elif rng.random() < 0.2:
            out += white(rng, 1, 6) + rng.choice(COMMENTS)
        if rng.random() < 0.1:
            out += b";" + white(rng, 0, 3) + rng.choice([b"SWYM", b"SET $3,3", b"BYTE 7"])
        if rng.random() < 0.15:
            out += white(rng, 1, 5)
        line = out
    if rng.random() < 0.06 and line:  # a blank or a tab anywhere, in strings too
        k = rng.randrange(len(line) + 1)
        line = line[:k] + rng.choice([b" ", b"\t", b"  "]) + line[k:]
    if rng.random() < 0.03 and b" " in line:
        k = line.index(b" ")
        line = line[:k] + line[k + 1:]
    return line


def to_length(rng, line, length):
    """The line with a comment that makes it length bytes long, if it has room."""
    fields = split_fields(line)
    if fields is None or not fields[2]:
        return line
    label, op, operands, _ = fields
    head = label + b" " + op + b" " + operands + b" "
    if len(head) >= length:
        return line
    filler = bytes(rng.choice(b"abcdefgh ;'\"") for _ in range(length - len(head)))
    return head + b"c" + filler[1:]


def generated_source(rng, index):
    base = []
    if rng.random() < 0.5:
        out = io.StringIO()
        gen_source.code_source(rng, out, rng.randint(20, 90))
        base = [l.encode() for l in out.getvalue().split("\n") if l]
    else:
        for _ in range(rng.randint(5, 60)):
            r = rng.random()
            if r < 0.12:
                base.append(rng.choice(LINES))
            else:
                label, op, operands = rng.choice(STATEMENTS)
                base.append(label + b" " + op + (b" " + operands if operands else b""))
    lines = [messy_line(rng, l) for l in base]
    expand = rng.random() < 0.3
    explicit = rng.random() < 0.5
    size = rng.choice([72, 72, 72, 80, 100, 140])
    if rng.random() < 0.4:  # lines about the buffer's length, in and out of it
        for _ in range(rng.randint(1, 4)):
            k = rng.randrange(len(lines))
            lines[k] = to_length(rng, lines[k], size - 1 + rng.choice([-3, -2, -1, 0, 0, 1, 2, 9]))
    eol = b"\r\n" if rng.random() < 0.15 else b"\n"
    data = eol.join(lines)
    if rng.random() < 0.85:
        data += eol
    fmt_args = []
    if rng.random() < 0.3:
        fmt_args.append("--tabs")
    if rng.random() < 0.3:
        a = rng.randint(1, 12)
        b = a + rng.randint(1, 10)
        c = b + rng.randint(1, 30)
        fmt_args += ["--opcode-column", str(a), "--operand-column", str(b), "--comment-column", str(c)]
    return Source(f"generated #{index}", data, expand, size if explicit else None, fmt_args)


# ---------------------------------------------------------------- checks


def need_of(data):
    """The -b under which no line of the data is cut."""
    return max([72] + [len(l) + 1 for l in data.split(b"\n")])


def run(cmd, cwd=None, data=None):
    return subprocess.run(cmd, cwd=cwd, input=data, capture_output=True, timeout=60)


def assemble(qvasm, directory, data, options):
    path = pathlib.Path(directory)
    path.mkdir()
    (path / "t.qvs").write_bytes(data)
    r = run([qvasm, *options, "-l", "t.lst", "-o", "t.qvo", "t.qvs"], cwd=path)
    obj = (path / "t.qvo").read_bytes() if (path / "t.qvo").exists() else None
    if obj and obj[:4] == b"\x98\x09\x01\x01":
        obj = obj[:4] + b"\0\0\0\0" + obj[8:]  # the time stamp
    lst = (path / "t.lst").read_bytes() if (path / "t.lst").exists() else None
    return r.returncode, r.stderr, obj, lst


def listing_without_source(lst):
    """Each listing line but for the source text beside its left part."""
    if lst is None:
        return None
    out, table = [], False
    for line in lst.split(b"\n"):
        table = table or line == b"Symbol table:"
        out.append(line if table or line.startswith(MESSAGE_PREFIXES) else line[:19])
    return out


def check(source, qvasm, qvfmt):
    """The failures of one source, as lines of text; formatted or not."""
    fmt = [qvfmt, *source.fmt_args]
    qv = ["-x"] if source.expand else []
    if source.buffer is not None:
        fmt += ["-b", str(source.buffer)]
        qv += ["-b", str(source.buffer)]
    else:
        qv += ["-b", str(need_of(source.data))]
    first = run([*fmt, "-"], data=source.data)
    if first.returncode != 0 or first.stderr:
        return [f"qvfmt failed: status {first.returncode}, {first.stderr!r}"], False
    formatted = first.stdout
    failures = []
    again = run([*fmt, "-"], data=formatted)
    if again.stdout != formatted:
        failures.append("formatting the formatted text changes it again")
    if formatted.count(b"\n") != source.data.count(b"\n"):
        failures.append("the number of lines changed")
    with tempfile.TemporaryDirectory() as tmp:
        a = assemble(qvasm, os.path.join(tmp, "a"), source.data, qv)
        b = assemble(qvasm, os.path.join(tmp, "b"), formatted, qv)
    for what, x, y in (("exit status", a[0], b[0]), ("standard error", a[1], b[1]),
                       ("object file", a[2], b[2]),
                       ("listing", listing_without_source(a[3]), listing_without_source(b[3]))):
        if x != y:
            failures.append(f"the {what} differs: {shorten(x)} against {shorten(y)}")
    if failures:
        failures.append(f"qvasm options {qv}, qvfmt options {fmt[1:]}")
        failures += changed_lines(source.data, formatted)
    return failures, formatted != source.data


def shorten(value):
    text = repr(value)
    return text if len(text) < 300 else text[:300] + "..."


def changed_lines(before, after):
    shown = []
    for i, (x, y) in enumerate(zip(before.split(b"\n"), after.split(b"\n")), 1):
        if x != y:
            shown.append(f"  line {i}: {x!r}\n       -> {y!r}")
    return shown[:20]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qvasm", required=True)
    ap.add_argument("--qvfmt", required=True)
    ap.add_argument("--count", type=int, default=300, help="generated programs")
    ap.add_argument("--many", type=int, help="as many generated programs (by hand: thousands)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-j", "--jobs", type=int, default=min(4, os.cpu_count() or 1))
    ap.add_argument("--save", help="write each failing source to this directory")
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()
    count = args.many if args.many is not None else args.count

    rng = random.Random(args.seed)
    sources = tree_sources() + [generated_source(rng, i) for i in range(count)]
    failed = changed = changed_generated = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        results = pool.map(lambda s: (s, check(s, args.qvasm, args.qvfmt)), sources)
        for source, (failures, was_changed) in results:
            changed += was_changed
            changed_generated += was_changed and source.name.startswith("generated")
            if failures:
                failed += 1
                print(f"FAIL {source.name}")
                for f in failures:
                    print("  " + f)
                if args.save:
                    os.makedirs(args.save, exist_ok=True)
                    name = re.sub(r"[^\w.-]+", "_", source.name) + ".qvs"
                    pathlib.Path(args.save, name).write_bytes(source.data)
            elif args.verbose:
                print(f"ok {source.name}{' (changed)' if was_changed else ''}")
    if count and not changed_generated:
        print("FAIL: no generated program was changed by formatting: the test would prove nothing")
        failed += 1
    print(f"{len(sources)} sources ({count} generated), {changed} changed by formatting, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
