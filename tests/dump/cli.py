#!/usr/bin/env python3
"""qvdump's command line: options, exit status and messages, on files
written here by hand.

    python3 tests/dump/cli.py --qvdump build/release/qvdump

The last line is "N passed, N failed"; the exit status is 1 if any failed.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
USAGE = "Usage: qvdump [VIEW...] [OPTION...] FILE.qvo\n"

# Main = 0 and nothing else: preamble, postamble G = 255, symbol table.
GOOD = bytes.fromhex("98090101 00000000 980a00ff 00000000 00000000 980b0000 203a4040"
                     " 10404020 4d206120 69016e00 81000000 980c0005".replace(" ", ""))
# The same with a record of unknown kind after the preamble.
BAD = GOOD[:8] + bytes.fromhex("980d0000") + GOOD[8:]
SHORT = "/sys/devices/system/cpu/online"
# Two SWYMs at 0 and 4 from lines 2 and 3 of the source file x.qvs.
SWYM = GOOD[:8] + bytes.fromhex("98060002 782e7176 73000000 98070002 fd000000 fd000000"
                                .replace(" ", "")) + GOOD[8:]


def swym_d(first, second):
    return (f"0000000000000000 <Main>:\n{first}0000000000000000: fd000000  SWYM 0,0,0\n"
            f"{second}0000000000000004: fd000000  SWYM 0,0,0\n")




def version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*qvasm\s+VERSION\s+([0-9.]+)", text).group(1)


# (name, arguments, status, stdout or None (not compared), stderr); a
# stdout of FULL sends the output to /dev/full instead.
FULL = object()
NO_ROOM = "qvdump: cannot write the output: No space left on device\n"
CASES = [
    ("help", ["--help"], 0, None, ""),
    ("version", ["--version"], 0, f"qvdump {version()}\n", ""),
    ("no file", [], 2, "", "qvdump: no file name\n" + USAGE),
    ("unknown option", ["--bogus", "good.qvo"], 2, "", "qvdump: unknown option `--bogus'\n" + USAGE),
    ("two files", ["good.qvo", "bad.qvo"], 2, "", "qvdump: more than one file name\n" + USAGE),
    ("missing file", ["none.qvo"], 2, "",
     "qvdump: none.qvo: cannot read: No such file or directory\n"),
    ("a directory", ["dir"], 2, "", "qvdump: dir: cannot read: Is a directory\n"),
    ("a view with nothing to show writes nothing", ["-d", "good.qvo"], 0, "", ""),
    ("a lone dash is the standard input", ["--check", "-", "<good.qvo"], 0,
     "(standard input): well formed\n", ""),
    ("faults in the standard input", ["--check", "-", "<bad.qvo"], 1, "(standard input): 1 fault\n",
     "qvdump: (standard input): offset 0x8: unknown record kind 13\n"),
    # The comment lines above a statement, eight at most; a tetra of line 0
    # has no source line.
    ("-S shows the comments above a statement", ["-d", "-S", "lines.qvo"], 0,
     "0000000000000000 <Main>:\n0000000000000000: fd000000  SWYM 0,0,0\n"
     + "".join(f"% c{k}\n" for k in range(4, 12)) + "\tSWYM\n"
     "0000000000000004: fd000000  SWYM 0,0,0\nx SWYM\n0000000000000008: fd000000  SWYM 0,0,0\n", ""),
    ("-l where the reader has no file", ["-d", "-l", "nofile.qvo"], 0,
     "0000000000000000 <Main>:\n0000000000000000: fd000000  SWYM 0,0,0\n", ""),
    # A device file says 4096 bytes and gives a few.
    ("a file shorter than its size", ["--check", SHORT], 2, None,
     f"qvdump: {SHORT}: cannot read: the file changed while it was read\n"),
    ("-S finds the source by its name", ["-d", "-S", "swym.qvo"], 0,
     swym_d("% the source\n first\n", " second\n"), ""),
    ("-S finds the source beside the object", ["-S", "-d", "../sub/swym.qvo", "@dir"], 0,
     swym_d(" beside\n", ""), ""),
    ("-S says once that the source cannot be read",
     ["-d", "--source-lines", "../lone/swym.qvo", "@dir"], 0, swym_d("", ""),
     "qvdump: ../lone/swym.qvo: cannot read the source file x.qvs: No such file or directory\n"),
    ("--json alone holds every view", ["--json", "good.qvo"], 0, None, ""),
    ("output lost when it is flushed at the end", ["--check", "good.qvo"], 2, FULL, NO_ROOM),
    ("output lost while the views are written", ["--records", "big.qvo"], 2, FULL, NO_ROOM),
    ("well formed", ["--check", "good.qvo"], 0, "good.qvo: well formed\n", ""),
    ("malformed: the views still print, then the fault", ["--check", "--symbols", "bad.qvo"], 1,
     "== symbols\n Main = #0000000000000000 (1)\n== check\nbad.qvo: 1 fault\n",
     "qvdump: bad.qvo: offset 0x8: unknown record kind 13\n"),
    ("records are the default", ["good.qvo"], 0,
     "00000000: 98090101  REC_PREAMBLE\n"
     "00000004: 00000000    time stamp 1970-01-01 00:00:00 UTC\n"
     "00000008: 980a00ff  REC_POSTAMBLE G = 255\n"
     "0000000c: 00000000    $255, high half\n"
     "00000010: 00000000    $255, low half\n"
     "00000014: 980b0000  REC_SYMTAB\n"
     "00000018: 203a4040    symbol table\n"
     "0000001c: 10404020    symbol table\n"
     "00000020: 4d206120    symbol table\n"
     "00000024: 69016e00    symbol table\n"
     "00000028: 81000000    symbol table\n"
     "0000002c: 980c0005  REC_END 5\n", ""),
    ("views print in their own order, whatever the command line's",
     ["--check", "-d", "--memory", "good.qvo"], 0,
     "== memory\n$255 = #0000000000000000\nG = 255\n== disassemble\n== check\n"
     "good.qvo: well formed\n", ""),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qvdump", required=True)
    opts = ap.parse_args()
    qvdump = os.path.abspath(opts.qvdump)
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="qvdump-cli-") as tmp:
        Path(tmp, "good.qvo").write_bytes(GOOD)
        Path(tmp, "bad.qvo").write_bytes(BAD)
        Path(tmp, "swym.qvo").write_bytes(SWYM)
        # y.qvs: a SWYM at line 0, then at lines 12 and 13.
        Path(tmp, "lines.qvo").write_bytes(GOOD[:8] + bytes.fromhex(
            "98060002 792e7176 73000000 fd000000 9807000c fd000000 fd000000".replace(" ", ""))
            + GOOD[8:])
        Path(tmp, "y.qvs").write_text(" SWYM\n" + "".join(f"% c{k}\n" for k in range(2, 12))
                                      + "\tSWYM\nx SWYM\n")
        Path(tmp, "nofile.qvo").write_bytes(GOOD[:8] + bytes.fromhex("fd000000") + GOOD[8:])
        Path(tmp, "x.qvs").write_text("% the source\n first\n second")
        for d in ("sub", "lone"):
            Path(tmp, d).mkdir()
            Path(tmp, d, "swym.qvo").write_bytes(SWYM)
        Path(tmp, "sub", "x.qvs").write_text(" SWYM\n beside\n")
        # Over a hundred thousand bytes of records: written out before the end.
        Path(tmp, "big.qvo").write_bytes(GOOD[:8] + bytes(8000) + GOOD[8:])
        Path(tmp, "dir").mkdir()
        for name, args, status, out, err in CASES:
            if SHORT in args and not (os.path.isfile(SHORT) and os.path.getsize(SHORT) > 64):
                continue
            # `<FILE' is the standard input, `@DIR' the directory to run in.
            stdin = next((a[1:] for a in args if a.startswith("<")), None)
            cwd = next((Path(tmp, a[1:]) for a in args if a.startswith("@")), Path(tmp))
            args = [a for a in args if a[:1] not in "<@"]
            with open(os.devnull if out is not FULL else "/dev/full", "wb") as full, \
                    open(Path(tmp, stdin) if stdin else os.devnull, "rb") as given:
                r = subprocess.run([qvdump, *args], cwd=cwd, stderr=subprocess.PIPE,
                                   stdout=full if out is FULL else subprocess.PIPE,
                                   stdin=given if stdin or "-" in args else subprocess.DEVNULL,
                                   timeout=20)
            if out is FULL:
                r.stdout, out = b"", None
            problems = []
            if r.returncode != status:
                problems.append(f"status {r.returncode}, expected {status}")
            if out is not None and r.stdout.decode() != out:
                problems.append(f"stdout:\n{r.stdout.decode()}expected:\n{out}")
            if name == "help" and not r.stdout.decode().startswith(USAGE):
                problems.append("the help does not begin with the usage line")
            if name.startswith("--json alone") and not all(
                    f'"{k}": ' in r.stdout.decode() for k in
                    ("records", "memory", "symbols", "disassembly", "source", "well_formed", "faults")):
                problems.append("a view is missing from the JSON")
            if r.stderr.decode() != err:
                problems.append(f"stderr:\n{r.stderr.decode()}expected:\n{err}")
            if problems:
                failed += 1
                print(f"FAIL {name}: " + "\n  ".join(problems))
            else:
                passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
