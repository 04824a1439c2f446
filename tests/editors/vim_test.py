#!/usr/bin/env python3
"""Headless tests of the Vim files in editors/vim.

1. Highlighting: highlight.qvs is opened with the file-type detection and
   syntax file of editors/vim, and the syntax group at chosen places of it
   is compared with the table below.
2. Quickfix: errors.qvs and fatal.qvs are assembled with :make (the compiler
   plugin's makeprg, running the qvasm under test), as is a file that does
   not exist; the quickfix entries that the errorformat makes of qvasm's
   real messages are compared by file, line, type and text.

Exits 77 (skipped) when vim is not installed, unless CI is set.
Usage: vim_test.py --qvasm PATH [--vim PATH]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
EDITORS = os.path.join(HERE, "..", "..", "editors", "vim")

# (line, text on that line, group of its first character)
HIGHLIGHT = [
    (1, "%", "qvasmComment"),
    (1, "TODO", "qvasmTodo"),
    (2, "#", "qvasmDirective"),
    (3, "Count", "qvasmLabel"),
    (3, "IS", "qvasmPseudo"),
    (3, "10", "qvasmNumber"),
    (3, "the loop", "qvasmTrailComment"),
    (4, "LOC", "qvasmPseudo"),
    (4, "Data_Segment", "qvasmPredefined"),
    (5, "GREG", "qvasmPseudo"),
    (5, "@", "qvasmLocation"),
    (6, '"a b', "qvasmString"),
    (6, "b;c", "qvasmString"),          # neither the blank nor ; ends a string
    (6, "'x'", "qvasmChar"),
    (6, "#a", "qvasmHex"),
    (6, "string,", "qvasmTrailComment"),
    (8, "Main", "qvasmLabel"),
    (8, "SET", "qvasmOpcode"),
    (8, "$1", "qvasmRegister"),
    (8, "Count", "qvasmOperands"),      # a user's symbol: plain operand text
    (8, "count", "qvasmTrailComment"),
    (9, "2H", "qvasmLocalLabel"),
    (9, ";", "qvasmSeparator"),
    (9, "PBP", "qvasmOpcode"),          # a second statement after ;
    (9, "2B", "qvasmLocalRef"),
    (9, "two", "qvasmTrailComment"),
    (10, "rJ", "qvasmSpecialReg"),
    (10, "JMP", "qvasmOpcode"),
    (10, "1F", "qvasmLocalRef"),
    (11, "do", "qvasmOperands"),        # the word after SWYM is its operand
    (11, "nothing", "qvasmTrailComment"),
    (12, "1H", "qvasmLocalLabel"),
    (12, ":Halt", "qvasmPredefined"),
    (13, "add", "qvasmOpField"),        # not an operation: names are upper case
    (14, "A+B", "qvasmBadLabel"),
    (15, "runs", "qvasmTrailComment"),  # column 66
    (15, "end", "qvasmOverlong"),       # past column 71
]

# (file name, line, type, text) for each quickfix entry, in order; the
# messages without a position have no file.
QUICKFIX = [
    ("errors.qvs", 2, "E", "unknown operation code `add'"),
    ("errors.qvs", 3, "W", "constant doesn't fit in one byte"),
    ("errors.qvs", 6, "W", "trailing characters of long input line have been dropped"),
    ("", 0, "E", "undefined symbol: Nowhere"),
    ("", 0, "E", "undefined local symbol 3F"),
    ("fatal.qvs", 3, "E", "Danger: Must reduce the number of GREGs by 1"),
    ("", 0, "E", "Can't open the source file missing.qvs"),
]


def run_vim(vim, work, script, env=None):
    """Runs a Vim script headless with only the project's runtime files."""
    path = os.path.join(work, "test.vim")
    with open(path, "w") as f:
        f.write(script)
    run = subprocess.run(
        [vim, "-Es", "-N", "-u", "NONE", "-i", "NONE",
         "--cmd", "set rtp^=" + os.path.abspath(EDITORS), "-S", path],
        cwd=work, env=env, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    out = os.path.join(work, "out.txt")
    if not os.path.exists(out):
        sys.exit(f"vim wrote no result (status {run.returncode}):\n"
                 + run.stdout.decode() + run.stderr.decode())
    with open(out, encoding="utf-8") as f:
        return f.read().split("\n")[:-1]


def check_highlight(vim, work):
    shutil.copy(os.path.join(HERE, "highlight.qvs"), work)
    lines = open(os.path.join(work, "highlight.qvs"), encoding="utf-8").read().split("\n")
    probes = []
    for line, text, group in HIGHLIGHT:
        col = lines[line - 1].find(text)
        if col < 0:
            sys.exit(f"highlight.qvs line {line} has no {text!r}")
        probes.append((line, col + 1))
    calls = "\n".join(
        f"call add(out, &filetype . ' ' . synIDattr(synID({l}, {c}, 1), 'name'))"
        for l, c in probes)
    got = run_vim(vim, work, f"""filetype plugin on
syntax on
edit highlight.qvs
let out = []
{calls}
call writefile(out, 'out.txt')
qall!
""")
    failures = []
    for (line, text, group), result in zip(HIGHLIGHT, got):
        filetype, _, name = result.partition(" ")
        if filetype != "qvasm":
            return [f"highlight.qvs got the file type {filetype!r}, not qvasm"]
        if name != group:
            failures.append(f"line {line} at {text!r}: {name or 'no group'}, expected {group}")
    return failures


def check_quickfix(vim, qvasm, work):
    for name in ("errors.qvs", "fatal.qvs"):
        shutil.copy(os.path.join(HERE, name), work)
    env = dict(os.environ, PATH=os.path.dirname(qvasm) + os.pathsep + os.environ["PATH"])
    dump = """for e in getqflist()
  call add(out, (e.bufnr ? bufname(e.bufnr) : '') . '|' . e.lnum . '|' . e.type . '|' . e.valid . '|' . e.text)
endfor"""
    got = run_vim(vim, work, f"""filetype plugin on
let out = []
for name in ['errors.qvs', 'fatal.qvs', 'missing.qvs']
  execute 'edit ' . name
  silent make!
  {dump}
endfor
call writefile(out, 'out.txt')
qall!
""", env)
    want = [f"{f}|{l}|{t}|1|{m}" for f, l, t, m in QUICKFIX]
    if got != want:
        return ["quickfix entries differ:"] + [f"  expected {w}" for w in want] \
            + [f"  got      {g}" for g in got]
    if not os.path.exists(os.path.join(work, "errors.lst")):
        return ["make wrote no listing beside the source"]
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvasm", required=True)
    parser.add_argument("--vim", default="vim")
    args = parser.parse_args()
    vim = shutil.which(args.vim)
    if not vim:
        print("SKIPPED: vim is not installed")
        return 1 if os.environ.get("CI") else 77
    qvasm = os.path.abspath(args.qvasm)
    if os.path.basename(qvasm) != "qvasm":
        sys.exit("--qvasm must name a program called qvasm (the makeprg runs it by name)")

    passed = failed = 0
    for name, check in (("highlight", lambda w: check_highlight(vim, w)),
                        ("quickfix", lambda w: check_quickfix(vim, qvasm, w))):
        with tempfile.TemporaryDirectory() as work:
            failures = check(work)
        if failures:
            failed += 1
            print(f"FAIL {name}")
            for text in failures:
                print("  " + text)
        else:
            passed += 1
            print(f"ok {name}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
