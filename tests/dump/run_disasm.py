#!/usr/bin/env python3
"""Check qvdump -d against annotated sources, and that its text reassembles.

    python3 tests/dump/run_disasm.py --qvasm build/release/qvasm \\
        --qvdump build/release/qvdump tests/dump/disasm

Every *.qvs file below the given directories is assembled (options from a
first line `% args: ...`; the exit status expected from a first or second
line `% status: N`, 0 without one). A line of it may carry, in its comment, the
tetras it leaves in memory and the text qvdump -d prints for each:

    ADD $1,$2,3          = 21010203 -> ADD $1,$2,3
    LDO $1,#1100         = e3ff0100 8c01feff -> SETL $255,#100 | LDO $1,$254,$255

The expectation starts at a `=` that stands alone (white space around it,
outside quotes); the tetras are hex, blanks anywhere; after ` -> ` come the
texts, one per tetra, separated by ` | `. A text is what follows the tetra
on its line, comment included, after the labels that head the tetra
(`<Main>: `, as many as the view prints above it):

    Main LDA $255,Msg    = 23fffe00 -> <Main>: ADDU $255,$254,0  % Msg

Checks, per file:

  - the annotated tetras, in source order, are the whole memory image in
    address order (so no line assembles bytes without saying so);
  - each annotated text is what qvdump -d prints for its tetra, and every
    label heads the tetra that holds its address;
  - every line qvdump -d prints, placed with LOC at its address, assembles
    without any message to the same tetra.

Each annotated line is one check, and each file's image and reassembly one
more. The last line is "N passed, N failed"; the exit status is 1 if any
failed.
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

TIMEOUT = 20
DISASM = re.compile(r"^([0-9a-f]{16}): ([0-9a-f]{8})  (.*)$")
HEADER = re.compile(r"^([0-9a-f]{16}) <(.*)>:$")


def expectation(line):
    """The text after the expectation's `=`, or None."""
    if not line or line[0] == "%":
        return None
    i, quote = 0, None
    while i < len(line):
        c = line[i]
        if quote:
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif c == "=" and i > 0 and line[i - 1] in " \t" and (i + 1 == len(line) or line[i + 1] in " \t"):
            return line[i + 1:]
        i += 1
    return None


def parse(path):
    """(options, [(line number, [tetra], [text] or None)])."""
    lines = path.read_text(encoding="latin-1").split("\n")
    opts = shlex.split(lines[0][7:]) if lines and lines[0].startswith("% args:") else []
    status = [int(line[9:]) for line in lines[:2] if line.startswith("% status:")]
    expected = []
    for n, line in enumerate(lines, 1):
        e = expectation(line)
        if e is None:
            continue
        hexpart, _, texts = e.partition(" -> ")
        digits = "".join(hexpart.split()).lower()
        if len(digits) % 8 or not re.fullmatch(r"[0-9a-f]*", digits):
            raise SystemExit(f"{path}:{n}: bad tetras '{hexpart.strip()}'")
        tetras = [digits[i:i + 8] for i in range(0, len(digits), 8)]
        text = [t.strip() for t in texts.split(" | ")] if texts else None
        if text is not None and len(text) != len(tetras):
            raise SystemExit(f"{path}:{n}: {len(tetras)} tetras but {len(text)} texts")
        expected.append((n, tetras, text))
    return opts, status[0] if status else 0, expected


def run(argv, cwd):
    return subprocess.run(argv, cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL,
                          timeout=TIMEOUT)


def disassembly(qvdump, cwd, obj):
    r = run([qvdump, "-d", obj], cwd)
    if r.returncode != 0 or r.stderr:
        raise RuntimeError(f"qvdump -d {obj}: status {r.returncode}: " + r.stderr.decode("latin-1"))
    out, heads = [], []
    for line in r.stdout.decode("latin-1").splitlines():
        m = DISASM.match(line)
        h = HEADER.match(line)
        if h:
            heads.append(h.groups())
        elif m:
            a, t, text = m.groups()
            for at, name in heads:
                if not 0 <= int(at, 16) - int(a, 16) < 4:
                    raise RuntimeError(f"qvdump -d: <{name}> at {at} heads the tetra at {a}")
            out.append((a, t, text, "".join(f"<{name}>: " for _, name in heads)))
            heads = []
        elif line or not out:
            raise RuntimeError(f"qvdump -d: unexpected line: {line}")
    return out


def check_file(path, qvasm, qvdump):
    """Returns (passed, failures)."""
    opts, status, expected = parse(path)
    failures, passed = [], 0
    with tempfile.TemporaryDirectory(prefix="qvdump-disasm-") as tmp:
        Path(tmp, "t.qvs").write_bytes(path.read_bytes())
        r = run([qvasm, *opts, "t.qvs"], tmp)
        if r.returncode != status or not Path(tmp, "t.qvo").exists():
            return 0, [f"{path}: qvasm exits with {r.returncode}:\n" + r.stderr.decode("latin-1")]
        lines = disassembly(qvdump, tmp, "t.qvo")

        image = [t for _, t, _, _ in lines]
        annotated = [t for _, tetras, _ in expected for t in tetras]
        if image == annotated:
            passed += 1
        else:
            failures.append(f"{path}: the annotated tetras are not the memory image:\n"
                            f"  annotated: {' '.join(annotated)}\n  image:     {' '.join(image)}")
            return passed, failures

        k = 0
        for n, tetras, texts in expected:
            got = [head + text for _, _, text, head in lines[k:k + len(tetras)]]
            k += len(tetras)
            if texts is None:
                continue
            if got == texts:
                passed += 1
            else:
                failures.append(f"{path}:{n}: expected {' | '.join(texts)}\n"
                                f"{' ' * len(str(path))}  got      {' | '.join(got)}")

        # Every printed line, at its own address, gives its tetra back.
        source = "Main IS 0\n" + "".join(f" LOC #{a}\n {text}\n" for a, _, text, _ in lines)
        Path(tmp, "r.qvs").write_text(source, encoding="latin-1")
        r = run([qvasm, "r.qvs"], tmp)
        again = disassembly(qvdump, tmp, "r.qvo") if r.returncode == 0 else []
        if r.returncode != 0 or r.stderr:
            failures.append(f"{path}: the disassembly does not reassemble cleanly:\n"
                            + r.stderr.decode("latin-1"))
        elif [(a, t) for a, t, _, _ in again] != [(a, t) for a, t, _, _ in lines]:
            diff = [f"  {a}: {t} from {text}" for (a, t, text, _), (a2, t2, _, _) in zip(lines, again)
                    if (a, t) != (a2, t2)]
            failures.append(f"{path}: reassembled tetras differ:\n" + "\n".join(diff[:20]))
        else:
            passed += 1
    return passed, failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qvasm", required=True)
    ap.add_argument("--qvdump", required=True)
    ap.add_argument("paths", nargs="+")
    opts = ap.parse_args()
    qvasm, qvdump = os.path.abspath(opts.qvasm), os.path.abspath(opts.qvdump)
    files = []
    for p in map(Path, opts.paths):
        files += sorted(p.rglob("*.qvs")) if p.is_dir() else [p]
    passed = failed = 0
    for f in files:
        try:
            p, fails = check_file(f, qvasm, qvdump)
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            p, fails = 0, [f"{f}: {e}"]
        passed += p
        failed += len(fails)
        for msg in fails:
            print("FAIL " + msg, flush=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
