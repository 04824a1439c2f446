#!/usr/bin/env python3
"""qvsim's command line, end to end: options, exit statuses, the program's
streams, the messages, the trace, the profile and the statistics.

    python3 tests/sim/cli.py --qvasm build/release/qvasm --qvsim build/release/qvsim

The programs are the examples and the small sources of tests/sim/cli/; each
is assembled once, and each case runs in a fresh directory holding their
sources and objects. Every case compares the exit status, the standard
output and the standard error byte for byte. The last line is
"N passed, N failed"; the exit status is 1 if any failed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = Path(__file__).resolve().parent / "cli"
USAGE = "Usage: qvsim [OPTION...] FILE.qvo [ARGUMENT...]\n"
PAGE = 4096

# At start-up the machine makes three pages: the text segment's first page
# (the code at #100 and the default trip handlers), the pool segment's
# (argv) and the stack segment's (the saved context of the start-up UNSAVE).
START_PAGES = 3


def version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*qvasm\s+VERSION\s+([0-9.]+)", text).group(1)


def usage(message):
    return f"qvsim: {message}\n{USAGE}"


def stats(instructions, mems, oops, good, bad, pages):
    return (f"qvsim: {instructions} instructions, {mems} mems, {oops} oops; {good} good and "
            f"{bad} bad branch guesses; {pages * PAGE} bytes of memory touched\n")


def where(obj, at, pos=None):
    """The head of a message about the tetra at `at`."""
    return f"qvsim: {obj}: #{at:016x}" + (f" ({pos})" if pos else "") + ": "


# ---------------------------------------------------------------- profile

PROF_SOURCE = (FIXTURES / "prof.qvs").read_text().splitlines()
# prof.qvs: SET once, then SUB and PBP three times (PBP taken twice, a
# good guess each for 1 oop; falling through is a bad guess for 3), and
# the Halt TRAP for 5: (runs, mems, oops) by line.
PROF_COSTS = {3: (1, 0, 1), 4: (3, 0, 3), 5: (3, 0, 5), 6: (1, 0, 5)}
PROF_STATS = stats(8, 0, 14, 2, 1, START_PAGES)
PROFILE_HEAD = "      runs       mems       oops  line\n"


def cost_columns(line):
    runs, mems, oops = PROF_COSTS[line]
    return f"{runs:10d} {mems:10d} {oops:10d} {line:5d}"


def prof_profile():
    out = PROFILE_HEAD + "== prof.qvs\n"
    for n, text in enumerate(PROF_SOURCE, 1):
        head = cost_columns(n) if n in PROF_COSTS else " " * 33 + f"{n:5d}"
        out += f"{head}  {text}\n"
    return out + PROF_STATS


def prof_profile_cut(kept):
    """The source cut to its first `kept` lines: the later ones by number only."""
    out = PROFILE_HEAD + "== prof.qvs\n"
    for n, text in enumerate(PROF_SOURCE[:kept], 1):
        head = cost_columns(n) if n in PROF_COSTS else " " * 33 + f"{n:5d}"
        out += f"{head}  {text}\n"
    for n in sorted(k for k in PROF_COSTS if k > kept):
        out += cost_columns(n) + "\n"
    return out + PROF_STATS


NOPOS_SOURCE = (FIXTURES / "nopos.qvs").read_text().splitlines()


def prof_profile_unread():
    out = (PROFILE_HEAD + "== prof.qvs\n"
           "qvsim: cannot read prof.qvs: the profile shows line numbers only\n")
    for n in sorted(PROF_COSTS):
        out += cost_columns(n) + "\n"
    return out + PROF_STATS


# ---------------------------------------------------------------- trace

# trace.qvs, line by line. $254 is the GREG base #2000000000000000: Msg at
# +0, Cell at +8. At the start $0 = argc = 1, $1 = argv = Pool_Segment + 8,
# rL = 2, $255 = Main. A system call sets rWW = @+4, rXX = 2^63 + the
# tetra, rYY = $Y, rZZ = $Z and rBB (the result, or $255 for Halt).
TRACE = [
    "#0000000000000100 trace.qvs:7 e3000005  SETL $0,5  $0 = #0000000000000005",
    "#0000000000000104 trace.qvs:8 21020003  ADD $2,$0,3  $2 = #0000000000000008  rL = 3",
    "#0000000000000108 trace.qvs:9 ad02fe08  STO $2,$254,8"
    "  M8[#2000000000000008] = #0000000000000008",
    "#000000000000010c trace.qvs:10 23fffe00  ADDU $255,$254,0  $255 = #2000000000000000",
    # Fputs of "hi\n": 3 bytes; Y = 7 names the marginal $7 (0, no change),
    # Z = 1 names $1, the address of argv.
    "#0000000000000110 trace.qvs:11 00000701  TRAP 0,Fputs,StdOut  $255 = #0000000000000003"
    "  rBB = #0000000000000003  rWW = #0000000000000114  rXX = #8000000000000701"
    "  rZZ = #4000000000000008",
    # Halt: rBB := $255, which it holds already; $Y = $Z = $0 = 5.
    "#0000000000000114 trace.qvs:12 00000000  TRAP 0,Halt,0  rWW = #0000000000000118"
    "  rXX = #8000000000000000  rYY = #0000000000000005  rZZ = #0000000000000005",
]


def trace(first=0, count=None):
    lines = TRACE[first:] if count is None else TRACE[first:first + count]
    return "".join(line + "\n" for line in lines)


# ---------------------------------------------------------------- cases

FULL = object()  # stdout: the program's standard output goes to /dev/full


def cut(name, size):
    def prepare(d):
        data = (d / "prof.qvo").read_bytes()
        (d / name).write_bytes(data[:size])
    return prepare


def write(name, data):
    def prepare(d):
        (d / name).write_bytes(data)
    return prepare


def remove(name):
    def prepare(d):
        (d / name).unlink()
    return prepare


def mkdir(name):
    def prepare(d):
        (d / name).mkdir()
    return prepare


def move(name, to):
    def prepare(d):
        (d / name).rename(d / to)
    return prepare


def all_of(*steps):
    def prepare(d):
        for s in steps:
            s(d)
    return prepare


LIMIT_HEAD = where("prof.qvo", 0x104, "prof.qvs:4")
ECHO_INPUT = b"first line\nsecond\n\nno newline at the end"

# (name, arguments, stdin bytes, preparation, status, stdout, stderr)
CASES = [
    # The examples, with what their comments say they print.
    ("hello.qvs greets", ["hello.qvo"], None, None, 0, "Hello, world!\n", ""),
    ("sum.qvs only stores its total", ["sum.qvo"], None, None, 0, "", ""),
    ("table.qvs prints the message of entry 2", ["table.qvo"], None, None, 0,
     "two: a_b ~ c^d | #2 << 1 >> 0\n", ""),

    # Usage.
    ("--help", ["--help"], None, None, 0, None, ""),
    ("-h", ["-h"], None, None, 0, None, ""),
    ("--version", ["--version"], None, None, 0, f"qvsim {version()}\n", ""),
    ("no object", [], None, None, 2, "", usage("no object file")),
    ("options but no object", ["-t", "--stats"], None, None, 2, "", usage("no object file")),
    ("unknown option", ["--bogus", "hello.qvo"], None, None, 2, "",
     usage("unknown option --bogus")),
    ("--limit without its value", ["--limit"], None, None, 2, "",
     usage("--limit needs a number")),
    ("--memory-limit without its value", ["--memory-limit"], None, None, 2, "",
     usage("--memory-limit needs a number")),
    ("--trace-count without its value", ["--trace-count"], None, None, 2, "",
     usage("--trace-count needs a number")),
    ("--trace-from without its value", ["--trace-from"], None, None, 2, "",
     usage("--trace-from needs a symbol or an address")),
    ("--stdin without its value", ["--stdin"], None, None, 2, "",
     usage("--stdin needs a file name")),
    ("--limit x", ["--limit", "x", "hello.qvo"], None, None, 2, "",
     usage("--limit: not a number: x")),
    ("--limit -1", ["--limit", "-1", "hello.qvo"], None, None, 2, "",
     usage("--limit: not a number: -1")),
    ("--limit past 64 bits", ["--limit", "18446744073709551616", "hello.qvo"], None, None, 2, "",
     usage("--limit: not a number: 18446744073709551616")),
    ("--limit takes no suffix", ["--limit", "1K", "hello.qvo"], None, None, 2, "",
     usage("--limit: not a number: 1K")),
    ("--memory-limit 5T", ["--memory-limit", "5T", "hello.qvo"], None, None, 2, "",
     usage("--memory-limit: not a number: 5T")),
    ("--memory-limit empty", ["--memory-limit", "", "hello.qvo"], None, None, 2, "",
     usage("--memory-limit: not a number: ")),
    ("--memory-limit past 64 bits with its suffix",
     ["--memory-limit", "17179869184G", "hello.qvo"], None, None, 2, "",
     usage("--memory-limit: not a number: 17179869184G")),
    ("--trace-count +3", ["--trace-count", "+3", "hello.qvo"], None, None, 2, "",
     usage("--trace-count: not a number: +3")),
    ("--trace-from an unknown symbol", ["--trace-from", "Nowhere", "trace.qvo"], None, None, 2, "",
     usage("--trace-from: no such symbol: Nowhere")),
    # A missing input file is reported as the other usage errors are.
    ("--stdin of a missing file", ["--stdin", "none.txt", "echo.qvo"], None, None, 2, "",
     usage("cannot open none.txt: No such file or directory")),

    # The object file.
    ("a missing object", ["none.qvo"], None, None, 1, "",
     "qvsim: cannot open none.qvo: No such file or directory\n"),
    ("a missing object without .qvo", ["none"], None, None, 1, "",
     "qvsim: cannot open none: No such file or directory\n"),
    ("a directory", ["dir"], None, mkdir("dir"), 1, "", "qvsim: cannot read dir: Is a directory\n"),
    ("the name without .qvo: .qvo is added, argv[0] stays as typed", ["args", "x"], None, None, 0,
     "2\nargs\nx\n", ""),
    ("the name as given comes before the one with .qvo", ["args"], None,
     write("args", b"not an object"), 1, "",
     "qvsim: args: offset 0xc: the length 13 is not a multiple of 4\n"
     "qvsim: args: offset 0x0: the file does not begin with REC_PREAMBLE\n"),
    ("a file that is not an object", ["text.qvo"], None, write("text.qvo", b"plain text!\n"), 1,
     "", "qvsim: text.qvo: offset 0x0: the file does not begin with REC_PREAMBLE\n"
         "qvsim: text.qvo: offset 0xc: the file ends before REC_POSTAMBLE\n"),
    ("an empty file", ["empty.qvo"], None, write("empty.qvo", b""), 1, "",
     "qvsim: empty.qvo: offset 0x0: the file is empty\n"),
    ("an object cut inside a tetra", ["cut.qvo"], None, cut("cut.qvo", 10), 1, "",
     "qvsim: cut.qvo: offset 0x8: the length 10 is not a multiple of 4\n"),
    ("an object cut after its preamble", ["cut.qvo"], None, cut("cut.qvo", 8), 1, "",
     "qvsim: cut.qvo: offset 0x8: the file ends before REC_POSTAMBLE\n"),

    # The program's arguments; options end at the object.
    ("argc and argv", ["args.qvo", "one", "two words", ""], None, None, 0,
     "4\nargs.qvo\none\ntwo words\n\n", ""),
    ("options after the object go to the program", ["args.qvo", "-t", "--limit"], None, None, 0,
     "3\nargs.qvo\n-t\n--limit\n", ""),
    ("an object in another directory keeps its path in argv[0]", ["sub/args.qvo"], None,
     all_of(mkdir("sub"), move("args.qvo", "sub/args.qvo")), 0,
     "1\nsub/args.qvo\n", ""),

    # The standard input.
    ("standard input from a pipe", ["echo.qvo"], ECHO_INPUT, None, 0, ECHO_INPUT.decode(), ""),
    ("--stdin FILE", ["--stdin", "in.txt", "echo.qvo"], None, write("in.txt", ECHO_INPUT), 0,
     ECHO_INPUT.decode(), ""),
    ("--stdin takes the place of the pipe", ["--stdin", "in.txt", "echo.qvo"], b"the pipe\n",
     write("in.txt", b"the file\n"), 0, "the file\n", ""),
    ("an empty standard input", ["echo.qvo"], b"", None, 0, "", ""),

    # The instruction limit: the next instruction's location and line.
    ("--limit stops the run", ["--limit", "5", "prof.qvo"], None, None, 3, "",
     LIMIT_HEAD + "stopped after 5 instructions (the limit)\n"),
    ("--limit 0 runs nothing", ["--limit", "0", "prof.qvo"], None, None, 3, "",
     where("prof.qvo", 0x100, "prof.qvs:3") + "stopped after 0 instructions (the limit)\n"),
    ("--limit one short of the Halt", ["--limit", "7", "prof.qvo"], None, None, 3, "",
     where("prof.qvo", 0x10c, "prof.qvs:6") + "stopped after 7 instructions (the limit)\n"),
    ("--limit reached by the Halt itself", ["--limit", "8", "prof.qvo"], None, None, 0, "", ""),
    ("--limit with --stats: the totals so far", ["--limit", "5", "--stats", "prof.qvo"], None,
     None, 3, "", LIMIT_HEAD + "stopped after 5 instructions (the limit)\n"
     + stats(5, 0, 1 + 1 + 1 + 1 + 1, 2, 0, START_PAGES)),
    # The default handler has no source position: the message leaves it out.
    ("--limit before a default handler", ["--limit", "1", "notrip.qvo"], None, None, 3, "",
     where("notrip.qvo", 0) + "stopped after 1 instructions (the limit)\n"),

    # The memory limit. mem.qvo needs the start-up pages and one of the data segment.
    ("--memory-limit: a store past it", ["--memory-limit", "12K", "mem.qvo"], None, None, 4, "",
     where("mem.qvo", 0x104, "mem.qvs:4") + "ad000100 STO $0,$1,0: memory limit reached\n"),
    ("--memory-limit in bytes, rounded down to pages", ["--memory-limit", "16383", "mem.qvo"],
     None, None, 4, "",
     where("mem.qvo", 0x104, "mem.qvs:4") + "ad000100 STO $0,$1,0: memory limit reached\n"),
    ("--memory-limit with room", ["--memory-limit", "16K", "--stats", "mem.qvo"], None, None, 0,
     "", stats(3, 1, 1 + 1 + 5, 0, 0, START_PAGES + 1)),
    ("--memory-limit below the object's own memory", ["--memory-limit", "0", "mem.qvo"], None,
     None, 4, "", "qvsim: mem.qvo: the object needs more memory than the limit\n"),
    # The object fits; the arguments and the saved context of the start do not.
    ("--memory-limit below what the start-up needs", ["--memory-limit", "8K", "mem.qvo"], None,
     None, 4, "", "qvsim: mem.qvo: the object needs more memory than the limit\n"),

    # Stops with an error: what ran before stays, the totals count the stop.
    ("an illegal instruction", ["stop.qvo"], None, None, 4, "before\n",
     where("stop.qvo", 0x108, "stop.qvs:8") + "f7130014 PUT rG,20: illegal instruction\n"),
    ("an illegal instruction with --stats", ["--stats", "stop.qvo"], None, None, 4, "before\n",
     where("stop.qvo", 0x108, "stop.qvs:8") + "f7130014 PUT rG,20: illegal instruction\n"
     + stats(3, 0, 1 + 5 + 1, 0, 0, START_PAGES + 1)),
    ("an unknown trap", ["unknown.qvo"], None, None, 4, "",
     where("unknown.qvo", 0x104, "unknown.qvs:4") + "00010701 TRAP 1,7,1: unknown trap\n"),

    # Trips.
    ("a trip caught by the program's handler", ["trip.qvo"], None, None, 0,
     "overflow caught\nresumed\n", ""),
    ("trips without a handler: a warning each, the run goes on", ["notrip.qvo"], None, None, 0,
     "done\n",
     where("notrip.qvo", 0x100, "notrip.qvs:6") + "warning: trip for the TRIP instruction with"
     " no handler\n" + where("notrip.qvo", 0x110, "notrip.qvs:10") + "warning: trip for integer"
     " overflow with no handler\n"),

    # The trace, on the standard error; the program's output stays apart.
    ("-t", ["-t", "trace.qvo"], None, None, 0, "hi\n", trace()),
    ("--trace", ["--trace", "trace.qvo"], None, None, 0, "hi\n", trace()),
    ("--trace-from SYMBOL", ["--trace-from", "Show", "trace.qvo"], None, None, 0, "hi\n",
     trace(3)),
    ("--trace-from Main", ["--trace-from", "Main", "trace.qvo"], None, None, 0, "hi\n", trace()),
    ("--trace-from #hex", ["--trace-from", "#110", "trace.qvo"], None, None, 0, "hi\n", trace(4)),
    ("--trace-count N", ["--trace-count", "2", "trace.qvo"], None, None, 0, "hi\n", trace(0, 2)),
    ("--trace-count 0", ["--trace-count", "0", "trace.qvo"], None, None, 0, "hi\n", ""),
    ("--trace-from and --trace-count", ["--trace-from", "Show", "--trace-count", "1",
                                        "trace.qvo"], None, None, 0, "hi\n", trace(3, 1)),
    ("--trace-from an address never reached", ["--trace-from", "#1000", "trace.qvo"], None,
     None, 0, "hi\n", ""),
    ("the program's StdErr goes to the standard error", ["errout.qvo"], None, None, 0,
     "to stdout\n", "to stderr\n"),
    # The bytes a system call writes come before its own trace line, after the earlier ones.
    ("the program's StdErr among the trace lines", ["-t", "errout.qvo"], None, None, 0,
     "to stdout\n",
     # Err lies at $254 + 11, after "to stdout" and its zero byte.
     "#0000000000000100 errout.qvs:7 23fffe0b  ADDU $255,$254,11  $255 = #200000000000000b\n"
     "to stderr\n"
     "#0000000000000104 errout.qvs:8 00000702  TRAP 0,Fputs,StdErr  $255 = #000000000000000a"
     "  rBB = #000000000000000a  rWW = #0000000000000108  rXX = #8000000000000702\n"
     "#0000000000000108 errout.qvs:9 23fffe00  ADDU $255,$254,0  $255 = #2000000000000000\n"
     # rBB holds 10 already; $Z = $1 is argv.
     "#000000000000010c errout.qvs:10 00000701  TRAP 0,Fputs,StdOut  $255 = #000000000000000a"
     "  rWW = #0000000000000110  rXX = #8000000000000701  rZZ = #4000000000000008\n"
     "#0000000000000110 errout.qvs:11 00000000  TRAP 0,Halt,0  rWW = #0000000000000114"
     "  rXX = #8000000000000000  rYY = #0000000000000001  rZZ = #0000000000000001\n"),
    ("the trace of an error stop ends with the stopping instruction",
     ["--trace-from", "#108", "stop.qvo"], None, None, 4, "before\n",
     "#0000000000000108 stop.qvs:8 f7130014  PUT rG,20\n"
     + where("stop.qvo", 0x108, "stop.qvs:8") + "f7130014 PUT rG,20: illegal instruction\n"),
    ("a trip in the trace", ["--trace-count", "1", "notrip.qvo"], None, None, 0, "done\n",
     # TRIP: rB := $255 (Main), $255 := rJ (0), rW, rX, rY := $2, rZ := $3 (both 0).
     "#0000000000000100 notrip.qvs:6 ff010203  TRIP 1,2,3  $255 = #0000000000000000"
     "  rB = #0000000000000100  rW = #0000000000000104  rX = #80000000ff010203"
     "  trip to #0000000000000000\n"
     + where("notrip.qvo", 0x100, "notrip.qvs:6") + "warning: trip for the TRIP instruction with"
     " no handler\n" + where("notrip.qvo", 0x110, "notrip.qvs:10") + "warning: trip for integer"
     " overflow with no handler\n"),

    # The profile and the statistics.
    ("--profile", ["--profile", "prof.qvo"], None, None, 0, "", prof_profile()),
    ("--profile finds the source beside the object", ["--profile", "sub/prof.qvo"], None,
     # As if assembled there: the object names the source prof.qvs.
     all_of(mkdir("sub"), move("prof.qvs", "sub/prof.qvs"), move("prof.qvo", "sub/prof.qvo")),
     0, "", prof_profile()),
    ("--profile without the source", ["--profile", "prof.qvo"], None, remove("prof.qvs"), 0, "",
     prof_profile_unread()),
    ("--profile and --stats print the totals once", ["--stats", "--profile", "prof.qvo"], None,
     None, 0, "", prof_profile()),
    ("--profile of a source that lost lines since", ["--profile", "prof.qvo"], None,
     write("prof.qvs", ("\n".join(PROF_SOURCE[:4]) + "\n").encode()), 0, "", prof_profile_cut(4)),
    # nopos.qvs: Main's GO (3 oops) jumps to the data segment, whose tetras
    # carry no line: SWYM (1) and the Halt TRAP (5), by address.
    ("--profile of code without a source line", ["--profile", "nopos.qvo"], None, None, 0, "",
     PROFILE_HEAD + "== nopos.qvs\n"
     + "".join((f"{1:10d} {0:10d} {3:10d} {n:5d}" if n == 7 else " " * 33 + f"{n:5d}")
               + f"  {text}\n" for n, text in enumerate(NOPOS_SOURCE, 1))
     + "== ?\n"
     + f"{1:10d} {0:10d} {1:10d}       #2000000000000000\n"
     + f"{1:10d} {0:10d} {5:10d}       #2000000000000004\n"
     + stats(3, 0, 9, 0, 0, START_PAGES + 1)),
    ("--stats", ["--stats", "prof.qvo"], None, None, 0, "", PROF_STATS),
    ("--stats with output", ["--stats", "hello.qvo"], None, None, 0, "Hello, world!\n",
     # LDA, Fputs, Halt; the text lies in a data-segment page of its own.
     stats(3, 0, 1 + 5 + 5, 0, 0, START_PAGES + 1)),

    # A standard output that cannot take the bytes must not end in silent success.
    ("output to a full device", ["hello.qvo"], None, None, 4, FULL,
     "qvsim: cannot write the standard output\n"),
    ("no output to a full device", ["sum.qvo"], None, None, 0, FULL, ""),
]


def run_case(qvsim, built, case):
    name, args, stdin, prepare, status, stdout, stderr = case
    with tempfile.TemporaryDirectory(prefix="qvsim-cli-") as tmp:
        d = Path(tmp)
        for f in built.iterdir():
            shutil.copy(f, d / f.name)
        if prepare:
            prepare(d)
        # An unchecked output (--help) is dropped; FULL sends it to /dev/full.
        if stdout is None or stdout is FULL:
            out_file = open(os.devnull if stdout is None else "/dev/full", "wb")
        else:
            out_file = subprocess.PIPE
        try:
            p = subprocess.run([qvsim] + args, cwd=d, input=stdin,
                               stdin=None if stdin is not None else subprocess.DEVNULL,
                               stdout=out_file, stderr=subprocess.PIPE, timeout=30)
        finally:
            if out_file is not subprocess.PIPE:
                out_file.close()
    got_out = p.stdout if p.stdout is not None else b""
    want_out = b"" if stdout is FULL else None if stdout is None else stdout.encode()
    problems = []
    if p.returncode != status:
        problems.append(f"status {p.returncode}, expected {status}")
    if want_out is not None and got_out != want_out:
        problems.append(f"stdout {got_out!r}\n    expected {want_out!r}")
    if p.stderr != stderr.encode():
        problems.append(f"stderr {p.stderr.decode(errors='replace')!r}\n"
                        f"    expected {stderr!r}")
    return problems


def help_case(qvsim):
    """--help: the usage line first, then every option of the manual page."""
    p = subprocess.run([qvsim, "--help"], capture_output=True, text=True)
    problems = []
    if not p.stdout.startswith(USAGE):
        problems.append(f"--help does not begin with the usage line: {p.stdout[:80]!r}")
    for option in ("-t, --trace", "--trace-from SYMBOL", "--trace-count N", "--profile",
                   "--stats", "--limit N", "--memory-limit N", "--stdin FILE", "--help",
                   "--version"):
        if option not in p.stdout:
            problems.append(f"--help does not mention {option}")
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qvasm", required=True)
    ap.add_argument("--qvsim", required=True)
    a = ap.parse_args()
    qvasm, qvsim = os.path.abspath(a.qvasm), os.path.abspath(a.qvsim)
    failed = passed = 0
    with tempfile.TemporaryDirectory(prefix="qvsim-cli-build-") as tmp:
        built = Path(tmp)
        sources = sorted((ROOT / "examples").glob("*.qvs")) + sorted(FIXTURES.glob("*.qvs"))
        for src in sources:
            shutil.copy(src, built / src.name)
            p = subprocess.run([qvasm, src.name], cwd=built, capture_output=True, text=True)
            if p.returncode != 0 or p.stderr:
                print(f"FAIL assembling {src.name}: {p.returncode} {p.stderr}")
                return 1
        for case in CASES:
            if case[5] is FULL and not os.path.exists("/dev/full"):
                print(f"skip {case[0]}: no /dev/full")
                continue
            problems = run_case(qvsim, built, case)
            if case[0] in ("--help", "-h"):
                problems += help_case(qvsim)
            if problems:
                failed += 1
                print(f"FAIL {case[0]}: qvsim {' '.join(case[1])}")
                for pr in problems:
                    print("    " + pr)
            else:
                passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
