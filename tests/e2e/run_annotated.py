#!/usr/bin/env python3
r"""Assemble annotated sources and check each line against its own comment.

Usage: run_annotated.py --qvasm PATH [-v] DIR_OR_FILE...

Every *.qvs file under the given directories (recursively, in sorted order) is
assembled with a listing, in a fresh temporary directory:

    qvasm [extra options] -l NAME.lst NAME.qvs

and each source line that carries an expectation is checked against what the
listing shows for it.

Annotations
-----------
In the source language the text after the operand field is a comment, so a
line can carry its own expectation there:

    ADD $1,$2,3          = 21010203
    LDA $1,far           = e3ff0100 8c01feff
    x  IS  5             =
    FOO 1                ! unknown operation code `FOO'
    FADD $1,$2,3         = 04010203 * Z field of `FADD' should be a register number
    BYTE 1,2             ! first error | * a warning after it

The expectation begins at the first '=', '!', '!!' or '*' that stands alone:
preceded by white space and followed by white space or the end of the line,
outside a string or character constant. It reads

    [= BYTES] [MESSAGE { | MESSAGE }]

  = BYTES      the bytes that the listing shows for the line, in hex; blanks
               are free; "xx" for a byte listed as not yet known. "=" alone:
               the line assembles no bytes. Without "=", bytes are not checked.
  ! TEXT       an error, as listed: "********** error: TEXT!"
  * TEXT       a warning: "************ warning: TEXT"
  !! TEXT      a fatal error: "******** fatal error: TEXT!"

Messages are separated by " | " and compared in order, exactly; a checked
line must show no other message. Lines without an expectation, and comment
lines (whose first character is neither white space nor a symbol character),
are not checked.

File options, on lines that begin with '%' (a comment in this language):
  % args: -x -b 200    extra options; only on the first line of the file
  % status: N          the expected exit status; by default the number of
                       '!' messages, or 254 when a '!!' is expected

How listing lines are matched to source lines: every listing line that
carries source text is a 19-character left part followed by the source line
as read. Walking the source lines in order, the first listing line (from the
current position on) whose text after column 19 equals the source line
belongs to it, and so do the following listing lines up to the next one
claimed by a later source line (or the symbol table). A line cut short by the
line buffer is matched by its kept text (at least 71 characters). From those
lines the byte lines (" ...hhh: " or nine blanks, then four 2-character
columns, blank columns skipped) give the bytes, and the message lines give
the messages.

Each checked line counts as one check, and so does each file's exit status.
Failures are reported as FILE:LINE with expected and actual values. The last
line of output is "N passed, N failed"; the exit status is 1 if any failed.
"""

import argparse
import concurrent.futures
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

TIMEOUT = 10  # seconds per run of qvasm
PROG_NAME = "qvasm"
LEFT = 19  # width of the left part of a listing line
MIN_KEPT = 71  # the shortest text a long source line can be cut to

WHITE = " \t\n\v\f\r"
MARKER = re.compile(r"(?<=\s)(!!|!|\*)(?=\s|$)")
BYTE_LINE = re.compile(rb"^(?: \.\.\.[0-9a-f]{3}: | {9})((?:xx|[0-9a-f]{2}|  ){4})(?:  |$)")
MESSAGE_PREFIXES = [
    (b"************ warning: ", "*", False),
    (b"********** error: ", "!", True),
    (b"******** fatal error: ", "!!", True),
]


class AnnotationError(Exception):
    pass


def is_symbol_char(c):
    return c.isascii() and (c.isalnum() or c in "_:") or ord(c) >= 127


def find_expectation(line):
    """Index of the marker that starts the expectation of a source line, or None."""
    if not line or not (line[0] in WHITE or is_symbol_char(line[0])):
        return None  # a comment line
    i, n = 0, len(line)
    while i < n:
        c = line[i]
        if c == "'" and i + 2 < n and line[i + 2] == "'":
            i += 3
            continue
        if c == '"':
            j = line.find('"', i + 1)
            if j >= 0:
                i = j + 1
                continue
        if c in "=!*" and i > 0 and line[i - 1] in WHITE:
            end = i + 2 if line.startswith("!!", i) else i + 1
            if end == n or line[end] in WHITE:
                return i
        i += 1
    return None


class Expectation:
    def __init__(self, lineno, text):
        self.lineno = lineno
        self.text = text
        self.bytes = None  # list of two-character tokens, or None: not checked
        self.messages = []  # list of (kind, text)
        self.parse()

    def parse(self):
        text = self.text
        if text.startswith("="):
            m = MARKER.search(text, 1)
            byte_text = text[1 : m.start() if m else len(text)]
            digits = "".join(byte_text.split()).lower()
            if len(digits) % 2 or not re.fullmatch(r"(?:[0-9a-f]{2}|xx)*", digits):
                raise AnnotationError(f"bad byte list '{byte_text.strip()}'")
            self.bytes = [digits[i : i + 2] for i in range(0, len(digits), 2)]
            text = text[m.start() :] if m else ""
        text = text.strip()
        if not text:
            return
        for part in re.split(r"\s\|\s", text):
            part = part.strip()
            m = re.match(r"(!!|!|\*)(?:\s+|$)", part)
            if not m:
                raise AnnotationError(f"message '{part}' does not begin with '!', '!!' or '*'")
            self.messages.append((m.group(1), part[m.end() :].strip()))


def read_annotations(path):
    """Source lines (bytes), expectations by line index (an Expectation, or the
    text of what is wrong with it), extra options, expected status or None."""
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    args, status, expectations = [], None, {}
    for k, raw in enumerate(lines):
        line = raw.decode("latin-1")
        if k == 0 and line.startswith("% args:"):
            args = shlex.split(line[len("% args:") :])
        m = re.match(r"%\s*status:\s*(\d+)\s*$", line)
        if m:
            status = int(m.group(1))
        i = find_expectation(line)
        if i is None:
            continue
        try:
            expectations[k] = Expectation(k + 1, line[i:].rstrip("\r"))
        except AnnotationError as e:
            expectations[k] = str(e)
    return lines, expectations, args, status


def parse_listing(listing, source_lines):
    """For each source line index: (bytes, messages) or None when not found."""
    lst = listing.split(b"\n")
    if lst and lst[-1] == b"":
        lst.pop()
    end = len(lst)
    for j in range(len(lst) - 1, 0, -1):
        if lst[j] == b"Symbol table:" and lst[j - 1] == b"":
            end = j - 1
            break
    starts = [None] * len(source_lines)
    pos = 0
    for k, src in enumerate(source_lines):
        for j in range(pos, end):
            if len(lst[j]) >= LEFT and lst[j][LEFT:] == src:
                starts[k] = j
                break
        else:
            if len(src) > MIN_KEPT:
                for j in range(pos, end):
                    text = lst[j][LEFT:]
                    if len(text) >= MIN_KEPT and src.startswith(text):
                        starts[k] = j
                        break
        if starts[k] is not None:
            pos = starts[k] + 1
    found = [(starts[k], k) for k in range(len(source_lines)) if starts[k] is not None]
    result = [None] * len(source_lines)
    for n, (j, k) in enumerate(found):
        stop = found[n + 1][0] if n + 1 < len(found) else end
        got_bytes, got_msgs = [], []
        for line in lst[j:stop]:
            m = BYTE_LINE.match(line)
            if m:
                cols = m.group(1).decode()
                got_bytes += [c for c in (cols[i : i + 2] for i in range(0, 8, 2)) if c != "  "]
                continue
            for prefix, kind, bang in MESSAGE_PREFIXES:
                if line.startswith(prefix):
                    text = line[len(prefix) :].decode("latin-1")
                    if bang and text.endswith("!"):
                        text = text[:-1]
                    got_msgs.append((kind, text))
                    break
        result[k] = (got_bytes, got_msgs)
    return result


def show_bytes(tokens):
    if not tokens:
        return "(no bytes)"
    return " ".join("".join(tokens[i : i + 4]) for i in range(0, len(tokens), 4))


def show_messages(msgs):
    if not msgs:
        return "(no messages)"
    return " | ".join(f"{kind} {text}" for kind, text in msgs)


def signal_name(n):
    try:
        return signal.Signals(n).name
    except ValueError:
        return f"signal {n}"


def check_file(path, qvasm):
    """Returns (passed, failed, report lines)."""
    rel = path
    lines, expectations, args, status = read_annotations(path)
    report = []
    failed = 0
    if status is None:
        msgs = [m for e in expectations.values() if isinstance(e, Expectation) for m in e.messages]
        status = 254 if any(k == "!!" for k, _ in msgs) else sum(k == "!" for k, _ in msgs)
    checks = len(expectations) + 1  # the lines, and the exit status

    base = os.path.basename(path)
    stem = base[:-4] if base.endswith(".qvs") else base
    with tempfile.TemporaryDirectory(prefix="qvasm-annot-") as tmp:
        shutil.copyfile(path, os.path.join(tmp, base))
        lst_name = stem + ".lst"
        try:
            r = subprocess.run(
                [PROG_NAME] + args + ["-l", lst_name, base], executable=qvasm, cwd=tmp,
                capture_output=True, stdin=subprocess.DEVNULL, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            report.append(f"{rel}: TIMEOUT: qvasm did not finish within {TIMEOUT} s")
            return 0, failed + checks, report
        err = r.stderr.decode("utf-8", "backslashreplace").rstrip("\n")
        if r.returncode < 0:
            report.append(f"{rel}: CRASH: qvasm was killed by {signal_name(-r.returncode)}" +
                          (f"\n{err}" if err else ""))
            return 0, failed + checks, report
        lst_path = os.path.join(tmp, lst_name)
        listing = b""
        if os.path.exists(lst_path):
            with open(lst_path, "rb") as f:
                listing = f.read()
        else:
            report.append(f"{rel}: no listing was written")

    per_line = parse_listing(listing, lines)
    passed = 0
    for k in sorted(expectations):
        e = expectations[k]
        where = f"{rel}:{k + 1}"
        if not isinstance(e, Expectation):
            report.append(f"{where}: bad annotation: {e}")
            failed += 1
            continue
        got = per_line[k]
        if got is None:
            report.append(f"{where}: source line not found in the listing")
            failed += 1
            continue
        got_bytes, got_msgs = got
        problems = []
        if e.bytes is not None and got_bytes != e.bytes:
            problems.append(f"  bytes:    expected {show_bytes(e.bytes)}\n"
                            f"            got      {show_bytes(got_bytes)}")
        if got_msgs != e.messages:
            problems.append(f"  messages: expected {show_messages(e.messages)}\n"
                            f"            got      {show_messages(got_msgs)}")
        if problems:
            text = lines[k].decode("utf-8", "backslashreplace")
            report.append(f"{where}: {text.strip()}\n" + "\n".join(problems))
            failed += 1
        else:
            passed += 1

    status_problems = []
    if r.returncode != status:
        status_problems.append(f"exit status: expected {status}, got {r.returncode}")
    if r.stdout:
        status_problems.append("standard output should be empty, got:\n" +
                               r.stdout.decode("utf-8", "backslashreplace"))
    if status_problems:
        report.append(f"{rel}: " + "\n  ".join(status_problems) +
                      (f"\n  stderr was:\n{err}" if err else ""))
        failed += 1
    else:
        passed += 1
    return passed, failed, report


def find_sources(roots):
    files = []
    for root in roots:
        if os.path.isfile(root):
            files.append(root)
        elif os.path.isdir(root):
            for d, _, names in os.walk(root):
                files.extend(os.path.join(d, n) for n in names if n.endswith(".qvs"))
        else:
            sys.exit(f"run_annotated.py: no such file or directory: {root}")
    return sorted(files)


def main():
    ap = argparse.ArgumentParser(description="Check annotated qvasm sources.")
    ap.add_argument("--qvasm", required=True, help="path of the qvasm binary")
    ap.add_argument("-j", type=int, default=os.cpu_count() or 1, help="parallel jobs")
    ap.add_argument("-v", action="store_true", help="also list the files that pass")
    ap.add_argument("paths", nargs="+", help="directories or .qvs files")
    opts = ap.parse_args()
    qvasm = os.path.abspath(opts.qvasm)
    if not os.access(qvasm, os.X_OK):
        sys.exit(f"run_annotated.py: not an executable: {qvasm}")

    files = find_sources(opts.paths)
    total_passed = total_failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.j)) as pool:
        for path, (p, f, report) in zip(files, pool.map(lambda x: check_file(x, qvasm), files)):
            total_passed += p
            total_failed += f
            for line in report:
                print(line, flush=True)
            if f:
                print()
            elif opts.v:
                print(f"ok   {path} ({p} checks)")
    print(f"{total_passed} passed, {total_failed} failed")
    return 1 if total_failed else 0


if __name__ == "__main__":
    sys.exit(main())
