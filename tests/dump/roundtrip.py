#!/usr/bin/env python3
"""Round trip through qvdump: every object reads back as well formed, and its
--source assembles to the same memory image, registers and symbol table.

    python3 tests/dump/roundtrip.py --qvasm build/release/qvasm \\
        --qvdump build/release/qvdump [--count 300] [--seed 1] [-j 4] [-v]

The programs: the examples, the annotated sources, the source of every
end-to-end case that assembles without error (with its -x or -b options),
and --count generated ones: valid programs of every statement kind from the
generator below (half of them under -x), parts of the benchmark's source
generator, and random programs of the fuzzer's generator that happen to
assemble without error. For each program that assembles with status 0:

  - `qvdump --check` says well formed and exits 0;
  - its memory image is the one a loader builds, computed here apart from
    qvdump: every data tetra and fix-up combined by exclusive or (this
    also for the objects of programs that assemble with errors);
  - the text of `qvdump --source` assembles with status 0 and no message
    (with -b only if the text asks for it in its first line);
  - `qvdump --memory --symbols` of both objects agree line for line, source
    positions and write counts aside (the two files come from different
    sources).

A failing program is kept in --keep with the source qvdump wrote. The last
line is "N passed, N failed"; the exit status is 1 if any failed.
"""

import argparse
import concurrent.futures
import io
import os
import random
import re
import runpy
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TIMEOUT = 20

# ------------------------------------------------------------ the programs


def case_programs():
    """(name, source bytes, options) of every case whose qvasm command line is
    the source with -x, -b or listings only; cases that prepare files in a sh
    section are left out."""
    out = []
    for path in sorted((ROOT / "tests" / "e2e" / "cases").rglob("*.cases")):
        lines = path.read_text(encoding="utf-8").split("\n")
        case = None
        for line in lines + ["=== (end)"]:
            if line.startswith("=== "):
                if case and case["src"] is not None and not case["sh"]:
                    add_case(out, path, case)
                case = {"name": line[4:].strip(), "args": "%src", "src": None, "sh": False,
                        "mods": [], "section": None}
                continue
            if case is None:
                continue
            if line.startswith("--- "):
                words = line[4:].split()
                case["section"] = words[0]
                if words[0] == "src":
                    case["src"], case["mods"] = [], words[1:]
                if words[0] == "sh":
                    case["sh"] = True
            elif case["section"] == "src":
                case["src"].append(line)
            elif case["section"] is None and line.startswith("args:"):
                case["args"] = line[5:].strip()
    return out


def add_case(out, path, case):
    try:
        argv = shlex.split(case["args"])
    except ValueError:
        return
    opts, ok = [], True
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "%src":
            pass
        elif a == "-x":
            opts.append(a)
        elif a == "-b" and i + 1 < len(argv):
            opts += [a, argv[i + 1]]
            i += 1
        elif a in ("-l", "-t") and i + 1 < len(argv) and argv[i + 1] in ("%lst", "%tex"):
            i += 1  # listings leave the object as it is
        else:
            ok = False
        i += 1
    if not ok or "eval" in case["mods"]:
        return
    body = case["src"]
    while body and not body[-1].strip():
        body.pop()
    text = "\n".join(body) + ("" if "noeol" in case["mods"] else "\n")
    data = text.encode("utf-8")
    if "escaped" in case["mods"]:
        import codecs
        data = codecs.escape_decode(data)[0]
    out.append((f"{path.name}: {case['name']}", data, opts))


def file_programs():
    out = []
    for pattern in ("examples", "tests/e2e/annotated"):
        for p in sorted((ROOT / pattern).rglob("*.qvs")):
            data = p.read_bytes()
            opts = []
            first = data.split(b"\n", 1)[0].decode("latin-1")
            if first.startswith("% args:"):
                opts = shlex.split(first[7:])
            out.append((str(p.relative_to(ROOT)), data, opts))
    return out


class Valid:
    """Valid programs with every statement kind: IS of values and registers,
    LOC in both segments, PREFIX, GREG, LOCAL, the four data kinds with
    strings and forward OCTA references, BSPEC/ESPEC, local labels, forward
    and backward branches and jumps, fix-ups of both widths and directions,
    every instruction class, redefined predefined names and `&`."""

    THREE = ("ADD ADDU SUB SUBU MUL MULU DIV DIVU 2ADDU 4ADDU 8ADDU 16ADDU CMP CMPU SL SLU "
             "SR SRU CSN CSZ CSP CSOD CSNN CSNZ CSNP CSEV ZSN ZSZ ZSP ZSOD ZSNN ZSNZ ZSNP "
             "ZSEV OR ORN NOR XOR AND ANDN NAND NXOR BDIF WDIF TDIF ODIF MUX SADD MOR "
             "MXOR").split()
    FLOAT = "FCMP FUN FEQL FADD FSUB FMUL FCMPE FUNE FEQLE FDIV FREM".split()
    LOADS = ("LDB LDBU LDW LDWU LDT LDTU LDO LDOU LDSF LDHT CSWAP LDUNC LDVTS GO STB STBU "
             "STW STWU STT STTU STO STOU STSF STHT STUNC LDA").split()
    CACHE = "PRELD PREGO STCO SYNCD PREST SYNCID".split()
    WYDE = ("SETH SETMH SETML SETL INCH INCMH INCML INCL ORH ORMH ORML ORL ANDNH ANDNMH "
            "ANDNML ANDNL").split()
    BRANCH = ("BN BZ BP BOD BNN BNZ BNP BEV PBN PBZ PBP PBOD PBNN PBNZ PBNP PBEV").split()
    SPECIAL = "rA rB rD rE rH rJ rM rR rP rW rX rY rZ rBB rTT rWW rXX rYY rZZ".split()

    def __init__(self, rng, expand):
        self.rng = rng
        self.expand = expand
        self.lines = []
        self.labels = []  # code labels defined so far (for backward references)
        self.pending = []  # code labels to define later
        self.count = 0
        self.data_labels = []

    def fresh(self, stem="L"):
        self.count += 1
        return f"{stem}{self.count}"

    def emit(self, label, op, operands=""):
        self.lines.append(f"{label} {op} {operands}".rstrip() if label else f" {op} {operands}".rstrip())

    def reg(self):
        return f"${self.rng.randrange(256)}"

    def small(self):
        return str(self.rng.randrange(256)) if self.rng.random() < 0.7 else f"#{self.rng.randrange(256):x}"

    def target(self):
        rng = self.rng
        if self.labels and rng.random() < 0.4:
            return rng.choice(self.labels)
        if rng.random() < 0.2:
            return rng.choice(["1B", "1F", "@", "@+8", "@-4"])
        name = self.fresh("F")
        self.pending.append(name)
        return name

    def instruction(self):
        rng = self.rng
        k = rng.randrange(22)
        if k < 4:
            z = self.reg() if rng.random() < 0.5 else self.small()
            self.emit("", rng.choice(self.THREE), f"{self.reg()},{self.reg()},{z}")
        elif k == 4:
            self.emit("", rng.choice(self.FLOAT), f"{self.reg()},{self.reg()},{self.reg()}")
        elif k == 5:
            op = rng.choice(["FIX", "FIXU", "FSQRT", "FINT"])
            self.emit("", op, rng.choice([f"{self.reg()},{self.reg()}",
                                          f"{self.reg()},ROUND_UP,{self.reg()}"]))
        elif k == 6:
            op = rng.choice(["FLOT", "FLOTU", "SFLOT", "SFLOTU", "NEG", "NEGU"])
            self.emit("", op, rng.choice([f"{self.reg()},{self.reg()}", f"{self.reg()},{rng.randrange(65536)}",
                                          f"{self.reg()},1,{self.small()}", f"{self.reg()},2,{self.reg()}"]))
        elif k < 9:
            op = rng.choice(self.LOADS)
            r = rng.random()
            if r < 0.4 and self.data_labels:
                self.emit("", op, f"{self.reg()},{rng.choice(self.data_labels)}")
            elif r < 0.55 and self.expand:
                self.emit("", op, f"{self.reg()},#{rng.randrange(1 << 40):x}")
            elif r < 0.8:
                self.emit("", op, f"{self.reg()},{self.reg()},{self.small()}")
            else:
                self.emit("", op, f"{self.reg()},{self.reg()}")
        elif k == 9:
            self.emit("", rng.choice(self.CACHE), f"{rng.randrange(256)},{self.reg()},{self.small()}")
        elif k == 10:
            self.emit("", rng.choice(self.WYDE), f"{self.reg()},#{rng.randrange(65536):x}")
        elif k == 11:
            self.emit("", "SET", rng.choice([f"{self.reg()},{self.reg()}", f"{self.reg()},{rng.randrange(65536)}"]))
        elif k < 14:
            op = rng.choice(self.BRANCH + ["GETA", "PUSHJ"])
            self.emit("", op, f"{self.reg()},{self.target()}")
        elif k == 14:
            self.emit("", "JMP", self.target())
        elif k == 15:
            self.emit("", "GET", f"{self.reg()},{rng.choice(self.SPECIAL)}")
        elif k == 16:
            self.emit("", "PUT", f"{rng.choice(self.SPECIAL)},{rng.choice([self.reg(), self.small()])}")
        elif k == 17:
            self.emit("", rng.choice(["TRAP", "SWYM", "TRIP"]),
                      rng.choice(["0,Fputs,StdOut", "1,2,3", "#10203", "", "$1,$2,$3"]))
        elif k == 18:
            self.emit("", *rng.choice([("SYNC", "3"), ("RESUME", "0"), ("SAVE", "$255,0"),
                                       ("UNSAVE", "$255"), ("UNSAVE", "0,$254"), ("POP", "2,0"),
                                       ("PUSHGO", "$3,$4,5"), ("LDA", "$1,$2,$3")]))
        elif k == 19 and self.pending:
            self.emit(self.pending.pop(0), "SWYM")
        elif k == 20:
            label = rng.choice(["1H", "2H", self.fresh("C")])
            if label[0] != "1" and label[0] != "2":
                self.labels.append(label)
            self.emit(label, "SWYM")
        else:
            self.lines.append(f" SETL $1,{rng.randrange(100)}; INCL $1,1 ; ADD $2,$1,1")

    def data(self):
        rng = self.rng
        self.emit("", "LOC", rng.choice(["Data_Segment", "#2000000000000100", "#3000000000000000",
                                         "#400"]))
        base = self.fresh("D")
        self.emit(base, "GREG", "@")
        for _ in range(rng.randrange(2, 8)):
            name = self.fresh("d")
            k = rng.randrange(6)
            if k == 0:
                self.emit(name, "BYTE", f"\"text {name}; \",10,0")
            elif k == 1:
                self.emit(name, "WYDE", f"1,#ffff,'a',{rng.randrange(65536)}")
            elif k == 2:
                self.emit(name, "TETRA", f"#{rng.randrange(1 << 32):x},#98000000,3")
            elif k == 3:
                self.pending.append(self.fresh("F"))
                self.emit(name, "OCTA", f"{self.pending[-1]},-1,#{rng.randrange(1 << 64):x}")
            elif k == 4:
                self.emit(name, "BYTE", "1,2,3")
            else:
                self.emit(name, "OCTA", "@,&" + name)
            self.data_labels.append(name)
        if rng.random() < 0.3:  # a tetra written twice, its bytes from two places
            self.emit("", "LOC", "Data_Segment+#20000")
            self.emit("w1", "BYTE", "5")
            self.emit("", "LOC", "Data_Segment+#20100")
            self.emit("", "BYTE", "1")
            self.emit("", "LOC", "w1+3")
            self.emit("", "BYTE", "6")

    def program(self):
        rng = self.rng
        if rng.random() < 0.3:
            self.emit("Inf", "IS", "3")  # a predefined name, redefined before any use
        if rng.random() < 0.2:  # names that only a leading colon can write
            self.emit(":9lives", "IS", "9")
            self.emit("::x", "IS", "3")
            self.emit(":", "IS", "5")
        self.emit("c1", "IS", str(rng.randrange(1 << 20)))
        self.emit("r1", "IS", "$" + str(rng.randrange(32)))
        self.emit("s1", "IS", "&later")
        if rng.random() < 0.5:
            self.emit("", "LOCAL", "$40")
        self.emit("", "GREG", "0")
        self.emit("", "GREG", f"#{rng.randrange(1 << 48):x}")
        self.data()
        if rng.random() < 0.5:
            self.emit("", "PREFIX", "pre:")
            self.emit("x", "IS", "5")
            self.emit("", "PREFIX", "in:")
            self.emit("y", "IS", ":pre:x")
            self.emit("", "PREFIX", ":")
        self.emit("", "LOC", rng.choice(["#100", "#0", "#1000", "#123458"]))
        self.emit("Main", "SWYM")
        self.emit("1H", "SWYM")
        for _ in range(rng.randrange(10, 60)):
            self.instruction()
            if rng.random() < 0.03:
                self.emit("", "BSPEC", str(rng.randrange(70000)))
                self.emit("", "BYTE", "1,2,3,4")
                self.emit("", "TETRA", "#98000001")
                self.emit("", "ESPEC")
        self.emit("1H", "SWYM")
        self.emit("2H", "SWYM")
        self.emit("later", "SWYM")
        while self.pending:
            self.emit(self.pending.pop(0), "SWYM")
        if rng.random() < 0.3:  # a forward jump past 65535 tetras: the 24-bit record
            far = self.fresh("far")
            self.emit("", "JMP", far)
            self.emit("", "LOC", "@+#80000")
            self.emit(far, "SWYM")
        if rng.random() < 0.3:  # labels defined below pending references
            b1, b2 = self.fresh("B"), self.fresh("B")
            self.emit("", "JMP", b1)
            self.emit("", "BZ", f"$1,{b2}")
            self.emit(b1, "IS", "@-#4000")
            self.emit(b2, "IS", "@-#40")
        self.emit("", "LOC", "Data_Segment+#10000")
        self.emit("", "OCTA", "Main,later")
        return ("\n".join(self.lines) + "\n").encode("latin-1")


def generated_programs(count, seed):
    out = []
    rng = random.Random(seed)
    bench = None
    path = ROOT / "bench" / "gen_source.py"
    if path.exists():
        bench = runpy.run_path(str(path), run_name="gen_source").get("Gen")
    fuzz = runpy.run_path(str(ROOT / "tests" / "fuzz" / "fuzz.py"), run_name="fuzz")["gen_source"]
    for i in range(count):
        k = i % 6
        r = random.Random(rng.getrandbits(64))
        if k < 3:
            expand = k == 1
            out.append((f"valid #{i}", Valid(r, expand).program(), ["-x"] if expand else []))
        elif k == 3 and bench:
            buf = io.StringIO()
            g = bench(r, buf)
            g.line("", "LOC", "#100")
            g.part(0, r.randrange(60, 300))
            out.append((f"bench part #{i}", buf.getvalue().encode(), []))
        else:
            out.append((f"fuzz #{i}", fuzz(r), ["-x"] if r.random() < 0.5 else []))
    return out


# ------------------------------------------------------------ the loader

MASK64 = (1 << 64) - 1


def xor_image(b):
    """The memory image a loader builds from object bytes, written here apart
    from qvdump: every data tetra and every fix-up combined with what memory
    holds by exclusive or. Returns {tetra address: value}."""
    t = [int.from_bytes(b[k:k + 4], "big") for k in range(0, len(b) - 3, 4)]
    mem = {}

    def put(a, v):
        a &= MASK64 & ~3
        mem[a] = mem.get(a, 0) ^ v

    def location(i, y, z):  # REC_LOC's and REC_FIX_OCTA's operand: (address, tetras used)
        if z == 1:
            return (y << 56) | t[i], 1
        return (t[i] << 32) | t[i + 1], 2

    loc, i = 0, 1 + (t[0] & 0xff)  # after the preamble and its time stamp
    while i < len(t):
        x = t[i]
        i += 1
        if x >> 24 != 0x98:
            put(loc, x)
            loc = ((loc & ~3) + 4) & MASK64
            continue
        kind, y, z, yz = (x >> 16) & 0xff, (x >> 8) & 0xff, x & 0xff, x & 0xffff
        if kind == 0:  # a quoted data tetra
            put(loc, t[i])
            i += 1
            loc = ((loc & ~3) + 4) & MASK64
        elif kind == 1:
            loc, used = location(i, y, z)
            i += used
        elif kind == 2:
            loc = (loc + yz) & MASK64
        elif kind == 3:
            p, used = location(i, y, z)
            i += used
            put(p, loc >> 32)
            put(p + 4, loc & 0xffffffff)
        elif kind == 4:
            put(loc - 4 * yz, yz)
        elif kind == 5:
            f = t[i]
            i += 1
            d = f if not (f >> 24) & 1 else (f & ((1 << z) - 1)) - (1 << z)
            put(loc - 4 * d, f)
        elif kind == 6:
            i += z
        elif kind == 8:
            # Special data up to the next record but a quote: not loaded,
            # but the reader's location moves on with each tetra, as the
            # writer assumes when it writes a fix-up after one.
            while i < len(t) and not (t[i] >> 24 == 0x98 and (t[i] >> 16) & 0xff != 0):
                i += 2 if t[i] >> 24 == 0x98 else 1
                loc = ((loc & ~3) + 4) & MASK64
        elif kind == 10:
            break
    return mem


def image_of_view(memory_text):
    """{address: value} of qvdump's --memory lines."""
    out = {}
    for line in memory_text.split("\n"):
        m = re.match(r"^([0-9a-f]{16}): ([0-9a-f]{8})", line)
        if m:
            out[int(m.group(1), 16)] = int(m.group(2), 16)
    return out


# ------------------------------------------------------------ checking

POSITION = re.compile(r"^([0-9a-f]{16}: [0-9a-f]{8}).*$")


def comparable(memory_and_symbols):
    """The --memory and --symbols text without source positions and write
    counts, which differ between the original and the rewritten source."""
    return [POSITION.sub(r"\1", line) for line in memory_and_symbols.split("\n") if line]


def run(argv, cwd):
    return subprocess.run(argv, cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL,
                          timeout=TIMEOUT)


def sections(text):
    out, name = {}, None
    for line in text.split("\n"):
        if line.startswith("== "):
            name = line[3:]
            out[name] = []
        elif name is not None:
            out[name].append(line)
    return {k: "\n".join(v) for k, v in out.items()}


def check(prog, qvasm, qvdump):
    """None if the program passes or does not assemble cleanly; else a report.
    Returns (assembled, report)."""
    name, data, opts = prog
    with tempfile.TemporaryDirectory(prefix="qvdump-rt-") as tmp:
        Path(tmp, "t.qvs").write_bytes(data)
        r = run([qvasm, *opts, "t.qvs"], tmp)
        if r.returncode != 0:
            # A run with errors still writes its object: its image must be
            # the loader's too, though no round trip is promised.
            if r.returncode < 254 and Path(tmp, "t.qvo").exists():
                d = run([qvdump, "--memory", "t.qvo"], tmp)
                shown = image_of_view(d.stdout.decode("latin-1"))
                loaded = xor_image(Path(tmp, "t.qvo").read_bytes())
                if d.returncode == 0 and shown != loaded:
                    diff = sorted(set(shown.items()) ^ set(loaded.items()))[:10]
                    return True, "qvdump's image is not the loader's: " + " ".join(
                        f"#{a:x}:{v:08x}" for a, v in diff)
            return False, None
        r = run([qvdump, "--check", "--memory", "--symbols", "--source", "t.qvo"], tmp)
        out = r.stdout.decode("latin-1")
        if r.returncode != 0 or r.stderr or "t.qvo: well formed" not in out:
            return True, (f"qvdump --check: status {r.returncode}\n"
                          + r.stderr.decode("latin-1") + out[-2000:])
        parts = sections(out)
        loaded = xor_image(Path(tmp, "t.qvo").read_bytes())
        if image_of_view(parts["memory"]) != loaded:
            shown = image_of_view(parts["memory"])
            diff = sorted(set(shown.items()) ^ set(loaded.items()))[:10]
            return True, "qvdump's image is not the loader's: " + " ".join(
                f"#{a:x}:{v:08x}" for a, v in diff)
        source = parts["source"] + "\n" if parts["source"] else ""
        Path(tmp, "r.qvs").write_text(source, encoding="latin-1")
        again = []
        m = re.match(r"% assemble with -b (\d+)", source)
        if m:
            again = ["-b", m.group(1)]
        r = run([qvasm, *again, "r.qvs"], tmp)
        if r.returncode != 0 or r.stderr:
            return True, (f"the source does not reassemble cleanly (status {r.returncode}):\n"
                          + r.stderr.decode("latin-1")[:2000], source)
        r = run([qvdump, "--memory", "--symbols", "r.qvo"], tmp)
        mine = comparable(parts["memory"] + "\n" + parts["symbols"])
        theirs = comparable("\n".join(sections(r.stdout.decode("latin-1")).get(k, "")
                                      for k in ("memory", "symbols")))
        if mine != theirs:
            import difflib
            d = "\n".join(difflib.unified_diff(mine, theirs, "original", "reassembled", lineterm="", n=1))
            return True, ("memory or symbols differ:\n" + d[:3000], source)
    return True, None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qvasm", required=True)
    ap.add_argument("--qvdump", required=True)
    ap.add_argument("--count", type=int, default=300, help="generated programs")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-j", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("-v", action="store_true", help="list every program")
    ap.add_argument("--keep", default=os.path.join(tempfile.gettempdir(), "qvdump-roundtrip"),
                    help="where failing programs are kept")
    opts = ap.parse_args()
    qvasm, qvdump = os.path.abspath(opts.qvasm), os.path.abspath(opts.qvdump)
    progs = file_programs() + case_programs() + generated_programs(opts.count, opts.seed)

    passed = failed = skipped = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.j)) as pool:
        for prog, (assembled, report) in zip(progs, pool.map(lambda p: check(p, qvasm, qvdump), progs)):
            if not assembled:
                skipped += 1
                continue
            if report is None:
                passed += 1
                if opts.v:
                    print(f"ok   {prog[0]}")
                continue
            failed += 1
            os.makedirs(opts.keep, exist_ok=True)
            stem = os.path.join(opts.keep, f"fail{failed}")
            Path(stem + ".qvs").write_bytes(prog[1])
            Path(stem + ".args").write_text(" ".join(prog[2]) + "\n")
            text = report[0] if isinstance(report, tuple) else report
            if isinstance(report, tuple) and len(report) > 1:
                Path(stem + ".out.qvs").write_text(report[1], encoding="latin-1")
            print(f"FAIL {prog[0]} (kept as {stem}.qvs)\n  " + text.replace("\n", "\n  "), flush=True)
    print(f"({skipped} programs did not assemble without error and were not checked)")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
