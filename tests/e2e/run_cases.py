#!/usr/bin/env python3
r"""Run qvasm on the cases of *.cases files and compare every output.

Usage: run_cases.py --qvasm PATH [--qvdump PATH] [--memcheck] [-k SUBSTRING] [-j JOBS] [-v]
                    DIR_OR_FILE...

With --memcheck every run of qvasm happens under valgrind's memcheck, and a
case also fails when valgrind reports an error or a leak; a case whose
header has the line "memcheck: no" (with the reason in a comment) is then
left out.

Every *.cases file under the given directories (recursively, in sorted order)
holds one or more cases. Each case runs in a fresh temporary directory.

Case file format
----------------
Lines before the first case are free text. A case starts with

    === name of the case

followed by optional header lines and then sections:

    args: -l %lst -t %tex %src      command line; default "%src"
    fsize: 4                        run qvasm under a file-size limit of that
                                    many KiB (as the shell's ulimit -f does)
    # a header line starting with '#' is a comment
    --- src                         source text, written to t.qvs
    --- sh                          bash snippet run in the temp dir after t.qvs
                                    is written and before qvasm runs
    --- status                      expected exit status (default 0)
    --- stderr                      exact standard error (default: empty);
                                    %prog stands for argv[0], which is "qvasm"
    --- obj                         the whole object file as hex tetras
    --- body                        only the tetras between the preamble and
                                    the postamble record
    --- lst                         exact listing file (t.lst)
    --- tex                         exact TeX file (t.tex)
    --- absent                      file names that must not exist afterwards
    --- exists                      file names that must exist afterwards
    --- qvdump ARGS                 exact standard output of "qvdump ARGS t.qvo"
                                    run after qvasm (needs --qvdump); it must
                                    exit with 0 and write no message

A section runs to the next line starting with "--- " or "=== ", or to the end
of the file. Trailing lines of a section that are empty or hold only blanks
are dropped (they separate cases); to expect such lines, write them with
`escaped` ("...\n\n") or `eval`.

Placeholders in args: %src = t.qvs, %obj = t.qvo, %lst = t.lst, %tex = t.tex.
After substitution the line is split like a shell does (shlex); '' is an
empty argument. qvasm always runs with argv[0] = "qvasm". Standard output must
always be empty.

Text sections (src, stderr, lst, tex) are their lines joined by "\n" plus a
final "\n" (a section without lines is empty). Modifiers after the name:
    noeol       no final newline
    escaped     decode Python backslash escapes (\t, \r, \x00, \xff, \\ ...)
    eval        the section is one Python expression (str or bytes), evaluated
                with only str/bytes helpers available, e.g. " BYTE 1\n" * 300
    absent      (obj, lst, tex) the file must not exist
    file=NAME   (obj, body, lst, tex) compare NAME instead of the default file

Hex sections (obj, body): 8 hex digits per tetra, any case; blanks and line
breaks may go anywhere, and '#' starts a comment to the end of the line. A '*'
in place of a digit matches any digit, so ******** matches any tetra. In obj
the time stamp after a leading 98090101 is never compared. In the status,
absent and exists sections, too, '#' starts a comment.

On failure the case file, line, name and a diff are printed. The last line of
output is "N passed, N failed"; the exit status is 1 if any case failed.
"""

import argparse
import atexit
import codecs
import concurrent.futures
import difflib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

TIMEOUT = 10  # seconds per run of qvasm or of a sh section
PLACEHOLDERS = {"%src": "t.qvs", "%obj": "t.qvo", "%lst": "t.lst", "%tex": "t.tex"}
DEFAULT_FILES = {"obj": "t.qvo", "body": "t.qvo", "lst": "t.lst", "tex": "t.tex"}
TEXT_SECTIONS = {"src", "stderr", "lst", "tex"}
HEX_SECTIONS = {"obj", "body"}
LIST_SECTIONS = {"absent", "exists"}
ALL_SECTIONS = TEXT_SECTIONS | HEX_SECTIONS | LIST_SECTIONS | {"status", "sh", "qvdump"}
PROG_NAME = "qvasm"

EVAL_GLOBALS = {
    "__builtins__": {},
    "bytes": bytes,
    "bytearray": bytearray,
    "chr": chr,
    "ord": ord,
    "str": str,
    "range": range,
    "len": len,
    "hex": hex,
    "format": format,
}


class CaseError(Exception):
    """A malformed case file."""


class Section:
    def __init__(self, name, mods, lines, lineno):
        self.name = name
        self.mods = mods
        self.lines = lines
        self.lineno = lineno


class Case:
    def __init__(self, path, name, lineno):
        self.path = path
        self.name = name
        self.lineno = lineno
        self.args = "%src"
        self.fsize = None  # KiB, or no limit
        self.memcheck = True
        self.sections = {}
        self.error = None  # set when the case itself is malformed


# ---------------------------------------------------------------- parsing


def parse_mods(words, name, path, lineno):
    mods = {}
    for w in words:
        if w.startswith("file="):
            if name not in DEFAULT_FILES:
                raise CaseError(f"{path}:{lineno}: 'file=' not allowed for section {name}")
            mods["file"] = w[5:]
        elif w in ("noeol", "escaped", "eval"):
            if name not in TEXT_SECTIONS:
                raise CaseError(f"{path}:{lineno}: '{w}' not allowed for section {name}")
            mods[w] = True
        elif w == "absent":
            if name not in ("obj", "lst", "tex"):
                raise CaseError(f"{path}:{lineno}: 'absent' not allowed for section {name}")
            mods[w] = True
        else:
            raise CaseError(f"{path}:{lineno}: unknown modifier '{w}'")
    if mods.get("eval") and (mods.get("escaped") or mods.get("noeol")):
        raise CaseError(f"{path}:{lineno}: 'eval' does not combine with 'escaped' or 'noeol'")
    return mods


def parse_case_file(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    cases = []
    case = None
    section = None
    for i, line in enumerate(lines, 1):
        if line.startswith("=== "):
            case = Case(path, line[4:].strip(), i)
            cases.append(case)
            section = None
            continue
        if case is None:
            continue  # free text before the first case
        if case.error:
            continue
        try:
            if line.startswith("--- "):
                words = line[4:].split()
                if not words or words[0] not in ALL_SECTIONS:
                    raise CaseError(f"{path}:{i}: unknown section '{line[4:].strip()}'")
                name = words[0]
                if name in case.sections:
                    raise CaseError(f"{path}:{i}: section '{name}' given twice")
                # The words after "qvdump" are its options, not modifiers.
                mods = {"args": words[1:]} if name == "qvdump" else parse_mods(words[1:], name, path, i)
                section = Section(name, mods, [], i)
                case.sections[name] = section
            elif section is not None:
                section.lines.append(line)
            elif line.startswith("args:"):
                case.args = line[5:].strip()
            elif line.startswith("memcheck:"):
                case.memcheck = line[9:].split("#")[0].strip() != "no"
            elif line.startswith("fsize:"):
                if not re.fullmatch(r"\d+", line[6:].strip()):
                    raise CaseError(f"{path}:{i}: fsize must be a number of KiB")
                case.fsize = line[6:].strip()
            elif line.strip() == "" or line.startswith("#"):
                pass
            else:
                raise CaseError(f"{path}:{i}: expected 'args:' or a '--- ' section, got: {line}")
        except CaseError as e:
            case.error = str(e)
    for c in cases:
        if c.error is None:
            try:
                finish_case(c)
            except CaseError as e:
                c.error = str(e)
    return cases


def finish_case(case):
    for s in case.sections.values():
        while s.lines and s.lines[-1].strip() == "":
            s.lines.pop()
        where = f"{case.path}:{s.lineno}"
        if s.name in TEXT_SECTIONS or s.name == "qvdump":
            s.data = None if s.mods.get("absent") else text_section_bytes(s, where)
        elif s.name in HEX_SECTIONS:
            s.data = None if s.mods.get("absent") else parse_hex(s.lines, where)
        elif s.name == "status":
            body = " ".join(strip_comments(s.lines)).strip()
            if not re.fullmatch(r"\d+", body) or int(body) > 255:
                raise CaseError(f"{where}: status must be a number 0 to 255, got '{body}'")
            s.data = int(body)
        elif s.name in LIST_SECTIONS:
            s.data = " ".join(strip_comments(s.lines)).split()
        elif s.name == "sh":
            s.data = "\n".join(s.lines) + "\n"


def strip_comments(lines):
    return [line.split("#", 1)[0] for line in lines]


def text_section_bytes(s, where):
    if s.mods.get("eval"):
        expr = "\n".join(s.lines)
        try:
            value = eval(expr, dict(EVAL_GLOBALS))  # noqa: S307 - trusted test input
        except Exception as e:  # noqa: BLE001
            raise CaseError(f"{where}: eval failed: {e!r}") from None
        if isinstance(value, str):
            return value.encode("utf-8")
        if isinstance(value, (bytes, bytearray)):
            return bytes(value)
        raise CaseError(f"{where}: eval gave {type(value).__name__}, not str or bytes")
    if not s.lines:
        return b""
    text = "\n".join(s.lines)
    if not s.mods.get("noeol"):
        text += "\n"
    data = text.encode("utf-8")
    if s.mods.get("escaped"):
        try:
            data = codecs.escape_decode(data)[0]
        except ValueError as e:
            raise CaseError(f"{where}: bad escape: {e}") from None
    return data


def parse_hex(lines, where):
    digits = "".join("".join(line.split()) for line in strip_comments(lines))
    if len(digits) % 8:
        raise CaseError(f"{where}: {len(digits)} digits, not a whole number of tetras")
    if not re.fullmatch(r"[0-9a-fA-F*]*", digits):
        raise CaseError(f"{where}: hex section holds characters other than hex digits and '*'")
    digits = digits.lower()
    return [digits[i : i + 8] for i in range(0, len(digits), 8)]


# ---------------------------------------------------------------- comparing


def show_line(b):
    """One line of a file, made readable: escapes for control characters and
    for blanks at the end of the line, which a diff would otherwise hide."""
    s = b.decode("utf-8", errors="backslashreplace")
    out = []
    for ch in s:
        if ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif ord(ch) < 32 or ord(ch) == 127:
            out.append(f"\\x{ord(ch):02x}")
        else:
            out.append(ch)
    s = "".join(out)
    stripped = s.rstrip(" ")
    return stripped + "\\x20" * (len(s) - len(stripped))


def text_lines(data):
    parts = data.split(b"\n")
    last = parts.pop()
    lines = [show_line(p) for p in parts]
    if last:
        lines.append(show_line(last))
        lines.append("\\ No newline at end of file")
    return lines


def diff(expected, actual, label):
    out = difflib.unified_diff(expected, actual, f"expected {label}", f"actual {label}", lineterm="")
    return "\n".join("    " + line for line in out)


def tetra_matches(pattern, tetra):
    return len(tetra) == 8 and all(p == "*" or p == t for p, t in zip(pattern, tetra))


def compare_tetras(expected, actual, label):
    """None if they match, else a report with a diff of one tetra per line."""
    ok = len(expected) == len(actual) and all(map(tetra_matches, expected, actual))
    if ok:
        return None
    # Show a wildcard as the actual tetra where it matches, so the diff shows
    # only real differences.
    shown = [
        actual[i] if i < len(actual) and tetra_matches(e, actual[i]) else e
        for i, e in enumerate(expected)
    ]
    return f"  {label} differs:\n" + diff(shown, actual, label)


def file_tetras(data):
    tetras = [data[i : i + 4].hex() for i in range(0, len(data), 4)]
    return tetras


RECORD_OPERANDS = {0: 1, 5: 1, 9: 1}  # tetras after a record of that kind
RECORD_OPERANDS_Z = {1, 3, 6}  # kinds followed by Z tetras


def body_tetras(tetras):
    """The tetras after the preamble and before the postamble record. Records
    are walked with their operand tetras, so that a quoted data tetra or a
    location operand is never taken for the postamble."""
    body = []
    i = 2
    while i < len(tetras):
        t = tetras[i]
        if len(t) == 8 and t.startswith("98"):
            kind = int(t[2:4], 16)
            if kind == 10:
                break
            n = int(t[6:8], 16) if kind in RECORD_OPERANDS_Z else RECORD_OPERANDS.get(kind, 0)
            body.extend(tetras[i : i + 1 + n])
            i += 1 + n
        else:
            body.append(t)
            i += 1
    return body


def indent(text):
    return "".join("\n    " + line for line in text.split("\n")) if text else ""


def signal_name(n):
    try:
        return signal.Signals(n).name
    except ValueError:
        return f"signal {n}"


MEMCHECK = None  # with --memcheck: a directory in which "qvasm" is the binary


def read_and_remove(path):
    if not path:
        return ""
    try:
        with open(path, encoding="utf-8", errors="backslashreplace") as f:
            return f.read().rstrip("\n")
    finally:
        os.unlink(path)


def run_case(case, qvasm, qvdump=None):
    """Returns (passed, report)."""
    if case.error:
        return False, "  malformed case: " + case.error
    with tempfile.TemporaryDirectory(prefix="qvasm-case-") as tmp:
        secs = case.sections
        if "src" in secs:
            with open(os.path.join(tmp, "t.qvs"), "wb") as f:
                f.write(secs["src"].data)
        if "sh" in secs:
            try:
                r = subprocess.run(
                    ["bash", "-c", secs["sh"].data], cwd=tmp, capture_output=True,
                    stdin=subprocess.DEVNULL, timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                return False, f"  sh section timed out after {TIMEOUT} s"
            if r.returncode != 0:
                msg = (r.stdout + r.stderr).decode("utf-8", "backslashreplace").rstrip("\n")
                return False, f"  sh section failed with status {r.returncode}" + indent(msg)
        args = case.args
        for k, v in PLACEHOLDERS.items():
            args = args.replace(k, v)
        try:
            argv = shlex.split(args)
        except ValueError as e:
            return False, f"  bad args line: {e}"
        cmd, exe = [PROG_NAME] + argv, qvasm
        vglog = None
        if MEMCHECK:
            # valgrind passes the name it finds on PATH on as argv[0].
            vglog = tempfile.NamedTemporaryFile(prefix="qvasm-vg-", delete=False).name
            cmd = ["bash", "-c", 'PATH="$1:$PATH" exec valgrind "${@:2}"', "bash", MEMCHECK,
                   "-q", "--error-exitcode=97", "--leak-check=full",
                   "--errors-for-leak-kinds=definite", "--log-file=" + vglog,
                   PROG_NAME] + argv
            exe = None
        if case.fsize is not None:
            # The signal a write past the limit raises is back at its default.
            cmd = ["bash", "-c", 'ulimit -f "$1" && exec -a "$2" "$3" "${@:4}"', "bash",
                   case.fsize, PROG_NAME, qvasm] + argv
            exe = None
        try:
            r = subprocess.run(
                cmd, executable=exe, cwd=tmp, capture_output=True,
                stdin=subprocess.DEVNULL, timeout=TIMEOUT * (6 if MEMCHECK else 1))
        except subprocess.TimeoutExpired as e:
            err = (e.stderr or b"").decode("utf-8", "backslashreplace").rstrip("\n")
            return False, f"  TIMEOUT: qvasm did not finish within {TIMEOUT} s" + indent(err)
        except OSError as e:
            return False, f"  cannot run {qvasm}: {e}"
        finally:
            memcheck_report = read_and_remove(vglog)
        if memcheck_report:
            return False, "  valgrind memcheck:" + indent(memcheck_report)
        ok, report = compare_run(case, tmp, r)
        if "qvdump" in case.sections:
            problem = compare_qvdump(case.sections["qvdump"], tmp, qvdump)
            if problem:
                return False, (report + "\n" if report else "") + problem
        return ok, report


def compare_qvdump(s, tmp, qvdump):
    """None if qvdump prints what the section says, else a report."""
    if not qvdump:
        return "  a qvdump section needs --qvdump"
    try:
        r = subprocess.run([qvdump, *s.mods["args"], "t.qvo"], cwd=tmp, capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return f"  TIMEOUT: qvdump did not finish within {TIMEOUT} s"
    problems = []
    if r.returncode != 0 or r.stderr:
        err = r.stderr.decode("utf-8", "backslashreplace").rstrip("\n")
        problems.append(f"  qvdump exit status {r.returncode}" + indent(err))
    if r.stdout != s.data:
        problems.append("  qvdump output differs:\n" + diff(text_lines(s.data), text_lines(r.stdout), "qvdump"))
    return "\n".join(problems) or None


def compare_run(case, tmp, r):
    secs = case.sections
    problems = []
    if r.returncode < 0:
        err = r.stderr.decode("utf-8", "backslashreplace").rstrip("\n")
        return False, f"  CRASH: qvasm was killed by {signal_name(-r.returncode)}" + indent(err)
    want_status = secs["status"].data if "status" in secs else 0
    if r.returncode != want_status:
        problems.append(f"  exit status: expected {want_status}, got {r.returncode}")
    if r.stdout:
        problems.append("  standard output should be empty:\n" + diff([], text_lines(r.stdout), "stdout"))
    want_err = secs["stderr"].data if "stderr" in secs else b""
    want_err = want_err.replace(b"%prog", PROG_NAME.encode())
    if r.stderr != want_err:
        problems.append("  stderr differs:\n" + diff(text_lines(want_err), text_lines(r.stderr), "stderr"))

    for name in ("obj", "body", "lst", "tex"):
        if name not in secs:
            continue
        s = secs[name]
        fname = s.mods.get("file", DEFAULT_FILES[name])
        path = os.path.join(tmp, fname)
        if s.mods.get("absent"):
            if os.path.lexists(path):
                problems.append(f"  {fname} should not exist, but it does")
            continue
        if not os.path.isfile(path):
            problems.append(f"  {fname} was not written, but {name} is expected")
            continue
        with open(path, "rb") as f:
            data = f.read()
        if name in HEX_SECTIONS:
            if len(data) % 4:
                problems.append(f"  {fname}: length {len(data)} is not a multiple of 4")
            tetras = file_tetras(data)
            if name == "obj":
                expected = list(s.data)
                if tetras[:1] == ["98090101"] and len(tetras) > 1 and len(expected) > 1:
                    expected[1] = "********"
                rep = compare_tetras(expected, tetras, fname)
            else:
                if tetras[:1] != ["98090101"]:
                    problems.append(f"  {fname} does not begin with the preamble 98090101")
                rep = compare_tetras(s.data, body_tetras(tetras), f"{fname} body")
            if rep:
                problems.append(rep)
        elif data != s.data:
            problems.append(f"  {fname} differs:\n" + diff(text_lines(s.data), text_lines(data), fname))

    for fname in secs["absent"].data if "absent" in secs else []:
        if os.path.lexists(os.path.join(tmp, fname)):
            problems.append(f"  {fname} should not exist, but it does")
    for fname in secs["exists"].data if "exists" in secs else []:
        if not os.path.lexists(os.path.join(tmp, fname)):
            problems.append(f"  {fname} should exist, but it does not")
    if problems:
        return False, "\n".join(problems)
    return True, ""


# ---------------------------------------------------------------- main


def find_case_files(roots):
    files = []
    for root in roots:
        if os.path.isfile(root):
            files.append(root)
        elif os.path.isdir(root):
            for d, _, names in os.walk(root):
                files.extend(os.path.join(d, n) for n in names if n.endswith(".cases"))
        else:
            sys.exit(f"run_cases.py: no such file or directory: {root}")
    return sorted(files)


def main():
    ap = argparse.ArgumentParser(description="Run qvasm on *.cases files.")
    ap.add_argument("--qvasm", required=True, help="path of the qvasm binary")
    ap.add_argument("--qvdump", help="path of the qvdump binary, for qvdump sections")
    ap.add_argument("--memcheck", action="store_true", help="run qvasm under valgrind's memcheck")
    ap.add_argument("-k", metavar="SUBSTRING", help="run only cases whose name contains SUBSTRING")
    ap.add_argument("-j", type=int, default=os.cpu_count() or 1, help="parallel jobs")
    ap.add_argument("-v", action="store_true", help="also list the cases that pass")
    ap.add_argument("paths", nargs="+", help="directories or .cases files")
    opts = ap.parse_args()
    qvasm = os.path.abspath(opts.qvasm)
    qvdump = os.path.abspath(opts.qvdump) if opts.qvdump else None
    if not os.access(qvasm, os.X_OK):
        sys.exit(f"run_cases.py: not an executable: {qvasm}")
    global MEMCHECK
    if opts.memcheck:
        MEMCHECK = tempfile.mkdtemp(prefix="qvasm-memcheck-")
        os.symlink(qvasm, os.path.join(MEMCHECK, PROG_NAME))
        atexit.register(shutil.rmtree, MEMCHECK, ignore_errors=True)

    cases = []
    for path in find_case_files(opts.paths):
        try:
            file_cases = parse_case_file(path)
        except (OSError, UnicodeDecodeError) as e:
            bad = Case(path, "(unreadable case file)", 0)
            bad.error = str(e)
            file_cases = [bad]
        cases.extend(c for c in file_cases if (not opts.k or opts.k in c.name)
                     and not (MEMCHECK and (not c.memcheck or c.fsize is not None)))

    passed = failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.j)) as pool:
        for case, (ok, report) in zip(cases, pool.map(lambda c: run_case(c, qvasm, qvdump), cases)):
            where = f"{case.path}:{case.lineno}: {case.name}"
            if ok:
                passed += 1
                if opts.v:
                    print(f"ok   {where}")
            else:
                failed += 1
                print(f"FAIL {where}\n{report}\n", flush=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
