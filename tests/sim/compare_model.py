#!/usr/bin/env python3
"""Compares qvsim's integer, bitwise, byte-wise, wyde and conditional-set
operations with the independent model in model.py.

Usage: compare_model.py --qvasm PATH --qvsim PATH [--count N] [--seed S]
                        [--chunk N] [--keep DIR] [--no-boundary] [-v]

The cases are the boundary values crossed with each other for every
two-operand operation (register form, and byte-Z form where the operation has
one), then N random cases.  They run in programs of at most --chunk cases.
Each program loads every case's operands from an OCTA table, executes the
operation, stores $X, the second result (rH or rR, and rD after DIVU) and the
event bits of rA (clearing them after each case) into a buffer, and writes
the buffer to standard output with Fwrite in large blocks.  The bytes are
then compared with the model.  The first mismatches are printed as
operation, operands, expected and got; the exit status is 1 on any mismatch
or failure to run, else 0.
"""

import argparse
import array
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import model  # noqa: E402
from model import MASK, OPS, TWO63, u, s  # noqa: E402

DATA = 0x2000000000000000      # Fwrite's parameter block, then the operand table
BUFFER = 0x3000000000000000    # the output buffer
BLOCK = 1 << 18                # bytes per Fwrite
MAX_REPORTS = 20
LINES_PER_PART = 60000
TIMEOUT = 300  # seconds for one assembly or one simulation

# ---------------------------------------------------------------- operand values

SPECIAL = [
    0, 1, 2, 3, -1, -2, -3,
    TWO63 - 1, -TWO63, TWO63 - 2, -TWO63 + 1,
    2**32 - 1, 2**32, 2**32 + 1, -2**32,
    2**31 - 1, 2**31, 2**31 + 1, -2**31, -2**31 - 1,
    2**15 - 1, 2**15, 2**16 - 1, 2**16, -2**15,
    127, 128, 255, 256,
    0x5555555555555555, 0xAAAAAAAAAAAAAAAA, 0x3333333333333333,
    0xCCCCCCCCCCCCCCCC, 0x0F0F0F0F0F0F0F0F, 0xF0F0F0F0F0F0F0F0,
    0x00FF00FF00FF00FF, 0xFF00FF00FF00FF00, 0x0000FFFF0000FFFF,
    0xFFFF0000FFFF0000, 0x7F7F7F7F7F7F7F7F, 0x8080808080808080,
    0x0101010101010101, 0x8040201008040201, 0x0102040810204080,
    0x0123456789ABCDEF,
]
POWERS = [2**k for k in (0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 17, 31, 32, 33,
                          47, 48, 52, 53, 62, 63)]
BOUNDARY = sorted(set(u(v) for v in SPECIAL + POWERS))
BYTE_Z = [0, 1, 2, 3, 7, 8, 15, 16, 31, 32, 33, 47, 48, 63, 64, 65, 127, 128, 254, 255]
NEG_Y = [0, 1, 2, 127, 128, 254, 255]
YZ_BOUNDARY = [0, 1, 2, 0x7FFF, 0x8000, 0x8001, 0xFFFE, 0xFFFF, 0x00FF, 0xFF00,
               0x5555, 0xAAAA]
MUX_MASKS = [0, MASK, 0x5555555555555555, 0x00000000FFFFFFFF]
CS_Z = [0, 5, MASK]
CS_OLD = [0x0123456789ABCDEF, MASK]
HUGE_SHIFTS = [64, 65, 100, 127, 128, 255, 256, 2**32, 2**32 + 1, TWO63, MASK, 2**63 + 1]

SHIFT_OPS = {"SL", "SLU", "SR", "SRU"}


def rand_value(rng):
    """A 64-bit operand from a mix of distributions that reach the edges."""
    r = rng.random()
    if r < 0.30:
        return rng.getrandbits(64)
    if r < 0.45:
        return u(rng.randint(-300, 300))
    if r < 0.65:
        return u(rng.choice(BOUNDARY) + rng.randint(-3, 3))
    if r < 0.75:
        v = 2 ** rng.randrange(64) + rng.randint(-2, 2)
        return u(-v if rng.random() < 0.5 else v)
    if r < 0.85:  # bytes drawn from their own edges
        return sum(rng.choice((0, 1, 0x7F, 0x80, 0xFE, 0xFF, rng.getrandbits(8))) << (8 * i)
                   for i in range(8))
    if r < 0.95:  # a random bit length, either sign
        v = rng.getrandbits(rng.randint(1, 64))
        return u(-v if rng.random() < 0.5 else v)
    v = 0
    for _ in range(rng.randint(1, 4)):
        v |= 1 << rng.randrange(64)
    return v


def rand_byte(rng):
    r = rng.random()
    if r < 0.5:
        return rng.randrange(256)
    if r < 0.8:
        return rng.randint(0, 70)
    return rng.choice(BYTE_Z)


def rand_shift(rng):
    r = rng.random()
    if r < 0.7:
        return rng.randint(0, 70)
    if r < 0.85:
        return rng.choice(HUGE_SHIFTS)
    return rand_value(rng)


# ---------------------------------------------------------------- cases
#
# A case is (name, imm, operands) with the operands as the model takes them:
#   bin  (y, z)      divu (d, y, z)   mux (m, y, z)
#   neg  (ybyte, z)  cs   (old, y, z) wyde (old, yz)
# For imm cases z (or yz) is a constant of the instruction.

BIN_OPS = [op.name for op in OPS.values() if op.kind == "bin"]
BY_KIND = {}
for _op in OPS.values():
    BY_KIND.setdefault(_op.kind, []).append(_op.name)


def boundary_cases():
    cases = []
    for name in BIN_OPS:
        for y in BOUNDARY:
            for z in BOUNDARY:
                cases.append((name, False, (y, z)))
            for z in BYTE_Z:
                cases.append((name, True, (y, z)))
    for y in BOUNDARY:
        for z in BOUNDARY:
            for d in {0, u(z - 1), z}:
                cases.append(("DIVU", False, (d, y, z)))
            for m in MUX_MASKS:
                cases.append(("MUX", False, (m, y, z)))
        for z in BYTE_Z:
            for d in {0, u(z - 1), z}:
                cases.append(("DIVU", True, (d, y, z)))
            for m in MUX_MASKS[:2]:
                cases.append(("MUX", True, (m, y, z)))
    for name in BY_KIND["neg"]:
        for yb in NEG_Y:
            for z in BOUNDARY:
                cases.append((name, False, (yb, z)))
            for z in BYTE_Z:
                cases.append((name, True, (yb, z)))
    for name in BY_KIND["cs"]:
        for y in BOUNDARY:
            for old in CS_OLD:
                for z in CS_Z:
                    cases.append((name, False, (old, y, z)))
                for z in (0, 5, 255):
                    cases.append((name, True, (old, y, z)))
    for name in BY_KIND["wyde"]:
        for old in BOUNDARY:
            for yz in YZ_BOUNDARY:
                cases.append((name, True, (old, yz)))
    return cases


WEIGHTS = {"bin": 3.0, "divu": 4.0, "mux": 2.0, "neg": 3.0, "cs": 0.6, "wyde": 0.6}
BITWISE_WEIGHT = 1.0


def random_case(rng, names, weights):
    name = rng.choices(names, weights)[0]
    kind = OPS[name].kind
    imm = rng.random() < 0.4
    if kind == "wyde":
        yz = rng.choice(YZ_BOUNDARY) if rng.random() < 0.2 else rng.randrange(65536)
        return (name, True, (rand_value(rng), yz))
    if kind == "cs":
        y = rng.choice((0, 1, 2, MASK, TWO63)) if rng.random() < 0.3 else rand_value(rng)
        z = rand_byte(rng) if imm else rand_value(rng)
        return (name, imm, (rand_value(rng), y, z))
    if kind == "neg":
        yb = rng.choice(NEG_Y) if rng.random() < 0.5 else rng.randrange(256)
        if imm:
            return (name, True, (yb, rand_byte(rng)))
        # V iff s(z) <= Y - 2^63: probe both sides of that edge.
        z = u(yb - TWO63 + rng.randint(-3, 3)) if rng.random() < 0.3 else rand_value(rng)
        return (name, False, (yb, z))
    if kind == "mux":
        m = rng.choice(MUX_MASKS) if rng.random() < 0.2 else rand_value(rng)
        return (name, imm, (m, rand_value(rng), rand_byte(rng) if imm else rand_value(rng)))
    if kind == "divu":
        y = rand_value(rng)
        z = rand_byte(rng) if imm else (
            rng.randint(0, 5) if rng.random() < 0.2 else rand_value(rng))
        r = rng.random()
        if r < 0.2:
            d = 0
        elif r < 0.5 and z > 0:
            d = rng.randrange(z)            # a quotient that fits
        elif r < 0.6:
            d = u(z - 1)
        elif r < 0.75:
            d = u(z + rng.randint(0, 3))    # d >= z: the overflow rule
        else:
            d = rand_value(rng)
        return (name, imm, (d, y, z))
    # bin
    y = rand_value(rng)
    if imm:
        z = rand_byte(rng)
        if name == "SL" and rng.random() < 0.3 and z < 64:
            y = near_sl_edge(rng, z)
        return (name, True, (y, z))
    z = rand_value(rng)
    r = rng.random()
    if name in SHIFT_OPS:
        z = rand_shift(rng)
        if name == "SL" and r < 0.4 and z < 64:
            y = near_sl_edge(rng, z)
    elif name == "MUL" and r < 0.4 and s(y) != 0:
        # a product near the edge of the signed range
        t = TWO63 // abs(s(y))
        z = u(rng.choice((1, -1)) * (t + rng.randint(-2, 2)))
    elif name in ("ADD", "SUB") and r < 0.3:
        edge = rng.choice((TWO63, -TWO63 - 1)) + rng.randint(-2, 2)
        z = u(edge - s(y)) if name == "ADD" else u(s(y) - edge)
    elif name == "DIV" and r < 0.3:
        z = u(rng.randint(-5, 5))
        if rng.random() < 0.2:
            y = TWO63
    return (name, False, (y, z))


def near_sl_edge(rng, amount):
    """A value whose shift by `amount` lands next to the edge of the signed range."""
    v = 2 ** (63 - amount) + rng.randint(-2, 1)
    return u(-v if rng.random() < 0.5 else v)


def random_cases(rng, count):
    names, weights = [], []
    for op in OPS.values():
        w = WEIGHTS[op.kind]
        if op.name in model.BITWISE:
            w = BITWISE_WEIGHT
        names.append(op.name)
        weights.append(w)
    return [random_case(rng, names, weights) for _ in range(count)]


# ---------------------------------------------------------------- the program

def table_operands(case):
    """(values loaded from the table, constants of the instruction)."""
    name, imm, ops = case
    kind = OPS[name].kind
    if kind == "bin":
        return (ops[:1], ops[1:]) if imm else (ops, ())
    if kind == "neg":
        return ((), ops) if imm else (ops[1:], ops[:1])
    if kind in ("divu", "mux", "cs"):
        return (ops[:2], ops[2:]) if imm else (ops, ())
    return (ops[:1], ops[1:])  # wyde


def record_size(name):
    """Octabytes written per case: $X, second results, rA."""
    op = OPS[name]
    return 2 + (op.aux is not None) + (op.kind == "divu")


class Program:
    """Straight-line code, one block of instructions per case.

    P ($254) walks the operand table and Q ($253) the output buffer; both
    advance by INCL when their offsets approach the byte limit of an
    immediate Z.  $1, $2 hold $Y, $Z; $3 is $X (loaded first where its old
    value matters); $4 the value for rD or rM; $5, $6 the second result and
    rA; every register is written before it is read."""

    def __init__(self):
        self.code = []
        self.data = []
        self.in_off = 0
        self.out_off = 0
        self.block = 0
        self.expected_bytes = 0

    def load(self, reg):
        self.code.append(" LDO %s,P,%d" % (reg, self.in_off))
        self.in_off += 8

    def store(self, reg):
        self.code.append(" STO %s,Q,%d" % (reg, self.out_off))
        self.out_off += 8

    def add(self, case):
        name, imm, ops = case
        kind = OPS[name].kind
        loaded, consts = table_operands(case)
        words = record_size(name) * 8
        if self.block + words > BLOCK:
            self.flush()
        if self.in_off + 8 * len(loaded) > 256:
            self.code.append(" INCL P,%d" % self.in_off)
            self.in_off = 0
        if self.out_off + words > 256:
            self.code.append(" INCL Q,%d" % self.out_off)
            self.out_off = 0
        self.data.extend(loaded)
        c = self.code
        if kind == "bin":
            self.load("$1")
            if imm:
                c.append(" %s $3,$1,%d" % (name, consts[0]))
            else:
                self.load("$2")
                c.append(" %s $3,$1,$2" % name)
        elif kind == "neg":
            if imm:
                c.append(" %s $3,%d,%d" % (name, consts[0], consts[1]))
            else:
                self.load("$2")
                c.append(" %s $3,%d,$2" % (name, consts[0]))
        elif kind in ("divu", "mux"):
            self.load("$4")
            c.append(" PUT %s,$4" % ("rD" if kind == "divu" else "rM"))
            self.load("$1")
            if imm:
                c.append(" %s $3,$1,%d" % (name, consts[0]))
            else:
                self.load("$2")
                c.append(" %s $3,$1,$2" % name)
        elif kind == "cs":
            self.load("$3")
            self.load("$1")
            if imm:
                c.append(" %s $3,$1,%d" % (name, consts[0]))
            else:
                self.load("$2")
                c.append(" %s $3,$1,$2" % name)
        else:  # wyde
            self.load("$3")
            c.append(" %s $3,#%x" % (name, consts[0]))
        aux = OPS[name].aux
        if aux:
            c.append(" GET $5,%s" % aux)
        if kind == "divu":
            c.append(" GET $4,rD")
        c.append(" GET $6,rA")
        c.append(" PUT rA,0")
        self.store("$3")
        if aux:
            self.store("$5")
        if kind == "divu":
            self.store("$4")
        self.store("$6")
        self.block += words
        self.expected_bytes += words

    def flush(self):
        if self.block == 0:
            return
        c = self.code
        c.append(" SETH $255,#%x" % (DATA >> 48))
        c.append(" SETL $7,#%x" % (self.block & 0xFFFF))
        c.append(" INCML $7,#%x" % (self.block >> 16))
        c.append(" STO $7,$255,8")
        c.append(" TRAP 0,Fwrite,StdOut")
        c.append(" SETH Q,#%x" % (BUFFER >> 48))
        self.block = 0
        self.out_off = 0

    def source(self):
        self.flush()
        out = ["% Generated by compare_model.py: one block of code per case.",
               "P GREG 0", "Q GREG 0",
               " LOC #%x" % DATA,
               " OCTA #%x,0" % BUFFER]
        d = self.data
        for i in range(0, len(d), 3):
            out.append(" OCTA " + ",".join("#%x" % v for v in d[i:i + 3]))
        out += [" LOC #100",
                "Main SETH P,#%x" % (DATA >> 48),
                " INCL P,16",
                " SETH Q,#%x" % (BUFFER >> 48)]
        out += self.code
        out.append(" TRAP 0,Halt,0")
        # The assembler counts lines only up to 65535: restart the count
        # under a new file name in line directives.
        lines = []
        for i in range(0, len(out), LINES_PER_PART):
            lines.append('# 1 "part%d"' % (i // LINES_PER_PART))
            lines.extend(out[i:i + LINES_PER_PART])
        return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- comparing

def describe(case):
    name, imm, ops = case
    kind = OPS[name].kind
    h = lambda v: "#%016x" % v  # noqa: E731
    if kind == "bin":
        y, z = ops
        return "%s $X,$Y,%s with $Y=%s%s" % (
            name, "%d" % z if imm else "$Z", h(y), "" if imm else ", $Z=" + h(z))
    if kind == "neg":
        yb, z = ops
        return "%s $X,%d,%s%s" % (name, yb, "%d" % z if imm else "$Z",
                                  "" if imm else " with $Z=" + h(z))
    if kind in ("divu", "mux"):
        extra, y, z = ops
        return "%s $X,$Y,%s with %s=%s, $Y=%s%s" % (
            name, "%d" % z if imm else "$Z", "rD" if kind == "divu" else "rM",
            h(extra), h(y), "" if imm else ", $Z=" + h(z))
    if kind == "cs":
        old, y, z = ops
        return "%s $X,$Y,%s with old $X=%s, $Y=%s%s" % (
            name, "%d" % z if imm else "$Z", h(old), h(y), "" if imm else ", $Z=" + h(z))
    old, yz = ops
    return "%s $X,#%04x with old $X=%s" % (name, yz, h(old))


def expected_record(case):
    name, _, ops = case
    out = model.evaluate(name, *ops)
    rec = [out.x]
    if OPS[name].aux:
        rec.append(out.aux)
    if OPS[name].kind == "divu":
        rec.append(ops[0])  # DIVU leaves rD alone
    rec.append(out.events)
    return rec


def record_labels(name):
    labels = ["$X"]
    if OPS[name].aux:
        labels.append(OPS[name].aux)
    if OPS[name].kind == "divu":
        labels.append("rD")
    labels.append("rA")
    return labels


def show(labels, values):
    return ", ".join("%s=#%x" % (l, v) for l, v in zip(labels, values))


def run_chunk(args, cases, workdir, index, report):
    """Runs one program; returns the number of mismatching cases, or None if
    the program could not be run."""
    prog = Program()
    for case in cases:
        prog.add(case)
    src = os.path.join(workdir, "cases%d.qvs" % index)
    obj = os.path.join(workdir, "cases%d.qvo" % index)
    with open(src, "w") as f:
        f.write(prog.source())
    t0 = time.time()
    try:
        asm = subprocess.run([args.qvasm, "-o", obj, src], capture_output=True, text=True,
                             timeout=TIMEOUT)
        if asm.returncode != 0 or asm.stderr:
            print("qvasm failed on %s (status %d):\n%s"
                  % (src, asm.returncode, asm.stderr[:2000]))
            return None
        t1 = time.time()
        sim = subprocess.run([args.qvsim, obj], capture_output=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as e:
        print("%s did not finish within %ds" % (e.cmd[0], TIMEOUT))
        return None
    except OSError as e:
        print("cannot run %s: %s" % (e.filename, e.strerror))
        return None
    t2 = time.time()
    if args.verbose:
        print("  run %d: %d cases, assemble %.2fs, simulate %.2fs"
              % (index, len(cases), t1 - t0, t2 - t1))
    if sim.returncode != 0:
        print("qvsim %s ended with status %d:\n%s" % (
            obj, sim.returncode, sim.stderr.decode(errors="replace")[:2000]))
        return None
    data = sim.stdout
    if len(data) != prog.expected_bytes:
        print("qvsim wrote %d bytes, expected %d" % (len(data), prog.expected_bytes))
        if len(data) < prog.expected_bytes:
            data += bytes(prog.expected_bytes - len(data))
    words = array.array("Q")
    words.frombytes(data[:prog.expected_bytes])
    if sys.byteorder == "little":
        words.byteswap()
    bad = 0
    pos = 0
    for case in cases:
        want = expected_record(case)
        n = len(want)
        got = words[pos:pos + n].tolist()
        pos += n
        if got != want:
            bad += 1
            if report[0] < MAX_REPORTS:
                report[0] += 1
                labels = record_labels(case[0])
                print("MISMATCH %s\n  expected %s\n  got      %s"
                      % (describe(case), show(labels, want), show(labels, got)))
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--qvasm", required=True)
    ap.add_argument("--qvsim", required=True)
    ap.add_argument("--count", type=int, default=100000, help="random cases")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--chunk", type=int, default=200000, help="cases per program")
    ap.add_argument("--no-boundary", action="store_true", help="random cases only")
    ap.add_argument("--keep", metavar="DIR", help="leave the programs in DIR")
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()

    failures = model.self_check()
    if failures:
        print("the model disagrees with the worked examples:")
        for f in failures:
            print("  " + f)
        return 1

    start = time.time()
    rng = random.Random(args.seed)
    cases = [] if args.no_boundary else boundary_cases()
    n_boundary = len(cases)
    cases += random_cases(rng, args.count)

    tmp = None
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        workdir = args.keep
    else:
        tmp = tempfile.TemporaryDirectory(prefix="compare_model.")
        workdir = tmp.name
    total_bad = 0
    broken = False
    report = [0]
    try:
        for i in range(0, len(cases), args.chunk):
            bad = run_chunk(args, cases[i:i + args.chunk], workdir, i // args.chunk, report)
            if bad is None:
                broken = True
                break
            total_bad += bad
    finally:
        if tmp:
            tmp.cleanup()
    print("%d cases (%d boundary, %d random, seed %d): %s, %.1fs"
          % (len(cases), n_boundary, args.count, args.seed,
             "stopped before the end" if broken else "%d mismatches" % total_bad,
             time.time() - start))
    return 1 if broken or total_bad else 0


if __name__ == "__main__":
    sys.exit(main())
