#!/usr/bin/env python3
"""Fuzzer for qvasm: random and mutated sources, random options.

    python3 tests/fuzz/fuzz.py --qvasm build/asan/qvasm --seconds 60 --seed 7
    python3 tests/fuzz/fuzz.py --qvasm build/asan/qvasm --iterations 5000 --jobs 8
    python3 tests/fuzz/fuzz.py --qvasm build/asan/qvasm --minimize DIR/case.qvs

Meant for the sanitizer build. Each run happens in a fresh temporary
directory with a 5 s timeout. A run fails when it is killed by a signal,
prints a sanitizer report, times out, exits with 255 without the usage
message, or exits with a status that disagrees with its own error summary
(254 after a fatal error, otherwise the number of errors up to 253). A
failing input is saved in the --crashes directory with its arguments (.args)
and standard error (.stderr), and printed. --minimize shrinks a saved input
to a smaller one that fails in the same way. The seed corpus is every source
of the case files, the annotated sources and the examples; run i of seed S
is always the same input, so a failure can be replayed with --seed S --only i.
The last line is "N passed, N failed"; the exit status is 1 after a failure.
"""

import argparse
import concurrent.futures
import io
import json
import os
import random
import re
import runpy
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TIMEOUT = 5
MAX_INPUT = 256 * 1024
SANITIZER = re.compile(rb"ERROR: \w*Sanitizer|runtime error:|Sanitizer:DEADLYSIGNAL")
FATAL = re.compile(rb'^".*", line -?\d+ fatal error: ', re.M)
SUMMARY = re.compile(rb"\((One|\d+) errors? (?:was|were) found\.\)")
ENV = dict(os.environ,
           ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:abort_on_error=0",
           UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")

OPCODES = ("TRAP FCMP FUN FEQL FADD FIX FSUB FIXU FLOT FLOTU SFLOT SFLOTU FMUL FCMPE FUNE "
           "FEQLE FDIV FSQRT FREM FINT MUL MULU DIV DIVU ADD ADDU SUB SUBU 2ADDU 4ADDU "
           "8ADDU 16ADDU CMP CMPU NEG NEGU SL SLU SR SRU BN BZ BP BOD BNN BNZ BNP BEV PBN "
           "PBZ PBP PBNZ CSN CSZ ZSN ZSEV LDB LDBU LDW LDT LDO LDOU LDSF LDHT CSWAP LDUNC "
           "LDVTS PRELD PREGO GO STB STW STT STO STSF STHT STCO STUNC SYNCD PREST SYNCID "
           "PUSHGO OR ORN NOR XOR AND ANDN NAND NXOR BDIF WDIF TDIF ODIF MUX SADD MOR MXOR "
           "SETH SETMH SETML SETL INCH INCL ORH ORL ANDNH ANDNL JMP PUSHJ GETA PUT POP "
           "RESUME SAVE UNSAVE SYNC SWYM GET TRIP SET LDA IS LOC PREFIX BYTE WYDE TETRA "
           "OCTA BSPEC ESPEC GREG LOCAL").split()
FAVOURED_OPS = "IS LOC PREFIX BYTE WYDE TETRA OCTA BSPEC ESPEC GREG LOCAL JMP GETA BZ".split()
NAMES = ("Main a b x y Foo foo L1 L2 loop done :Main :a :x:y Data_Segment Inf rJ rA "
         "StdOut Fputs Halt ROUND_NEAR : a: b:c \xe9t\xe9 _ __ a_b").split()
SPECIAL = b"'\"#;$&@()<>,"
BOUNDARY = ["0", "1", "255", "256", "65535", "65536", "#ffffff", "#1000000", "#ffffffff",
            "#100000000", "-1", "#7fffffffffffffff", "#8000000000000000",
            "18446744073709551615", "18446744073709551616", "#2000000000000000"]
OPERATORS = ["+", "-", "*", "/", "//", "%", "<<", ">>", "&", "|", "^"]


# ---------------------------------------------------------------- corpus

def case_sources(path):
    """The src sections of a case file, decoded as the case runner does."""
    out, cur, mods = [], None, []
    lines = path.read_text(encoding="utf-8", errors="surrogateescape").split("\n")

    def finish():
        if cur is None:
            return
        body = cur[:]
        while body and not body[-1].strip():
            body.pop()
        text = "\n".join(body)
        try:
            if "eval" in mods:
                glb = {"__builtins__": {}, "chr": chr, "ord": ord, "str": str, "bytes": bytes,
                       "bytearray": bytearray, "range": range, "len": len, "hex": hex,
                       "format": format}
                v = eval(text, glb)  # noqa: S307 - our own test files
                data = v.encode("latin-1") if isinstance(v, str) else bytes(v)
            else:
                if "noeol" not in mods:
                    text += "\n"
                data = text.encode("utf-8", "surrogateescape")
                if "escaped" in mods:
                    data = data.decode("unicode_escape").encode("latin-1")
        except Exception:  # a section this fuzzer cannot decode is simply skipped
            return
        out.append(data[:MAX_INPUT])

    for line in lines:
        if line.startswith("--- ") or line.startswith("=== "):
            finish()
            cur = None
            words = line.split()
            if line.startswith("--- ") and len(words) > 1 and words[1] == "src":
                cur, mods = [], words[2:]
        elif cur is not None:
            cur.append(line)
    finish()
    return out


def load_corpus():
    corpus = []
    for p in sorted((ROOT / "tests" / "e2e").rglob("*.cases")):
        corpus += case_sources(p)
    for pattern in ("tests/e2e/annotated", "examples"):
        for p in sorted((ROOT / pattern).rglob("*.qvs")):
            corpus.append(p.read_bytes()[:MAX_INPUT])
    corpus += bench_sources()
    return [c for c in corpus if c]


def bench_sources():
    """A few small, clean programs from the benchmark's source generator."""
    path = ROOT / "bench" / "gen_source.py"
    if not path.exists():
        return []
    gen_class = runpy.run_path(str(path), run_name="gen_source")["Gen"]
    out = []
    for seed in range(4):
        buf = io.StringIO()
        g = gen_class(random.Random(seed), buf)
        g.line("", "LOC", "#100")
        g.part(0, 300)
        out.append(buf.getvalue().encode())
    return out


# ---------------------------------------------------------------- generation

def gen_term(rng, depth):
    k = rng.randrange(14)
    if k == 0:
        return str(rng.randrange(1000))
    if k == 1:
        return rng.choice(BOUNDARY)
    if k == 2:
        return "#" + "".join(rng.choice("0123456789abcdefABCDEF") for _ in range(rng.randrange(1, 20)))
    if k == 3:
        return "'" + rng.choice("a;\" ,'\\") + "'"
    if k == 4:
        s = "".join(rng.choice("ab;, '%") for _ in range(rng.randrange(0, 6)))
        return '"' + s + '"'
    if k == 5:
        return f"{rng.randrange(10)}{rng.choice('BFH')}"
    if k == 6:
        return "@"
    if k == 7:
        return f"${rng.randrange(300)}"
    if k in (8, 9):
        return rng.choice(NAMES)
    if depth < 4:
        if k == 10:
            return rng.choice("-~$&+") + gen_term(rng, depth + 1)
        return "(" + gen_expr(rng, depth + 1) + ")"
    return str(rng.randrange(10))


def gen_expr(rng, depth=0):
    e = gen_term(rng, depth)
    for _ in range(rng.randrange(3)):
        e += rng.choice(OPERATORS) + gen_term(rng, depth)
    return e


def gen_shaped_operands(rng):
    """Operands of the shapes that instructions expect: registers, numbers, targets."""
    out = []
    for c in rng.choice(["r,r,r", "r,r,n", "r,n", "r,x", "x", "n", "r", "n,x,n"]).split(","):
        if c == "r":
            out.append(f"${rng.randrange(256)}" if rng.random() < 0.8 else rng.choice(NAMES))
        elif c == "n":
            out.append(gen_term(rng, 3))
        else:
            out.append(rng.choice(NAMES + ["1F", "2B", "@+4"]))
    return ",".join(out)


def gen_statement(rng):
    k = rng.random()
    if k < 0.35:
        label = rng.choice(NAMES + [f"{rng.randrange(10)}H"] * 4)
    elif k < 0.4:
        label = rng.choice(["2", "22H", "A+B", "x:", ":"])
    else:
        label = ""
    op = rng.choice(FAVOURED_OPS) if rng.random() < 0.3 else rng.choice(OPCODES)
    if rng.random() < 0.03:
        op = rng.choice(["FOO", "add", "", "SET;", "BYTE\"x\""])
    if rng.random() < 0.5:
        operands = gen_shaped_operands(rng)
    else:
        operands = ",".join(gen_expr(rng) for _ in range(rng.choice([0, 1, 1, 2, 2, 3, 3, 4])))
    text = f"{label} {op} {operands}"
    if rng.random() < 0.15:
        text += " " + rng.choice(["comment", "% x", "; y", "1,2"])
    return text


def gen_line(rng):
    k = rng.random()
    if k < 0.05:
        return ""
    if k < 0.1:
        return rng.choice(["% a comment", "* star", "#not a directive", ";", "  "])
    if k < 0.14:  # line directives, some of them broken
        number = rng.choice(["1", "7", "65535", "65536", "99999999999", ""])
        name = rng.choice(["a.qvs", "b.qvs", "t.qvs", "", "x" * rng.randrange(300)])
        return f'# {number} "{name}' + rng.choice(['"', ''])
    return " ; ".join(gen_statement(rng) for _ in range(rng.choice([1, 1, 1, 2, 3])))


def gen_source(rng):
    lines = [gen_line(rng) for _ in range(rng.randrange(1, 60))]
    if rng.random() < 0.7:
        lines.insert(rng.randrange(len(lines) + 1), "Main SWYM")
    text = "\n".join(lines)
    if rng.random() < 0.9:
        text += "\n"
    return text.encode("latin-1", "replace")


# ---------------------------------------------------------------- mutation

def pos(rng, data):
    return rng.randrange(len(data) + 1)


def line_start(rng, data):
    starts = [0] + [i + 1 for i, b in enumerate(data) if b == 10]
    return rng.choice(starts)


def m_flip(rng, data):
    if not data:
        return data
    i = rng.randrange(len(data))
    data[i] ^= 1 << rng.randrange(8)
    return data


def m_special(rng, data):
    r = rng.random()
    if r < 0.6:
        b = bytes([rng.choice(SPECIAL)])
    elif r < 0.75:
        b = b"\0"
    else:
        b = bytes([rng.randrange(127, 256)])
    i = pos(rng, data)
    data[i:i] = b * rng.choice([1, 1, 1, 2, 5])
    return data


def m_delete(rng, data):
    if data:
        i = rng.randrange(len(data))
        del data[i:i + rng.randrange(1, 20)]
    return data


def m_duplicate(rng, data):
    if data:
        i = rng.randrange(len(data))
        j = min(len(data), i + rng.randrange(1, 200))
        k = pos(rng, data)
        data[k:k] = data[i:j] * rng.choice([1, 2, 10, 300])
    return data


def m_long_line(rng, data):
    n = rng.choice([70, 71, 72, 73, 200, 1000, 5000, 20000])
    stmt = rng.choice([b" BYTE 1,", b"x", b" SWYM ; ", b"\"abc\",", b"a"])
    line = (b"L" + stmt * (n // len(stmt) + 1))[:n] + b"\n"
    i = line_start(rng, data)
    data[i:i] = line
    return data


def m_huge_number(rng, data):
    digits = rng.randrange(20, 400)
    if rng.random() < 0.5:
        num = "".join(rng.choice("0123456789") for _ in range(digits))
    else:
        num = "#" + "".join(rng.choice("0123456789abcdef") for _ in range(digits))
    i = line_start(rng, data)
    op = rng.choice(["OCTA", "SET $1,", "LOC", "BYTE", "x IS", "JMP", "GREG"])
    data[i:i] = f" {op} {num}\n".encode()
    return data


def m_parens(rng, data):
    n = rng.choice([10, 100, 1000, 10000])
    left = "(" * n
    right = ")" * (n if rng.random() < 0.8 else rng.randrange(n))
    inner = rng.choice(["1", "x", "-$1", "1+2*3"])
    i = line_start(rng, data)
    data[i:i] = f" {rng.choice(['SET $1,', 'OCTA', 'BYTE', 'x IS'])} {left}{inner}{right}\n".encode()
    return data


def m_operands(rng, data):
    n = rng.choice([4, 5, 100, 1000, 10000])
    item = rng.choice(["1", "x", "\"ab\"", "$1", "2F", "@", "-1"])
    i = line_start(rng, data)
    op = rng.choice(["BYTE", "WYDE", "TETRA", "OCTA", "ADD", "TRAP", "SET"])
    data[i:i] = f" {op} {','.join([item] * n)}\n".encode()
    return data


def m_boundary(rng, data):
    nums = [m for m in re.finditer(rb"#?[0-9a-fA-F]+", bytes(data))]
    if not nums:
        return m_special(rng, data)
    m = rng.choice(nums)
    data[m.start():m.end()] = rng.choice(BOUNDARY).encode()
    return data


def m_generated(rng, data):
    i = line_start(rng, data)
    data[i:i] = gen_line(rng).encode("latin-1", "replace") + b"\n"
    return data


def m_splice(rng, data, corpus):
    other = rng.choice(corpus)
    if not other:
        return data
    a = rng.randrange(len(other))
    chunk = other[a:a + rng.randrange(1, 400)]
    k = pos(rng, data)
    data[k:k] = chunk
    return data


MUTATORS = [m_flip, m_flip, m_special, m_special, m_delete, m_duplicate, m_long_line,
            m_huge_number, m_parens, m_operands, m_boundary, m_boundary, m_generated,
            m_generated]


def make_input(rng, corpus):
    if not corpus or rng.random() < 0.3:
        data = bytearray(gen_source(rng))
    else:
        data = bytearray(rng.choice(corpus))
    for _ in range(rng.choice([0, 1, 1, 2, 3, 5, 8])):
        if corpus and rng.random() < 0.1:
            data = m_splice(rng, data, corpus)
        else:
            data = rng.choice(MUTATORS)(rng, data)
    return bytes(data[:MAX_INPUT])


def make_args(rng):
    args = []
    if rng.random() < 0.3:
        args.append("-x")
    r = rng.random()
    if r < 0.1:
        args += ["-b", rng.choice(["0", "50", "72", "73", "100", "-3", "1000", "100000"])]
    elif r < 0.15:
        args.append("-b" + rng.choice(["80", "200", "7x"]))
    if rng.random() < 0.4:
        args += ["-l", "t.lst"]
    if rng.random() < 0.3:
        args += ["-t", "t.tex"]
    if rng.random() < 0.1:
        args += ["-o", rng.choice(["out.qvo", ""])]
    if rng.random() < 0.02:
        args.append(rng.choice(["-q", "-l", "-xl", "-b"]))  # usage errors
    return args + ["t.qvs"]


# ---------------------------------------------------------------- running

def run(qvasm, data, args):
    """Runs qvasm on data in a fresh directory; returns (kind or None, stderr)."""
    with tempfile.TemporaryDirectory(prefix="qvfuzz") as tmp:
        Path(tmp, "t.qvs").write_bytes(data)
        try:
            r = subprocess.run([qvasm] + args, cwd=tmp, env=ENV, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=TIMEOUT)
        except subprocess.TimeoutExpired as e:
            return "timeout", e.stderr or b""
    return classify(r.returncode, r.stderr), r.stderr


def classify(rc, err):
    m = SANITIZER.search(err)
    if m:
        line = err[m.start():].split(b"\n", 1)[0].decode("latin-1")
        kind = re.sub(r"0x[0-9a-f]+|==\d+==|pc \S+|/\S+", "", line).strip()
        return f"sanitizer: {kind[:100]}"
    if rc < 0:
        return f"signal {-rc}"
    if rc == 255 and err.startswith(b"Usage: "):
        return None
    if FATAL.search(err):
        return None if rc == 254 else f"status {rc} after a fatal error"
    found = SUMMARY.findall(err)
    count = 0 if not found else 1 if found[-1] == b"One" else int(found[-1])
    if rc != min(count, 253):
        return f"status {rc} but {count} errors reported"
    return None


def save(crashes, name, data, args, err):
    crashes.mkdir(parents=True, exist_ok=True)
    base = crashes / name
    base.with_suffix(".qvs").write_bytes(data)
    base.with_suffix(".args").write_text(json.dumps(args) + "\n")
    base.with_suffix(".stderr").write_bytes(err)
    return base.with_suffix(".qvs")


def show(data, limit=1500):
    text = repr(data[:limit])[2:-1]
    return text + (f"... ({len(data)} bytes)" if len(data) > limit else "")


def fuzz(opts):
    corpus = load_corpus()
    crashes = Path(opts.crashes)
    start = time.monotonic()
    counter = iter(range(opts.only, opts.only + 1) if opts.only is not None else
                   range(opts.iterations if opts.iterations else 1 << 62))
    lock = threading.Lock()
    passed = failed = 0

    def worker():
        nonlocal passed, failed
        while True:
            with lock:
                if opts.seconds and time.monotonic() - start > opts.seconds:
                    return
                i = next(counter, None)
            if i is None:
                return
            rng = random.Random(opts.seed * 1_000_003 + i)
            data = make_input(rng, corpus)
            args = make_args(rng)
            kind, err = run(opts.qvasm, data, args)
            with lock:
                if kind is None:
                    passed += 1
                    continue
                failed += 1
                path = save(crashes, f"seed{opts.seed}-run{i}", data, args, err)
                first = b"\n".join(err.split(b"\n")[:8]).decode("latin-1")
                print(f"FAIL run {i} (--seed {opts.seed} --only {i}): {kind}\n"
                      f"  args: {' '.join(args)}\n  saved: {path}\n  input: {show(data)}\n"
                      f"  stderr:\n{first}\n", flush=True)

    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        for f in [pool.submit(worker) for _ in range(opts.jobs)]:
            f.result()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


# ---------------------------------------------------------------- shrinking

def minimize(opts):
    src = Path(opts.minimize)
    data = src.read_bytes()
    args_file = src.with_suffix(".args")
    args = json.loads(args_file.read_text()) if args_file.exists() else ["t.qvs"]
    kind, _ = run(opts.qvasm, data, args)
    if kind is None:
        print(f"{src} does not fail; nothing to shrink")
        return 1
    print(f"shrinking {len(data)} bytes that fail with: {kind}")

    def fails(d):
        return run(opts.qvasm, d, args)[0] == kind

    for unit in ("lines", "bytes"):
        parts = data.split(b"\n") if unit == "lines" else [bytes([b]) for b in data]
        joiner = b"\n" if unit == "lines" else b""
        n = 2
        while len(parts) >= 2:
            size = max(1, len(parts) // n)
            for at in range(0, len(parts), size):
                trial = parts[:at] + parts[at + size:]
                if fails(joiner.join(trial)):
                    parts = trial
                    n = max(n - 1, 2)
                    break
            else:
                if size == 1:
                    break
                n = min(len(parts), n * 2)
        data = joiner.join(parts)
    # Options that the failure does not need go too.
    for a in [a for a in args[:-1] if a.startswith("-")]:
        trial = list(args)
        i = trial.index(a)
        del trial[i:i + (2 if a in ("-l", "-t", "-o", "-b") else 1)]
        if run(opts.qvasm, data, trial)[0] == kind:
            args = trial
    out = src.with_suffix(".min.qvs")
    out.write_bytes(data)
    out.with_suffix(".args").write_text(json.dumps(args) + "\n")
    print(f"{len(data)} bytes, args {' '.join(args)}, saved as {out}:\n{show(data)}")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qvasm", required=True, help="the qvasm binary (a sanitizer build)")
    ap.add_argument("--iterations", type=int, default=0, help="stop after N runs")
    ap.add_argument("--seconds", type=float, default=0, help="stop starting runs after S seconds")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--only", type=int, help="run only iteration I of the seed")
    ap.add_argument("--jobs", type=int, default=1, help="runs at the same time")
    ap.add_argument("--crashes", default=os.path.join(tempfile.gettempdir(), "qvasm-fuzz-crashes"),
                    help="where failing inputs are saved")
    ap.add_argument("--minimize", metavar="FILE", help="shrink a saved failing input")
    opts = ap.parse_args()
    opts.qvasm = os.path.abspath(opts.qvasm)
    if opts.minimize:
        return minimize(opts)
    if not opts.iterations and not opts.seconds and opts.only is None:
        opts.iterations = 1000
    return fuzz(opts)


if __name__ == "__main__":
    sys.exit(main())
