#!/usr/bin/env python3
"""qvfmt's command line: output, --check, -i, options, errors, and the manual.

    python3 tests/fmt/fmt_cli.py --qvfmt PATH --man docs/qvfmt.1

Each check runs qvfmt in a scratch directory and looks at its exit status,
its output streams and the files it leaves. With groff installed, the
synopsis and the options of the manual page are compared with --help.
Prints a line per failed check and exits 1 if any failed.
"""

import argparse
import os
import pathlib
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "docs"))
import check_man  # noqa: E402

MESSY = b"Main SET $1,2 the count\n  TRAP 0,Halt,0\n"
TIDY = b"Main    SET   $1,2              the count\n        TRAP  0,Halt,0\n"
USAGE = "Usage: qvfmt [--check] [-i] [OPTION...] FILE...\n"

failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)


class Run:
    def __init__(self, qvfmt, cwd):
        self.qvfmt = qvfmt
        self.cwd = cwd

    def __call__(self, *args, data=None, stdout=subprocess.PIPE, fsize=None):
        def limit():
            if fsize is not None:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))

        r = subprocess.run([self.qvfmt, *args], cwd=self.cwd, input=data, stdout=stdout,
                           stderr=subprocess.PIPE, preexec_fn=limit, timeout=30)
        return r.returncode, r.stdout or b"", r.stderr.decode()


def write(d, name, data, mode=None):
    path = pathlib.Path(d, name)
    path.write_bytes(data)
    if mode is not None:
        path.chmod(mode)
    return path


def check_output_modes(run, d):
    a = write(d, "a.qvs", MESSY)
    b = write(d, "b.qvs", TIDY)
    expect(run("a.qvs", "b.qvs") == (0, TIDY + TIDY, ""), "two files to the standard output, one after the other")
    expect(a.read_bytes() == MESSY, "formatting to the standard output leaves the file alone")
    expect(run("-", data=MESSY) == (0, TIDY, ""), "- is the standard input")
    expect(run("--", "-", data=MESSY) == (0, TIDY, ""), "- after -- is still the standard input")
    write(d, "-x.qvs", MESSY)
    expect(run("--", "-x.qvs") == (0, TIDY, ""), "-- ends the options")
    expect(run("a.qvs", "--tabs") == (0, b"Main\tSET   $1,2\t\tthe count\n\tTRAP  0,Halt,0\n", ""),
           "options after the file names")


def check_check(run, d):
    write(d, "a.qvs", MESSY)
    write(d, "b.qvs", TIDY)
    expect(run("--check", "b.qvs") == (0, b"", ""), "--check of a formatted file: status 0, nothing written")
    expect(run("--check", "a.qvs", "b.qvs", "a.qvs") ==
           (1, b"", "a.qvs: would be reformatted\na.qvs: would be reformatted\n"),
           "--check names each file that would change, status 1")
    expect(pathlib.Path(d, "a.qvs").read_bytes() == MESSY, "--check leaves the file alone")
    expect(run("--check", "-", data=MESSY) == (1, b"", "(standard input): would be reformatted\n"),
           "--check of the standard input")
    status, _, err = run("--check", "a.qvs", "missing.qvs")
    expect(status == 2 and "missing.qvs: cannot read" in err, "an unreadable file outweighs a change under --check")


def check_in_place(run, d):
    a = write(d, "a.qvs", MESSY, 0o640)
    b = write(d, "b.qvs", TIDY, 0o600)
    before = b.stat()
    expect(run("-i", "a.qvs", "b.qvs") == (0, b"", ""), "-i writes nothing to the standard output")
    expect(a.read_bytes() == TIDY, "-i rewrites the file")
    expect(a.stat().st_mode & 0o7777 == 0o640, f"-i keeps the mode, got {oct(a.stat().st_mode)}")
    after = b.stat()
    expect((after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns),
           "-i does not write a file that would not change")
    os.makedirs(pathlib.Path(d, "sub"))
    target = write(d, "sub/real.qvs", MESSY, 0o755)
    os.symlink("sub/real.qvs", pathlib.Path(d, "link.qvs"))
    expect(run("-i", "link.qvs")[0] == 0, "-i through a symbolic link")
    expect(os.path.islink(pathlib.Path(d, "link.qvs")) and target.read_bytes() == TIDY,
           "-i rewrites the file a link points to and keeps the link")
    expect(target.stat().st_mode & 0o7777 == 0o755, "-i keeps the mode of a link's target")
    expect(run("-i", "--check", "a.qvs")[0] == 2, "-i and --check exclude each other")
    # A write that fails (a file-size limit below the text, above what a
    # coverage build writes at exit) leaves the file as it was and no
    # temporary file behind.
    big = MESSY * 5000
    c = write(d, "c.qvs", big)
    status, out, err = run("-i", "c.qvs", fsize=64 * 1024)
    expect(status == 2 and err.startswith("qvfmt: c.qvs: cannot write: "), f"-i on a failing write: {status} {err!r}")
    expect(c.read_bytes() == big, "a failed -i leaves the file as it was")
    left = sorted(p.name for p in pathlib.Path(d).iterdir() if p.name.startswith(".qvfmt"))
    expect(left == [], f"temporary files left behind: {left}")
    expect(run("-i", "missing.qvs")[0] == 2, "-i of a missing file")


def check_errors(run, d):
    write(d, "a.qvs", MESSY)
    cases = [
        ((), "no file name"),
        (("--bogus", "a.qvs"), "unknown option `--bogus'"),
        (("-x", "a.qvs"), "unknown option `-x'"),
        (("-i", "-"), "-i cannot rewrite the standard input"),
        (("--opcode-column",), "`--opcode-column' needs a number"),
        (("--opcode-column", "a.qvs"), "`--opcode-column' needs a number, not `a.qvs'"),
        (("--comment-column", "1001", "a.qvs"), "`--comment-column' needs a number, not `1001'"),
        (("--operand-column", "-3", "a.qvs"), "`--operand-column' needs a number, not `-3'"),
        (("-b", "", "a.qvs"), "`-b' needs a number, not `'"),
        (("-b7x", "a.qvs"), "`-b7x' needs a number, not `7x'"),
        (("-b", "2000000000", "a.qvs"), "`-b' needs a number, not `2000000000'"),
        (("--opcode-column", "0", "a.qvs"), "the columns must rise: 0 < operation < operands < comment"),
        (("--opcode-column", "14", "a.qvs"), "the columns must rise: 0 < operation < operands < comment"),
        (("--comment-column", "14", "a.qvs"), "the columns must rise: 0 < operation < operands < comment"),
    ]
    for args, message in cases:
        got = run(*args)
        expect(got == (2, b"", f"qvfmt: {message}\n{USAGE}"), f"usage error for {args}: {got}")
    status, out, err = run("missing.qvs", "a.qvs")
    expect(status == 2 and out == TIDY and err == "qvfmt: missing.qvs: cannot read: No such file or directory\n",
           f"a missing file is reported and the others formatted: {status} {out!r} {err!r}")
    status, out, err = run(".")
    expect(status == 2 and err == "qvfmt: .: cannot read: Is a directory\n", f"a directory: {err!r}")
    if os.path.exists("/dev/full"):
        for args in (("a.qvs",), ("--help",), ("--version",)):
            with open("/dev/full", "w") as full:
                status, _, err = run(*args, stdout=full)
            expect(status == 2, f"{args} on a full disk: status {status}")
        write(d, "big.qvs", MESSY * 5000)  # more than a buffer: fails while it is written
        for name in ("a.qvs", "big.qvs"):
            with open("/dev/full", "w") as full:
                err = run(name, stdout=full)[2]
            expect(err == "qvfmt: cannot write the output: No space left on device\n",
                   f"full disk message for {name}: {err!r}")


def check_options(run, d):
    write(d, "a.qvs", MESSY)
    expect(run("--opcode-column", "4", "--operand-column", "10", "--comment-column", "20", "a.qvs")[1] ==
           b"Main SET  $1,2      the count\n    TRAP  0,Halt,0\n", "the three columns")
    write(d, "grow.qvs", b" SET $1,2 " + b"c" * 50 + b"\n")  # 60 characters, 82 aligned
    aligned = b"        SET   $1,2              " + b"c" * 50 + b"\n"
    closer = b"        SET   $1,2 " + b"c" * 50 + b"\n"
    expect(run("-b", "83", "grow.qvs")[1] == aligned, "-b 83 lets the line grow to 82")
    expect(run("-b83", "grow.qvs")[1] == aligned, "-bN is -b N")
    expect(run("-b", "82", "grow.qvs")[1] == closer, "-b 82 keeps it within 81")
    expect(run("grow.qvs")[1] == closer, "without -b the line stays within 71")
    long_line = b"Main      IS    5" + b" " * 62 + b"x\n"  # 80 characters
    write(d, "long.qvs", long_line)
    expect(run("-b", "80", "long.qvs")[1] == long_line, "-b 80 cuts the line, so it stays")
    expect(run("-b", "81", "long.qvs")[1] == b"Main    IS    5                 x\n", "-b 81 holds the line")
    expect(run("-b", "0", "long.qvs")[1] == long_line, "-b below 72 counts as 72")
    expect(run("long.qvs")[1] == long_line, "without -b a line longer than 71 stays: -b decides where it is cut")


def check_help_and_manual(run, qvfmt, man):
    status, out, err = run("--help")
    text = out.decode()
    expect(status == 0 and text.startswith(USAGE) and not err, "--help prints the usage line first")
    expect(run("--bogus", "--help")[0] == 2, "an error before --help counts")
    status, out, _ = run("--version")
    title = next((l for l in open(man, encoding="utf-8") if l.startswith(".TH ")), "")
    m = re.search(r'"qvasm (\S+)"', title)
    expect(status == 0 and m and out == f"qvfmt {m.group(1)}\n".encode(),
           f"--version prints the version of the manual's title: {out!r}")
    if not shutil.which("groff"):
        return
    shown = check_man.formatted(man)
    synopsis = re.search(r"^SYNOPSIS\n\s+(.*)$", shown, re.M)
    command_line, names = check_man.help_of(qvfmt)
    expect(synopsis and " ".join(synopsis.group(1).split()).lower() == ("qvfmt " + command_line).lower(),
           f"the synopsis is not the usage line: {synopsis.group(1) if synopsis else None}")
    documented = check_man.options_of(shown)
    expect(names and names == documented,
           f"--help and OPTIONS differ: only in --help {sorted(names - documented)}, "
           f"only in the page {sorted(documented - names)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qvfmt", required=True)
    ap.add_argument("--man", required=True)
    args = ap.parse_args()
    qvfmt = os.path.abspath(args.qvfmt)
    for check in (check_output_modes, check_check, check_in_place, check_errors, check_options):
        with tempfile.TemporaryDirectory() as d:
            check(Run(qvfmt, d), d)
    with tempfile.TemporaryDirectory() as d:
        check_help_and_manual(Run(qvfmt, d), qvfmt, args.man)
    for f in failures:
        print("FAIL " + f)
    print("qvfmt command line: " + ("ok" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
