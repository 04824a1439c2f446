#!/usr/bin/env python3
"""Checks of object files too big to write out by hand.

Usage: object_checks.py --qvasm PATH [-v]

Each check generates a source, runs qvasm on it in a fresh temporary
directory and inspects the object file (and the listing) with its own
reader: the body's records, the postamble, and a decoder of the
symbol-table stream that rebuilds every name from the trie's encoding.
The last line of output is "N passed, N failed"; the exit status is 1 if
any check failed.
"""

import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import time

QVASM = None
VERBOSE = False
TIME_LIMIT = 10.0  # seconds for the biggest runs, generous for sanitizer builds

SPECIAL_REGISTERS = (
    "rB rD rE rH rJ rM rR rBB rC rN rO rS rI rT rTT rK "
    "rQ rU rV rG rL rA rF rP rW rX rY rZ rWW rXX rYY rZZ").split()
PREDEFINED = set(SPECIAL_REGISTERS) | set((
    "ROUND_CURRENT ROUND_OFF ROUND_UP ROUND_DOWN ROUND_NEAR Inf Data_Segment "
    "Pool_Segment Stack_Segment D_BIT V_BIT W_BIT I_BIT O_BIT U_BIT Z_BIT X_BIT "
    "D_Handler V_Handler W_Handler I_Handler O_Handler U_Handler Z_Handler "
    "X_Handler StdIn StdOut StdErr TextRead TextWrite BinaryRead BinaryWrite "
    "BinaryReadWrite Halt Fopen Fclose Fread Fgets Fgetws Fwrite Fputs Fputws "
    "Fseek Ftell Main").split())
DATA_SEGMENT = 0x2000000000000000
SORTED_CHARS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz"
CAPACITY_MSG = "Capacity exceeded: the symbol table is longer than 65535 tetrabytes"


class CheckFailed(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise CheckFailed(what)


# ---------------------------------------------------------------- running


class Run:
    def __init__(self, status, stderr, obj, lst, seconds):
        self.status = status
        self.stderr = stderr
        self.obj = obj
        self.lst = lst
        self.seconds = seconds


def run(src, args=(), listing=False):
    """Assembles src (bytes or str) as t.qvs; returns a Run."""
    if isinstance(src, str):
        src = src.encode()
    with tempfile.TemporaryDirectory(prefix="qvasm-objcheck-") as tmp:
        with open(os.path.join(tmp, "t.qvs"), "wb") as f:
            f.write(src)
        argv = ["qvasm"] + list(args) + (["-l", "t.lst"] if listing else []) + ["t.qvs"]
        start = time.monotonic()
        r = subprocess.run(argv, executable=QVASM, cwd=tmp, capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=120)
        seconds = time.monotonic() - start
        expect(r.returncode >= 0, f"qvasm was killed by signal {-r.returncode}")
        expect(r.stdout == b"", "standard output is not empty")

        def read(name):
            path = os.path.join(tmp, name)
            if not os.path.exists(path):
                return None
            with open(path, "rb") as f:
                return f.read()

        return Run(r.returncode, r.stderr.decode("latin-1"), read("t.qvo"), read("t.lst"), seconds)


# ---------------------------------------------------------------- object file


def tetras_of(data):
    expect(data is not None, "no object file")
    expect(len(data) % 4 == 0, f"object file length {len(data)} is not a multiple of 4")
    return [int.from_bytes(data[i:i + 4], "big") for i in range(0, len(data), 4)]


def parse_object(data):
    """Splits an object file into body items, postamble and symbol stream.

    Body items are ("data", tetra) or ("rec", kind, y, z, operand tetras);
    a quoted data tetra is ("data", tetra) preceded by ("rec", 0, 0, 1, []).
    """
    t = tetras_of(data)
    expect(len(t) >= 2 and t[0] == 0x98090101, "no preamble")
    i = 2
    body = []
    while True:
        expect(i < len(t), "no postamble")
        x = t[i]
        if x >> 24 != 0x98:
            body.append(("data", x))
            i += 1
            continue
        kind, y, z = (x >> 16) & 0xFF, (x >> 8) & 0xFF, x & 0xFF
        if kind == 10:
            break
        if kind == 0:
            expect(y == 0 and z == 1, f"bad quote record {x:08x}")
            body.append(("rec", 0, 0, 1, []))
            body.append(("data", t[i + 1]))
            i += 2
            continue
        n = z if kind in (1, 3, 6) else 1 if kind == 5 else 0
        body.append(("rec", kind, y, z, t[i + 1:i + 1 + n]))
        i += 1 + n
    g = t[i] & 0xFF
    regs = t[i + 1:i + 1 + 2 * (256 - g)]
    regs = {g + k: (regs[2 * k] << 32) | regs[2 * k + 1] for k in range(256 - g)}
    i += 1 + 2 * (256 - g)
    expect(i < len(t) and t[i] == 0x980B0000, "no REC_SYMTAB after the postamble")
    expect(t[-1] >> 16 == 0x980C, "the last tetra is no REC_END")
    stream = t[i + 1:-1]
    expect((t[-1] & 0xFFFF) == len(stream),
           f"REC_END says {t[-1] & 0xFFFF} tetras, {len(stream)} follow REC_SYMTAB")
    return body, g, regs, b"".join(x.to_bytes(4, "big") for x in stream)


# ---------------------------------------------------------------- symbol stream


def decode_symbols(stream):
    """Rebuilds the symbols of a symbol-table stream.

    Returns (symbols, undefined_in_flag_order): symbols maps the full name
    (bytes, with the leading ':') to (kind, value, serial, serial bytes),
    kind being "pure", "reg" or "undef". The walk keeps its own stack, since
    long names make the trie deep.
    """
    parent = [None]  # name nodes: parent node and character
    char = [b""]
    pos = 0
    flag_records = []
    tasks = [("cell", 0)]

    def take(n):
        nonlocal pos
        expect(pos + n <= len(stream), "symbol stream ends inside a cell")
        b = stream[pos:pos + n]
        pos += n
        return b

    while tasks:
        task = tasks.pop()
        if task[0] == "cell":
            flags = take(1)[0]
            expect(not flags & 0x80, "a two-byte character in the stream")
            rec = {"flags": flags}
            flag_records.append(rec)
            tasks.append(("rest", task[1], rec))
            if flags & 0x40:
                tasks.append(("cell", task[1]))
            continue
        _, prefix, rec = task
        flags = rec["flags"]
        if flags & 0x10:
            tasks.append(("cell", prefix))  # after the down subtree
        if not flags & 0x2F:
            continue
        parent.append(prefix)
        char.append(take(1))
        node = len(parent) - 1
        code = flags & 0x0F
        if code:
            if code == 15:
                kind, value = "reg", take(1)[0]
            elif code <= 8:
                vb = take(code)
                if code == 2 and vb[0] == 0:
                    expect(vb == b"\0\0", "code 2 with a leading zero byte but not 00 00")
                    kind, value = "undef", None
                else:
                    kind, value = "pure", int.from_bytes(vb, "big")
            else:
                kind, value = "pure", DATA_SEGMENT + int.from_bytes(take(code - 8), "big")
            sb = b""
            while True:
                b = take(1)
                sb += b
                if b[0] >= 0x80:
                    break
            expect(len(sb) <= 5, "serial number longer than five groups")
            serial = 0
            for b in sb:
                serial = serial * 128 + (b & 0x7F)
            rec.update(node=node, kind=kind, value=value, serial=serial, serial_bytes=sb)
        if flags & 0x20:
            tasks.append(("cell", node))
    expect(len(stream) - pos < 4 and not any(stream[pos:]),
           f"{len(stream) - pos} bytes after the stream are not zero padding")

    def name_of(node):
        parts = []
        while node:
            parts.append(char[node])
            node = parent[node]
        return b"".join(reversed(parts))

    symbols = {}
    undefined = []
    for rec in flag_records:
        if "node" not in rec:
            continue
        name = name_of(rec["node"])
        expect(name.startswith(b":"), "a name that does not start at the root")
        expect(name not in symbols, f"name {name[:40]!r} written twice")
        symbols[name] = (rec["kind"], rec["value"], rec["serial"], rec["serial_bytes"])
        if rec["kind"] == "undef":
            undefined.append(name[1:])
    return symbols, undefined


def listing_symbols(lst):
    """The symbol table lines at the end of a listing, as bytes."""
    expect(lst is not None, "no listing file")
    marker = b"\n\nSymbol table:\n"
    expect(lst.count(marker) == 1, "no single empty line and 'Symbol table:' heading")
    lines = lst.split(marker, 1)[1].split(b"\n")
    expect(lines[-1] == b"", "the listing does not end with a newline")
    return lines[:-1]


def listing_line(name, kind, value, serial):
    if kind == "pure":
        shown = b"#%016x" % value
    elif kind == "reg":
        shown = b"$%03d" % value
    else:
        shown = b"?"
    return b" " + name + b" = " + shown + b" (%d)" % serial


def compare_symbols(got, want):
    """want maps full names to (kind, value, serial)."""
    missing = [n for n in want if n not in got]
    extra = [n for n in got if n not in want]
    if missing:
        raise CheckFailed(f"{len(missing)} names missing from the table, e.g. {missing[0][:40]!r}")
    if extra:
        raise CheckFailed(f"{len(extra)} unexpected names in the table, e.g. {extra[0][:40]!r}")
    for n, w in want.items():
        expect(got[n][:3] == w, f"{n[:40]!r}: table has {got[n][:3]}, source defined {w}")


def check_sorted_listing(lst, want):
    lines = listing_symbols(lst)
    expected = [listing_line(n[1:], *want[n]) for n in sorted(want)]
    expect(len(lines) == len(expected),
           f"listing has {len(lines)} symbol lines, expected {len(expected)}")
    for a, b in zip(lines, expected):
        expect(a == b, f"listing symbol line {a[:60]!r}, expected {b[:60]!r}")


# ---------------------------------------------------------------- checks


def check_consecutive_code():
    """Hundreds of consecutive instructions: one REC_FILE, one REC_LINE."""
    lines = ["Main SWYM"] + [" ADD $1,$2,$3" if i % 2 else " SWYM" for i in range(1, 500)]
    body, _, _, _ = parse_object(run("\n".join(lines) + "\n").obj)
    want = [("rec", 6, 0, 2, [0x742E7176, 0x73000000]), ("rec", 7, 0, 1, [])]
    want += [("data", 0x20010203 if i % 2 else 0xFD000000) for i in range(500)]
    expect(body == want, "body is not REC_FILE, REC_LINE and the 500 instruction tetras")


def check_consecutive_code_moved():
    """The same run at #100: a REC_SKIP in front and nothing more."""
    lines = [" LOC #100", "Main SWYM"] + [" SWYM"] * 399
    body, _, _, _ = parse_object(run("\n".join(lines) + "\n").obj)
    want = [("rec", 2, 1, 0, []), ("rec", 6, 0, 2, [0x742E7176, 0x73000000]),
            ("rec", 7, 0, 2, [])] + [("data", 0xFD000000)] * 400
    expect(body == want, "body is not REC_SKIP, REC_FILE, REC_LINE and 400 tetras")


def check_byte_lines():
    """One BYTE per line: every tetra starts four lines on, while the reader
    counts one line per tetra, so each tetra needs its REC_LINE."""
    lines = ["Main BYTE 0"] + [f" BYTE {i % 256}" for i in range(1, 300)]
    body, _, _, _ = parse_object(run("\n".join(lines) + "\n").obj)
    want = [("rec", 6, 0, 2, [0x742E7176, 0x73000000])]
    for k in range(75):
        line = 4 * k + 1
        want.append(("rec", 7, line >> 8, line & 0xFF, []))
        if 4 * k % 256 == 0x98:
            want.append(("rec", 0, 0, 1, []))  # the tetra 98 99 9a 9b
        want.append(("data", int.from_bytes(bytes(i % 256 for i in range(4 * k, 4 * k + 4)), "big")))
    expect(body == want, "not one REC_LINE 4k+1 before each of the 75 tetras")


def sorted_names(count):
    c = SORTED_CHARS
    names = []
    for a in c:
        for b in c:
            for d in c:
                names.append("L" + a + b + d)
                if len(names) == count:
                    return names
    raise ValueError("too many names")


def check_sorted_table():
    """20000 labels in sorted order (long higher chains at every level), as
    IS values and as locations; the table must hold exactly them."""
    names = sorted_names(20000)
    lines = ["Main SWYM"]
    want = {b":Main": ("pure", 0, 1)}
    loc = 4
    for i, n in enumerate(names):
        if i % 3 == 0:
            lines.append(f"{n} SWYM")
            want[b":" + n.encode()] = ("pure", loc, i + 2)
            loc += 4
        else:
            lines.append(f"{n} IS {i * 37 % 65536}")
            want[b":" + n.encode()] = ("pure", i * 37 % 65536, i + 2)
    r = run("\n".join(lines) + "\n", listing=True)
    expect(r.status == 0, f"status {r.status}: {r.stderr[:200]}")
    expect(r.stderr == "", f"unexpected messages: {r.stderr[:200]}")
    _, g, regs, stream = parse_object(r.obj)
    expect(g == 255 and regs == {255: 0}, "postamble is not $255 = Main = 0")
    got, undefined = decode_symbols(stream)
    expect(not undefined, "undefined symbols in the table")
    compare_symbols(got, want)
    check_sorted_listing(r.lst, want)
    return f"{r.seconds:.2f} s"


def random_names(rng, count, taken):
    first = [chr(c) for c in range(ord("A"), ord("Z") + 1)] + \
            [chr(c) for c in range(ord("a"), ord("z") + 1)] + ["_"]
    first = [c.encode() for c in first] + [bytes([c]) for c in range(0x80, 0x100, 7)]
    rest = first + [c.encode() for c in "0123456789:"]
    names = []
    while len(names) < count:
        n = rng.choice(first) + b"".join(rng.choice(rest) for _ in range(rng.randint(1, 3)))
        if n in taken or n.decode("latin-1") in PREDEFINED:
            continue
        taken.add(n)
        names.append(n)
    return names


def check_decoded_table():
    """Random names in random order with every kind of value; the decoder
    must find each with its value and serial number, the undefined ones in
    flag-byte order on the error stream, and the listing sorted."""
    rng = random.Random(20240601)
    taken = set()
    lines = [b"Main SWYM"]
    want = {b":Main": ("pure", 0, 1)}
    serial = 1
    loc = 4

    def new(name, kind, value):
        nonlocal serial
        serial += 1
        want[b":" + name] = (kind, value, serial)

    undefined = [b"u_one", b"u_two", b"u_three"]
    for n in undefined:  # forward references that are never resolved
        taken.add(n)
        lines.append(b" JMP " + n)
        new(n, "undef", None)
        loc += 4
    for k in range(5):  # global registers $254 down to $250
        n = b"greg%d" % k
        taken.add(n)
        lines.append(n + b" GREG #%x" % (0x1000 + k))
        new(n, "reg", 254 - k)
    lines.append(b"Halt IS 99")  # a predefined name, redefined: written
    new(b"Halt", "pure", 99)
    lines.append(b"qq_used IS ROUND_UP")  # ROUND_UP only used: not written
    taken.add(b"qq_used")
    new(b"qq_used", "pure", 2)

    for n in random_names(rng, 16400, taken):
        what = rng.randrange(10)
        if what < 4:
            length = rng.randint(1, 8)
            v = rng.getrandbits(8 * length)
            v |= 1 << (8 * length - 1) if length > 1 else 0
            if DATA_SEGMENT <= v <= DATA_SEGMENT + 0xFFFFFFFFFFFF:
                v ^= 1 << 62
            lines.append(n + b" IS #%x" % v)
            new(n, "pure", v)
        elif what < 6:
            v = DATA_SEGMENT + rng.getrandbits(8 * rng.randint(1, 6))
            lines.append(n + b" IS #%x" % v)
            new(n, "pure", v)
        elif what < 8:
            v = rng.randrange(256)
            lines.append(n + b" IS $%d" % v)
            new(n, "reg", v)
        else:
            lines.append(n + b" SWYM")
            new(n, "pure", loc)
            loc += 4

    base = bytes(rng.choice(b"abcdefgh") for _ in range(15000))
    for n, v in ((base + b"a" * 5000, 1), (base + b"b" * 8000, 2), (base[:7000] + b"_" * 3000, 3)):
        lines.append(b"long" + n + b" IS %d" % v)
        new(b"long" + n, "pure", v)

    lines.append(b" LOC Data_Segment")
    for k, n in enumerate(random_names(rng, 50, taken)):
        lines.append(n + b" OCTA %d" % k)
        new(n, "pure", DATA_SEGMENT + 8 * k)

    lines.append(b" PREFIX :pfx:")  # undefined, nothing pending: not written
    serial += 1
    lines.append(b"inner IS 77")
    new(b"pfx:inner", "pure", 77)
    del want[b":u_one"], want[b":u_two"], want[b":u_three"]
    for n in undefined:
        serial_of = undefined.index(n) + 2
        want[b":" + n] = ("undef", None, serial_of)

    r = run(b"\n".join(lines) + b"\n", args=["-b", "100000"], listing=True)
    expect(r.status == 3, f"status {r.status}, expected 3: {r.stderr[-300:]}")
    _, g, regs, stream = parse_object(r.obj)
    expect(g == 250, f"postamble names G = {g}, expected 250")
    expect(regs == {250: 0x1004, 251: 0x1003, 252: 0x1002, 253: 0x1001, 254: 0x1000, 255: 0},
           "wrong register values in the postamble")
    got, undef_order = decode_symbols(stream)
    compare_symbols(got, want)
    expect(sorted(undef_order) == sorted(n for n in undefined), "wrong undefined symbols")
    msgs = "".join(f"undefined symbol: {n.decode()}\n" for n in undef_order)
    expect(r.stderr == msgs + "(3 errors were found.)\n",
           f"error stream is {r.stderr!r}, expected {msgs!r} and the summary")
    for s, b in ((1, b"\x81"), (127, b"\xff"), (128, b"\x01\x80"), (300, b"\x02\xac"),
                 (16384, b"\x01\x00\x80")):
        hits = [v for v in got.values() if v[2] == s]
        expect(len(hits) == 1 and hits[0][3] == b, f"serial {s} is not written as {b.hex()}")
    check_sorted_listing(r.lst, want)
    return f"{len(stream) // 4} tetras"


def long_name_source(k, value):
    # The stream: 17 bytes for Main = 0, 1 for r, 2 for z and for each of the
    # first k - 1 a's, then the last a: flag, character, value, serial 82.
    return "Main SWYM\nz" + "a" * k + f" IS {value}\n"


def check_table_of_65535_tetras():
    """22 + 2k bytes with k = 131059: exactly 65535 tetras, no padding."""
    r = run(long_name_source(131059, 0), args=["-b", "140000"])
    expect(r.status == 0 and r.stderr == "", f"status {r.status}: {r.stderr[:200]}")
    _, _, _, stream = parse_object(r.obj)
    expect(len(stream) == 65535 * 4, f"stream of {len(stream)} bytes, expected {65535 * 4}")
    got, _ = decode_symbols(stream)
    expect(got[b":z" + b"a" * 131059][:3] == ("pure", 0, 2), "the long name is not z a... = 0")
    return f"{r.seconds:.2f} s"


def check_capacity(src, args, lines):
    r = run(src, args=args)
    expect(r.status == 254, f"status {r.status}, expected 254")
    want = f'"t.qvs", line {lines} fatal error: {CAPACITY_MSG}\n'
    expect(r.stderr == want, f"error stream is {r.stderr[:300]!r}, expected {want!r}")
    t = tetras_of(r.obj)
    if t and t[-1] >> 16 == 0x980C:
        # A REC_END may only be there if its count is right.
        symtab = max(i for i, x in enumerate(t) if x == 0x980B0000)
        expect((t[-1] & 0xFFFF) == len(t) - symtab - 2, "a REC_END with a wrong count")
    return r


def check_table_one_byte_too_long():
    """23 + 2k bytes with k = 131059: one byte more than 65535 tetras."""
    check_capacity(long_name_source(131059, "#1234"), ["-b", "140000"], 2)


def check_long_names_too_long():
    """Three long names of 50000 characters that share nothing."""
    src = "Main SWYM\n" + "".join(c * 50000 + " IS 1\n" for c in "xyz")
    check_capacity(src, ["-b", "100000"], 4)


def check_200000_labels():
    """200000 labels in sorted order: the trie is built quickly, and its table,
    which cannot fit 65535 tetras, ends in the capacity message. The labelled
    data lies in the data segment, where lines above 65535 need no record."""
    names = sorted_names(200000)
    lines = ["Main SWYM", " LOC Data_Segment"]
    lines += [f"{n} IS {i % 200}" if i % 2 else f"{n} TETRA {i}" for i, n in enumerate(names)]
    r = check_capacity("\n".join(lines) + "\n", ["-l", "t.lst"], len(lines))
    expect(r.seconds < TIME_LIMIT, f"took {r.seconds:.2f} s")
    return f"{r.seconds:.2f} s"


def check_full_device_mid_run():
    """An object file that fills the write buffer on /dev/full: one message."""
    src = "Main SWYM\n" + " SWYM\n" * 40000
    r = run(src, args=["-o", "/dev/full"])
    expect(r.status == 254, f"status {r.status}, expected 254")
    expect(re.fullmatch(r'"t\.qvs", line \d+ fatal error: Can\'t write on /dev/full\n', r.stderr),
           f"error stream is {r.stderr[:300]!r}")


CHECKS = [
    check_consecutive_code,
    check_consecutive_code_moved,
    check_byte_lines,
    check_sorted_table,
    check_decoded_table,
    check_table_of_65535_tetras,
    check_table_one_byte_too_long,
    check_long_names_too_long,
    check_200000_labels,
    check_full_device_mid_run,
]


def main():
    global QVASM, VERBOSE
    ap = argparse.ArgumentParser(description="Checks of big generated object files.")
    ap.add_argument("--qvasm", required=True, help="path of the qvasm binary")
    ap.add_argument("-v", action="store_true", help="also list the checks that pass")
    opts = ap.parse_args()
    QVASM = os.path.abspath(opts.qvasm)
    VERBOSE = opts.v
    passed = failed = 0
    for check in CHECKS:
        try:
            note = check()
            passed += 1
            if VERBOSE:
                print(f"ok   {check.__name__}" + (f" ({note})" if note else ""))
        except (CheckFailed, subprocess.TimeoutExpired) as e:
            failed += 1
            print(f"FAIL {check.__name__}: {check.__doc__.splitlines()[0]}\n  {e}", flush=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
