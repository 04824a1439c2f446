#!/usr/bin/env python3
"""Adds generated seeds to the libFuzzer corpora of qvasm and qvdump.

    python3 tests/fuzz/make_corpus.py --qvasm build/release/qvasm

The end-to-end sources are in the corpus already; this adds the shapes that
they lack: many GREGs (up to the fatal "Must reduce the number of GREGs"),
many special blocks, line directives with many and long file names, and
long names and lines that need a large -b, each also with a few errors
planted. qvdump's corpus gains the objects of some of them and of the
end-to-end sources that assemble with errors, since users keep and load
those too. A seed of qvasm's corpus is its two option bytes (fuzz_qvasm.cpp)
and the source; each stays under the runner's 4096-byte limit. The same
command always writes the same files (gen-*, err-*); others are left alone.
"""
import argparse
import random
import runpy
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CORPUS = ROOT / "tests" / "fuzz" / "corpus"
LIMIT = 4096
PER_SHAPE = 60


def header(rng, b=0):
    """The option bytes: random -x, -l and -t; the line buffer size b (0: default)."""
    v = b - 72 + 1 if b else 0
    return bytes([rng.randrange(8) | (v >> 8) << 3, v & 255])


def name(rng, lo=1, hi=8):
    first = rng.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_")
    rest = "abcdefghijklmnopqrstuvwxyz0123456789_"
    return first + "".join(rng.choice(rest) for _ in range(rng.randrange(lo, hi) - 1))


def fault(rng):
    """A line with an error: an undefined name, a bad operand, a local label never defined."""
    return rng.choice([f" JMP {name(rng)}_undef", " SET $1,", " ADD $1,$2,$300",
                       " BZ $1,7F", " LOC @-#10000000", f" GETA $2,{name(rng)}_nowhere",
                       " BYTE 256", "2H IS 2H"])


def finish(rng, lines, errors):
    if errors:
        for _ in range(rng.randrange(1, 4)):
            lines.insert(rng.randrange(len(lines) + 1), fault(rng))
    return "\n".join(lines) + "\n"


def gregs(rng, errors):
    n = rng.choice([8, 40, 120, 200, 230, 240])
    lines = [" LOC Data_Segment"]
    for i in range(n):
        k = rng.randrange(5)
        if k == 0:
            lines.append(f"g{i} GREG @")
        elif k == 1:
            lines.append(f"g{i} GREG #{rng.randrange(1 << 40):x}")
        elif k == 2:
            lines.append(" GREG 0")
        elif k == 3:
            lines.append(f"d{i} OCTA {i}\n GREG d{i}")
        else:
            lines.append(f"g{i} GREG {rng.randrange(1000)}*8")
    if rng.random() < 0.3:
        lines.append(f" LOCAL ${rng.randrange(20, 256)}")
    lines += [" LOC #100", "Main LDO $1,d3" if n > 3 else "Main SWYM", " TRAP 0,Halt,0"]
    return header(rng), finish(rng, lines, errors)


def specials(rng, errors):
    lines = [" LOC #100", "Main SWYM"]
    for i in range(rng.randrange(10, 60)):
        lines.append(f" BSPEC {rng.choice([0, 1, 5, 255, 65535, rng.randrange(65536)])}")
        for _ in range(rng.randrange(4)):
            op = rng.choice(["TETRA", "OCTA", "BYTE", "WYDE"])
            lines.append(f" {op} {rng.randrange(1 << 16)},{rng.randrange(256)}")
        lines.append(" ESPEC")
        k = rng.randrange(4)
        if k == 0:
            lines.append(f"s{i} SET ${rng.randrange(32)},{i}")
        elif k == 1:
            lines.append(f" LOC Data_Segment+{8 * i}\n OCTA s{i}" if i else " OCTA 1")
        elif k == 2:
            lines.append(f"s{i} BYTE 1")
    return header(rng), finish(rng, lines, errors)


def directives(rng, errors):
    files = [name(rng, 1, 30) + ".qvs" for _ in range(rng.randrange(2, 40))]
    longest = 0
    if rng.random() < 0.3:
        files.append("d/" * rng.randrange(100, 511) + "x.qvs")  # names near the 1020-byte limit
        longest = len(files[-1]) + 16
    lines = [" LOC #100", "Main SWYM"]
    for i in range(rng.randrange(10, 80)):
        lines.append(f'# {rng.choice([0, 1, 7, 65535, 2**31 - 1, rng.randrange(1000)])} '
                     f'"{rng.choice(files)}"')
        lines.append(rng.choice([f"l{i} ADD $1,$1,{i}", " JMP @+4", f" OCTA l{max(i - 1, 0)}",
                                 "1H SWYM", " JMP 1B", " TETRA 1F\n1H SWYM"]))
    src = finish(rng, lines, errors)
    b = min(max(longest, 72), 1171) if longest else 0
    return header(rng, b), src


def long_names(rng, errors):
    b = rng.choice([300, 1019, 1020, 1021, 1024, 1100, 1171])
    lines = [f" PREFIX {name(rng, 1, b // 3)}:", " LOC #100", "Main SWYM"]
    for i in range(rng.randrange(2, 12)):
        n = name(rng, b // 2, b - 20)
        lines.append(f"{n} IS {i}")
        lines.append(f" SET $1,{n}")
        if rng.random() < 0.3:
            lines.append(' BYTE "' + "x" * rng.randrange(b - 20, b + 40) + '"')  # past the buffer
    return header(rng, b), finish(rng, lines, errors)


SHAPES = {"gregs": gregs, "specials": specials, "lines": directives, "names": long_names}


def fit(head, src):
    """Whole lines of the source that fit the limit."""
    data = src.encode("latin-1")
    while len(head) + len(data) > LIMIT and b"\n" in data[:-1]:
        data = data[:data.rindex(b"\n", 0, len(data) - 1) + 1]
    return head + data[:LIMIT - len(head)]


def assemble(qvasm, source, b, work):
    (work / "a.qvs").write_bytes(source)
    (work / "a.qvo").unlink(missing_ok=True)
    args = [qvasm] + (["-b", str(b)] if b else []) + ["a.qvs"]
    rc = subprocess.run(args, cwd=work, capture_output=True).returncode
    obj = work / "a.qvo"
    if not obj.exists():
        return rc, b""
    data = obj.read_bytes()
    return rc, data[:4] + bytes(4) + data[8:]  # no time stamp: the same bytes every time


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--qvasm", required=True, help="a qvasm binary for qvdump's objects")
    opts = ap.parse_args()
    qvasm = str(Path(opts.qvasm).resolve())
    rng = random.Random(22)
    written = {"qvasm": 0, "qvdump": 0}
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        for shape, make in SHAPES.items():
            for k in range(PER_SHAPE):
                head, src = make(rng, errors=k % 3 == 2)
                seed = fit(head, src)
                (CORPUS / "qvasm" / f"gen-{shape}-{k:02d}").write_bytes(seed)
                written["qvasm"] += 1
                if k % 4:
                    continue
                v = (seed[0] >> 3) << 8 | seed[1]
                rc, obj = assemble(qvasm, seed[2:], 72 + v - 1 if v else 0, work)
                if obj and rc != 254 and len(obj) <= LIMIT:
                    (CORPUS / "qvdump" / f"gen-{shape}-{k:02d}").write_bytes(obj)
                    written["qvdump"] += 1
        # Objects of end-to-end sources that assemble with errors.
        fuzz = runpy.run_path(str(ROOT / "tests" / "fuzz" / "fuzz.py"), run_name="fuzz")
        failed = []
        for src in fuzz["load_corpus"]():
            rc, obj = assemble(qvasm, src, 0, work)
            if 0 < rc < 254 and 64 <= len(obj) <= LIMIT:
                failed.append(obj)
        step = max(1, len(failed) // 40)
        for k, obj in enumerate(failed[::step][:40]):
            (CORPUS / "qvdump" / f"err-{k:02d}").write_bytes(obj)
            written["qvdump"] += 1
    print(f"{written['qvasm']} qvasm seeds, {written['qvdump']} qvdump seeds")


if __name__ == "__main__":
    main()
