#!/usr/bin/env python3
"""Assembles every example of the documentation and checks what it shows.

In a Markdown file, a fenced block whose info string is `qvs` is an example
program. An HTML comment on the line before the fence, which neither a
renderer nor the fence shows, may set the file name and the options:
`<!-- example: file=count.qvs args=-x,-b,100 -->` (default prog.qvs, no
options). Words after `qvs` in the info string do the same, but they show;
the guide must not have them.
The `lst` and `stderr` blocks that follow it, up to the next `qvs` block, are
what qvasm must print for it:

- `lst`: the listing, line by line, trailing blanks not compared. A block
  without a "Symbol table:" line is compared with the listing up to its
  symbol table.
- `stderr`: the standard error stream, exactly; the exit status must be the
  one it implies (the error count of its summary, 254 after a fatal error).
  Without this block the example must assemble silently with status 0.

Two lists of the language guide are checked too: every message of "When you
see this message" (the first code span of each item) must be shown by a case
of the end-to-end suite, and every name of "Operation names" must be an
operation that qvasm knows. The guide must read in a terminal: no line
outside code longer than 100 characters, no fence with words after `qvs`.

Usage: check_docs.py --qvasm PATH --cases FILE.cases [--guide FILE] FILE.md...
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile


def fenced_blocks(path):
    """Yields (line number, info words, text) for each fenced block; the
    words of an example comment on the line before the fence follow the
    info string's."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```(.*)$", lines[i])
        if not m:
            i += 1
            continue
        start, info, body = i + 1, m.group(1).split(), []
        note = re.match(r"^<!-- example: (.*) -->$", lines[i - 1]) if i else None
        if note:
            info += note.group(1).split()
        i += 1
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise SystemExit(f"{path}:{start}: unterminated code block")
        yield start, info, "\n".join(body) + "\n"
        i += 1


def examples(path):
    """Groups the blocks into examples: a qvs block and its expectations."""
    found = []
    for line, info, text in fenced_blocks(path):
        kind = info[0] if info else ""
        if kind == "qvs":
            options = dict(w.split("=", 1) for w in info[1:] if "=" in w)
            found.append({"where": f"{path}:{line}", "source": text,
                          "file": options.get("file", "prog.qvs"),
                          "args": [a for a in options.get("args", "").split(",") if a],
                          "lst": None, "stderr": None})
        elif kind in ("lst", "stderr"):
            if not found:
                raise SystemExit(f"{path}:{line}: a {kind} block before any qvs block")
            if found[-1][kind] is not None:
                raise SystemExit(f"{path}:{line}: a second {kind} block for one example")
            found[-1][kind] = text
    return found


def expected_status(stderr):
    if re.search(r"^\"[^\"]*\", line \d+ fatal error: ", stderr, re.M):
        return 254
    if "(One error was found.)\n" in stderr:
        return 1
    m = re.search(r"^\((\d+) errors were found\.\)$", stderr, re.M)
    return int(m.group(1)) if m else 0


def stripped(text):
    return [line.rstrip() for line in text.rstrip("\n").split("\n")]


def diff(expected, actual):
    import difflib
    return "\n".join(difflib.unified_diff(expected, actual, "shown", "qvasm", lineterm=""))


def check_example(qvasm, ex):
    """Returns a list of failure texts (empty when the example holds)."""
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, ex["file"])
        lst = os.path.join(work, os.path.splitext(ex["file"])[0] + ".lst")
        with open(src, "w", encoding="utf-8") as f:
            f.write(ex["source"])
        run = subprocess.run([qvasm, "-l", lst] + ex["args"] + [ex["file"]],
                             cwd=work, capture_output=True, timeout=30)
        stderr = run.stderr.decode("utf-8", "replace")
        listing = open(lst, encoding="utf-8", errors="replace").read() \
            if os.path.exists(lst) else ""
    failures = []
    want_stderr = ex["stderr"] or ""
    if stderr != want_stderr:
        failures.append("standard error differs:\n" +
                        diff(want_stderr.splitlines(), stderr.splitlines()))
    if run.returncode != expected_status(want_stderr):
        failures.append(f"exit status {run.returncode}, expected {expected_status(want_stderr)}")
    if ex["lst"] is not None:
        actual = listing
        if "Symbol table:" not in ex["lst"]:
            actual = actual.split("\nSymbol table:\n")[0]
        if stripped(ex["lst"]) != stripped(actual):
            failures.append("listing differs:\n" + diff(stripped(ex["lst"]), stripped(actual)))
    return failures


def section(path, title):
    """The text of the Markdown section with this heading, up to the next."""
    text = open(path, encoding="utf-8").read()
    m = re.search(r"^## " + re.escape(title) + r"\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not m:
        raise SystemExit(f"{path}: no section '## {title}'")
    return m.group(1)


def list_items(text):
    """The text of each top-level item of the Markdown lists, joined."""
    items = []
    for line in text.split("\n"):
        if line.startswith("- "):
            items.append(line[2:])
        elif line.startswith("  ") and items and line.strip():
            items[-1] += " " + line.strip()
    return items


def terminal_faults(path, limit=100):
    """Lines outside fenced and indented code longer than the limit, and
    fences whose info string shows more than the language."""
    found, fenced = [], False
    for number, line in enumerate(open(path, encoding="utf-8").read().split("\n"), 1):
        if line.startswith("```"):
            if not fenced and len(line[3:].split()) > 1:
                found.append(f"line {number}: the fence shows '{line[3:]}'; put the words "
                             "in an <!-- example: ... --> comment on the line before")
            fenced = not fenced
        elif not fenced and not line.startswith("    ") and len(line) > limit:
            found.append(f"line {number}: {len(line)} characters")
    return found


def table_rows(text):
    """The cells of each row of the Markdown tables in the text (no header)."""
    rows = []
    for line in text.split("\n"):
        if not line.startswith("|") or re.match(r"^\|[-| ]+\|$", line):
            continue
        cells = [c.strip() for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
        rows.append(cells)
    return rows[1:] if rows else rows


def code_spans(cell):
    return [m.group(2).strip() for m in re.finditer(r"(`+)(.+?)\1", cell)]


def stderr_of_cases(path):
    """The standard error sections of a case file, joined."""
    out, inside = [], False
    for line in open(path, encoding="utf-8"):
        if line.startswith("--- ") or line.startswith("=== "):
            inside = line.split()[1:2] == ["stderr"]
            continue
        if inside:
            out.append(line)
    return "".join(out)


def check_message_table(guide, cases):
    shown = stderr_of_cases(cases)
    failures = []
    items = list_items(section(guide, "When you see this message"))
    if not items:
        failures.append("the message list has no items")
    for item in items:
        spans = code_spans(item)
        if not spans or not item.startswith("`"):
            failures.append(f"an item that does not begin with its message: {item[:60]}")
        elif spans[0] not in shown:
            failures.append(f"no case in {cases} shows the message: {spans[0]}")
    return failures


def check_operation_names(qvasm, guide):
    names = []
    for item in list_items(section(guide, "Operation names")):
        for span in code_spans(item.split(": ", 1)[-1]):
            names += [w for w in span.split() if re.fullmatch(r"[0-9A-Z]+", w)]
    if not names:
        return ["the operation table names no operation"]
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "ops.qvs"), "w") as f:
            f.write("".join(f" {name}\n" for name in names))
        run = subprocess.run([qvasm, "ops.qvs"], cwd=work, capture_output=True, timeout=30)
    unknown = re.findall(r"unknown operation code `([^']*)'", run.stderr.decode())
    return [f"the operation table names unknown operations: {' '.join(unknown)}"] if unknown else []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvasm", required=True)
    parser.add_argument("--cases", required=True, help="the case file of the message table")
    parser.add_argument("--guide", help="the language guide, whose tables are checked")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    qvasm = os.path.abspath(args.qvasm)

    passed = failed = 0
    for path in args.files:
        found = examples(path)
        if not found:
            print(f"FAIL {path}: no qvs example found")
            failed += 1
        for ex in found:
            failures = check_example(qvasm, ex)
            if failures:
                failed += 1
                print(f"FAIL {ex['where']}")
                for text in failures:
                    print("  " + text.replace("\n", "\n  "))
            else:
                passed += 1
    if args.guide:
        for name, failures in (("message list", check_message_table(args.guide, args.cases)),
                               ("operation list", check_operation_names(qvasm, args.guide)),
                               ("the guide in a terminal", terminal_faults(args.guide))):
            if failures:
                failed += 1
                print(f"FAIL {args.guide}: {name}")
                for text in failures:
                    print("  " + text)
            else:
                passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
