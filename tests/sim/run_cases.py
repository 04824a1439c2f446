#!/usr/bin/env python3
r"""Run the hand-worked simulator cases: assemble each *.qvs, run it under
qvsim and compare the trace, the exit status and the output streams.

Usage: run_cases.py --qvasm PATH --qvsim PATH [-k SUBSTRING] [-v] DIR

Every *.qvs file under DIR (recursively, sorted) is one program. The source
is the table of cases: an instruction line carries, in its comment, what its
execution must change, and header lines give what the whole run must do. The
expectations are worked out by hand from the machine's rules; they are never
copied from the simulator's output.

Each file runs in a fresh temporary directory as NAME.qvs (its own base
name), assembled there with "qvasm -b 250 NAME.qvs" (so annotations may run
past the usual line length) and run as "qvsim [OPTIONS] NAME.qvo [ARGS]".
It runs twice: once with -t, whose trace is checked line by line, and once
without, whose exit status, standard output and standard error must be
exactly the expected ones. The traced run must give the same status and
standard output.

Header lines (anywhere, conventionally at the top; "%%" in column 1)
--------------------------------------------------------------------
    %% status N              expected exit status of qvsim (default 0)
    %% asm-status N          expected exit status of qvasm (default 0; with 0
                             qvasm must also write no warning)
    %% options ARGS          qvsim options before the object (shell-split)
    %% args ARGS             the program's arguments after the object
    %% stdin "TEXT"          standard input: written to stdin.txt and given
                             as --stdin stdin.txt (several lines concatenate)
    %% file NAME "TEXT"      a file created in the directory before the runs
    %% result NAME "TEXT"    the exact contents of NAME after the runs
    %% stdout "TEXT"         expected standard output (concatenated)
    %% stdout> RAW LINE      the same for one line: RAW LINE plus a newline
    %% stderr "TEXT"         expected standard error of the untraced run
    %% stderr> RAW LINE      one line of it (RAW LINE plus a newline)
"TEXT" is a Python string literal ("a\n", 'x\x00'). Without stdout/stderr
lines the stream must be empty.

Line annotations (in the comment of an instruction line)
--------------------------------------------------------
    %= CHANGES     every execution of the line shows exactly CHANGES
    %=N CHANGES    the N-th execution (1-based) shows exactly CHANGES
    %~ CHANGES     every execution shows at least CHANGES (others allowed)
    %~N CHANGES    the same for the N-th execution
    %#N            the line executes exactly N times (%#0: never)
A line may carry "%#N" followed by one "%=" or "%~". An annotation in
column 1 (a comment line for the assembler) belongs to the nearest
instruction line above it, so one instruction can have one line per
execution; "%+ CHANGES" in column 1 continues the annotation just above.
A "%=" or "%~" annotation also requires the line to run at least once (or
N times). An annotated line holds one instruction: the trace is matched by
source line.

CHANGES is a list of items separated by blanks, in any order (the runner
puts both sides into the trace's order), or the word "none":
    $K = V         general register K as the program sees it
    rNAME = V      a special register (rL and rG too)
    Mk[#A] = V     a store of k = 1, 2, 4 or 8 bytes at the aligned address A
    trip to #A     a trip to the handler at A
V is #HEX (any number of digits) or a decimal number, possibly negative;
both sides are compared as full values of the item's width (64 bits, or
the store's width), so "$1 = -1" is "$1 = #ffffffffffffffff".

The trace itself must be in the exact format: "#ADDRESS FILE:LINE TETRA",
two blanks, the disassembly, then each change after two blanks; 16
lower-case hex digits for
registers and addresses, decimal rL and rG, changes in the order general
registers, special registers (each by number), memory, trip; a line that
breaks the format fails the file wherever it is (reported once per file;
the changes of such lines are still read and checked).
"""

import argparse
import ast
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SPECIALS = ["rB", "rD", "rE", "rH", "rJ", "rM", "rR", "rBB", "rC", "rN", "rO",
            "rS", "rI", "rT", "rTT", "rK", "rQ", "rU", "rV", "rG", "rL", "rA",
            "rF", "rP", "rW", "rX", "rY", "rZ", "rWW", "rXX", "rYY", "rZZ"]
SPECIAL_NO = {name: i for i, name in enumerate(SPECIALS)}
MASK64 = (1 << 64) - 1

TRACE_RE = re.compile(r"^#([0-9a-f]{16}) (\S+) ([0-9a-f]{8})  (.*)$")
# Read leniently so that one format slip is reported once and the changes
# are still checked.
TRACE_LOOSE = re.compile(r"^#([0-9a-f]{16}) +(\S+) +([0-9a-f]{8}) +(.*)$")
# Loose shapes: anything that looks like a change must then be exact.
LOOSE_CHANGE = re.compile(r"^(\$\S*|r[A-Z]+|M\d*\[.*\]) = |^trip to ")
STRICT_CHANGE = [
    re.compile(r"^\$(\d{1,3}) = #([0-9a-f]{16})$"),
    re.compile(r"^(rL|rG) = (\d{1,3})$"),
    re.compile(r"^(r[A-Z]{1,2}) = #([0-9a-f]{16})$"),
    re.compile(r"^M([1248])\[#([0-9a-f]{16})\] = #([0-9a-f]+)$"),
    re.compile(r"^trip to #([0-9a-f]{16})$"),
]
ITEM_RE = re.compile(
    r"(\$\d+|r[A-Z]{1,2}|M[1248]\[#[0-9a-fA-F]+\])\s*=\s*(-?#[0-9a-fA-F]+|-?\d+)"
    r"|trip\s+to\s+(#[0-9a-fA-F]+|\d+)")


class CaseError(Exception):
    """A malformed case file: reported as a failure of the file."""


def number(text):
    neg = text.startswith("-")
    if neg:
        text = text[1:]
    v = int(text[1:], 16) if text.startswith("#") else int(text, 10)
    return -v if neg else v


def order_key(item):
    """Sort key giving the trace's order of changes."""
    kind, name = item[0], item[1]
    if kind == "reg":
        return (0, name, 0)
    if kind == "spec":
        return (1, SPECIAL_NO[name], 0)
    if kind == "mem":
        return (2, name[1], name[0])
    return (3, 0, 0)


def canon(item):
    """The text of an item exactly as the trace prints it."""
    kind, name, value = item
    if kind == "reg":
        return "$%d = #%016x" % (name, value)
    if kind == "spec":
        if name in ("rL", "rG"):
            return "%s = %d" % (name, value)
        return "%s = #%016x" % (name, value)
    if kind == "mem":
        width, addr = name
        return "M%d[#%016x] = #%0*x" % (width, addr, 2 * width, value)
    return "trip to #%016x" % value


def parse_expected(text, where):
    """CHANGES of an annotation -> list of items in trace order."""
    text = text.strip()
    if text == "none":
        return []
    items = []
    pos = 0
    for m in ITEM_RE.finditer(text):
        if text[pos:m.start()].strip():
            raise CaseError("%s: cannot read %r in the annotation"
                            % (where, text[pos:m.start()].strip()))
        pos = m.end()
        if m.group(3) is not None:
            items.append(("trip", 0, number(m.group(3)) & MASK64))
            continue
        name, value = m.group(1), number(m.group(2))
        if name.startswith("$"):
            k = int(name[1:])
            if k > 255:
                raise CaseError("%s: no register %s" % (where, name))
            items.append(("reg", k, value & MASK64))
        elif name.startswith("M"):
            width = int(name[1])
            addr = number(name[3:-1]) & MASK64
            if addr % width:
                raise CaseError("%s: %s is not aligned" % (where, name))
            items.append(("mem", (width, addr), value & ((1 << (8 * width)) - 1)))
        else:
            if name not in SPECIAL_NO or name in ("rC", "rU", "rI"):
                raise CaseError("%s: %s is never traced" % (where, name))
            items.append(("spec", name, value & MASK64))
    if text[pos:].strip() or not items:
        raise CaseError("%s: cannot read %r in the annotation"
                        % (where, text[pos:].strip() or text))
    keys = [order_key(i) for i in items]
    if len(set(keys)) != len(keys):
        raise CaseError("%s: an item appears twice" % where)
    return sorted(items, key=order_key)


def parse_trace_changes(tail):
    """The part after the tetra -> (list of items, format problem or None)."""
    parts = tail.split("  ")
    changes = []
    while len(parts) > 1 and LOOSE_CHANGE.match(parts[-1]):
        changes.insert(0, parts.pop())
    items = []
    for c in changes:
        for i, rx in enumerate(STRICT_CHANGE):
            m = rx.match(c)
            if m:
                break
        else:
            return None, "change %r is not in the trace format" % c
        if i == 0:
            k = int(m.group(1))
            if k > 255:
                return None, "no register in %r" % c
            items.append(("reg", k, int(m.group(2), 16)))
        elif i in (1, 2):
            name = m.group(1)
            if name not in SPECIAL_NO or (i == 2 and name in ("rL", "rG")):
                return None, "change %r is not in the trace format" % c
            if name in ("rC", "rU", "rI"):
                return None, "%s is never shown, got %r" % (name, c)
            items.append(("spec", name, int(m.group(2), 16 if i == 2 else 10)))
        elif i == 3:
            width, addr, val = int(m.group(1)), int(m.group(2), 16), m.group(3)
            if len(val) != 2 * width or addr % width:
                return None, "store %r is not in the trace format" % c
            items.append(("mem", (width, addr), int(val, 16)))
        else:
            items.append(("trip", 0, int(m.group(1), 16)))
    keys = [order_key(i) for i in items]
    if keys != sorted(keys) or len(set(keys)) != len(keys):
        return None, "changes out of order: %s" % "  ".join(changes)
    return items, None


class Annotation:
    def __init__(self, line, kind, nth, items):
        self.line, self.kind, self.nth, self.items = line, kind, nth, items


def parse_source(path, text):
    """-> (header dict, {line: [Annotation]}, {line: count})."""
    hdr = {"status": 0, "asm-status": 0, "options": [], "args": [],
           "stdin": None, "files": {}, "results": {}, "stdout": "",
           "stderr": ""}
    annots = {}
    counts = {}
    last_instr = None
    last_annot = None
    name = os.path.basename(path)

    def literal(s, where):
        try:
            v = ast.literal_eval(s.strip())
        except (ValueError, SyntaxError):
            raise CaseError("%s: not a string literal: %s" % (where, s.strip()))
        if not isinstance(v, str):
            raise CaseError("%s: not a string literal: %s" % (where, s.strip()))
        return v

    ann_re = re.compile(r"%([=~])(\d*)(?=\s)(.*)$")
    for lineno, line in enumerate(text.split("\n"), 1):
        where = "%s:%d" % (name, lineno)
        if line.startswith("%%"):
            body = line[2:].strip()
            key, _, rest = body.partition(" ")
            if key.endswith(">") and key[:-1] in ("stdout", "stderr"):
                hdr[key[:-1]] += rest + "\n"
            elif key in ("stdout", "stderr"):
                hdr[key] += literal(rest, where)
            elif key in ("status", "asm-status"):
                hdr[key] = int(rest)
            elif key in ("options", "args"):
                hdr[key] += shlex.split(rest)
            elif key == "stdin":
                hdr["stdin"] = (hdr["stdin"] or "") + literal(rest, where)
            elif key in ("file", "result"):
                fname, _, lit = rest.strip().partition(" ")
                table = hdr["files" if key == "file" else "results"]
                table[fname] = table.get(fname, "") + literal(lit, where)
            elif body:
                raise CaseError("%s: unknown header %r" % (where, key))
            continue
        if line.startswith("%+"):
            if last_annot is None:
                raise CaseError("%s: %%+ without an annotation above" % where)
            last_annot.items = parse_expected(
                " ".join(canon(i) for i in last_annot.items) + " " + line[2:],
                where)
            continue
        if line.startswith("%=") or line.startswith("%~"):
            if last_instr is None:
                raise CaseError("%s: annotation before any instruction" % where)
            target = last_instr
            text_part = line
        elif line[:1] in ("", " ", "\t") or re.match(r"[A-Za-z0-9_:]", line[:1]):
            target = lineno
            stripped = line.strip()
            if stripped and not stripped.startswith("%"):
                last_instr = lineno
            text_part = line
        else:
            continue
        m_count = re.search(r"%#(\d+)", text_part)
        if m_count:
            if target in counts:
                raise CaseError("%s: two counts for one line" % where)
            counts[target] = int(m_count.group(1))
        m = ann_re.search(text_part)
        if m:
            kind, nth, rest = m.group(1), m.group(2), m.group(3)
            a = Annotation(target, kind, int(nth) if nth else None,
                           parse_expected(rest, where))
            if a.nth == 0:
                raise CaseError("%s: executions count from 1" % where)
            annots.setdefault(target, []).append(a)
            last_annot = a
        elif not text_part.startswith("%"):
            last_annot = None
    return hdr, annots, counts


def read_trace(stderr, srcname):
    """-> ({line: [items per execution]}, [format problems])."""
    runs = {}
    problems = []
    format_reported = False
    for n, line in enumerate(stderr.split("\n"), 1):
        if not line.startswith("#"):
            continue
        m = TRACE_RE.match(line)
        if not m:
            m = TRACE_LOOSE.match(line)
            if not format_reported:
                problems.append("trace line %d not in the format: %r"
                                % (n, line))
                format_reported = True
            if not m:
                continue
        loc = m.group(2)
        items, bad = parse_trace_changes(m.group(4))
        if bad:
            problems.append("trace line %d: %s: %r" % (n, bad, line))
            continue
        if loc == "?":
            continue
        fname, _, lno = loc.rpartition(":")
        if not lno.isdigit():
            problems.append("trace line %d: bad location %r" % (n, loc))
            continue
        if fname == srcname:
            runs.setdefault(int(lno), []).append(items)
    return runs, problems


def show(items):
    return "  ".join(canon(i) for i in items) if items else "none"


def run_file(path, rel, args):
    """-> list of failure messages for one case file."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    srcname = os.path.basename(path)
    base = srcname[:-4]
    try:
        hdr, annots, counts = parse_source(path, text)
    except CaseError as e:
        return ["%s: malformed case: %s" % (rel, e)]
    fails = []
    tmp = tempfile.mkdtemp(prefix="qvsim_case_")
    try:
        shutil.copy(path, os.path.join(tmp, srcname))
        for fname, content in hdr["files"].items():
            with open(os.path.join(tmp, fname), "w", encoding="latin-1",
                      newline="") as f:
                f.write(content)
        asm = subprocess.run([args.qvasm, "-b", "250", srcname], cwd=tmp,
                             capture_output=True, timeout=60)
        if asm.returncode != hdr["asm-status"] or (
                hdr["asm-status"] == 0 and asm.stderr):
            return ["%s: qvasm exit status %d, expected %d\n%s"
                    % (rel, asm.returncode, hdr["asm-status"],
                       asm.stderr.decode("latin-1"))]
        opts = list(hdr["options"])
        if hdr["stdin"] is not None:
            with open(os.path.join(tmp, "stdin.txt"), "w", encoding="latin-1",
                      newline="") as f:
                f.write(hdr["stdin"])
            opts += ["--stdin", "stdin.txt"]
        cmd = [args.qvsim] + opts + [base + ".qvo"] + hdr["args"]
        try:
            plain = subprocess.run(cmd, cwd=tmp, capture_output=True,
                                   stdin=subprocess.DEVNULL, timeout=120)
            traced = subprocess.run([args.qvsim, "-t"] + cmd[1:], cwd=tmp,
                                    capture_output=True,
                                    stdin=subprocess.DEVNULL, timeout=300)
        except subprocess.TimeoutExpired as e:
            return ["%s: qvsim did not finish: %s" % (rel, " ".join(e.cmd))]
        out = plain.stdout.decode("latin-1")
        err = plain.stderr.decode("latin-1")
        if plain.returncode != hdr["status"]:
            fails.append("%s: exit status %d, expected %d"
                         % (rel, plain.returncode, hdr["status"]))
        if out != hdr["stdout"]:
            fails.append("%s: standard output\n  expected: %r\n       got: %r"
                         % (rel, hdr["stdout"], out))
        if err != hdr["stderr"]:
            fails.append("%s: standard error\n  expected: %r\n       got: %r"
                         % (rel, hdr["stderr"], err))
        if traced.returncode != plain.returncode:
            fails.append("%s: with -t the exit status is %d, without %d"
                         % (rel, traced.returncode, plain.returncode))
        if traced.stdout != plain.stdout:
            fails.append("%s: with -t the standard output differs" % rel)
        for fname, content in hdr["results"].items():
            try:
                with open(os.path.join(tmp, fname), encoding="latin-1",
                          newline="") as f:
                    got = f.read()
            except OSError:
                got = None
            if got != content:
                fails.append("%s: file %s\n  expected: %r\n       got: %r"
                             % (rel, fname, content, got))
        runs, problems = read_trace(traced.stderr.decode("latin-1"), srcname)
        for p in problems[:5]:
            fails.append("%s: %s" % (rel, p))
        for lno in sorted(set(annots) | set(counts)):
            execs = runs.get(lno, [])
            if lno in counts and len(execs) != counts[lno]:
                fails.append("%s:%d: ran %d times, expected %d"
                             % (rel, lno, len(execs), counts[lno]))
            for a in annots.get(lno, []):
                picks = (list(enumerate(execs, 1)) if a.nth is None
                         else [(a.nth, execs[a.nth - 1])]
                         if a.nth <= len(execs) else [])
                if not picks:
                    fails.append("%s:%d: ran %d times, the annotation needs "
                                 "execution %d" % (rel, lno, len(execs),
                                                   a.nth or 1))
                    continue
                for n, got in picks:
                    if a.kind == "=":
                        ok = got == a.items
                    else:
                        ok = all(i in got for i in a.items)
                    if not ok:
                        fails.append(
                            "%s:%d: execution %d\n  expected%s: %s\n"
                            "       got: %s" % (rel, lno, n,
                                                " at least" if a.kind == "~"
                                                else "", show(a.items),
                                                show(got)))
                        break  # one report per annotation is enough
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return fails


def main():
    ap = argparse.ArgumentParser(description="Run the simulator cases.")
    ap.add_argument("--qvasm", required=True)
    ap.add_argument("--qvsim", required=True)
    ap.add_argument("-k", dest="substring", default=None,
                    help="run only the files whose path contains SUBSTRING")
    ap.add_argument("-v", action="store_true", help="name every file run")
    ap.add_argument("dir")
    args = ap.parse_args()
    args.qvasm = os.path.abspath(args.qvasm)
    args.qvsim = os.path.abspath(args.qvsim)
    files = []
    for root, _, names in os.walk(args.dir):
        for n in names:
            if n.endswith(".qvs"):
                files.append(os.path.join(root, n))
    files.sort()
    total = bad = 0
    for path in files:
        rel = os.path.relpath(path, args.dir)
        if args.substring and args.substring not in rel:
            continue
        total += 1
        fails = run_file(path, rel, args)
        if fails:
            bad += 1
            for f in fails:
                print("FAIL " + f)
        elif args.v:
            print("ok   " + rel)
    print("%d of %d case files passed" % (total - bad, total))
    return 1 if bad or not total else 0


if __name__ == "__main__":
    sys.exit(main())
