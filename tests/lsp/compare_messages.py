#!/usr/bin/env python3
"""qvasm-lsp's diagnostics against qvasm's messages, one for one.

    python3 tests/lsp/compare_messages.py --qvasm build/qvasm --server build/qvasm-lsp \\
        [--count 300] [--seed 1] [-v]

Every program is assembled by qvasm (its messages on standard error) and
opened in one server (its diagnostics). The programs: the examples, the
annotated sources, the sources of the end-to-end cases and --count generated
ones (the round-trip test's generators: valid programs of every statement
kind, parts of the benchmark's source, the fuzzer's random programs with
their errors), each with its -x and -b. For each program:

  - every message with a line gives one diagnostic of the same text and
    class (error and fatal error: severity 1, warning: 2), on that line, or,
    where a line directive names another place, on the line read with a
    related location naming the file and line that qvasm names;
  - "undefined symbol: NAME" gives a diagnostic at each reference, whose
    range holds the name as written there (NAME under the prefix in force),
    and "undefined local symbol dF" one at each dF, none elsewhere;
  - the hint about -b after a cut line is a note (severity 3);
  - no diagnostic is left over.

A source that is not UTF-8 cannot travel in the protocol's JSON as the
bytes qvasm reads: it is read as Latin-1, as an editor would show it, and
both sides assemble that text in UTF-8. The cases whose options qvasm
refuses are left out. A symbol that nothing refers to (Main, when
a program has none) is placed at the start of the document. The last line is
"N passed, N failed".
"""

import argparse
import os
import re
import runpy
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from client import Client  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
POSITIONAL = re.compile(r'^"(.*)", line (-?\d+)( warning| fatal error)?: (.*)$')


def programs(count, seed):
    rt = runpy.run_path(str(ROOT / "tests" / "dump" / "roundtrip.py"), run_name="roundtrip")
    return rt["file_programs"]() + rt["case_programs"]() + rt["generated_programs"](count, seed)


def options_of(opts):
    """The server's settings for qvasm's -x and -b, or None where qvasm
    would not take them."""
    s = {"expand": False, "bufferSize": 0}
    k = 0
    while k < len(opts):
        if opts[k] == "-x":
            s["expand"] = True
        elif opts[k] == "-b" and k + 1 < len(opts) and opts[k + 1].isdigit():
            s["bufferSize"] = int(opts[k + 1])
            k += 1
        else:
            return None
        k += 1
    return s


def qvasm_messages(qvasm, data, opts, tmp):
    src = os.path.join(tmp, "prog.qvs")
    with open(src, "wb") as f:
        f.write(data)
    p = subprocess.run([qvasm, *opts, "-o", os.path.join(tmp, "prog.qvo"), src],
                       capture_output=True, timeout=30)
    out = []
    for line in p.stderr.decode("utf-8", "replace").split("\n"):
        if not line:
            continue
        m = POSITIONAL.match(line)
        if m:
            kind = {None: 1, " warning": 2, " fatal error": 1}[m.group(3)]
            text = m.group(4)
            if m.group(3) is None and text.endswith("!"):
                text = text[:-1]
            out.append(("at", kind, text, m.group(1), int(m.group(2))))
        else:
            out.append(("plain", line))
    return src, out


def utf16_index(line, character):
    """The index in a str of a UTF-16 column."""
    units = 0
    for i, ch in enumerate(line):
        if units >= character:
            return i
        units += 2 if ord(ch) > 0xFFFF else 1
    return len(line)


def range_text(lines, r):
    s, e = r["start"], r["end"]
    if s["line"] != e["line"] or s["line"] >= len(lines):
        return None
    line = lines[s["line"]]
    return line[utf16_index(line, s["character"]):utf16_index(line, e["character"])]


def compare(name, text, src, expected, diags):
    """The faults found, as text lines."""
    faults = []
    lines = re.split(r"\r\n|\r|\n", text)
    left = list(diags)

    def take(pred, what):
        for k, d in enumerate(left):
            if pred(d):
                return left.pop(k)
        faults.append(f"{name}: no diagnostic for {what}")
        return None

    for e in expected:
        if e[0] == "at":
            _, kind, message, file, line = e

            def same(d, kind=kind, message=message, file=file, line=line):
                if d["severity"] != kind or d["message"] != message:
                    return False
                named = [r for r in d.get("relatedInformation", [])
                         if r["message"].startswith('"')]
                if named:
                    return named[0]["message"] == f'"{file}", line {line}'
                return file == src and d["range"]["start"]["line"] == line - 1

            take(same, f"{file}:{line}: {message}")
            continue
        plain = e[1]
        if plain.startswith("undefined symbol: "):
            full = plain[len("undefined symbol: "):]
            found = [d for d in left if d["message"] == plain]
            if not found:
                faults.append(f"{name}: no diagnostic for {plain}")
            for d in found:
                left.remove(d)
                r = d["range"]
                if r["start"] == r["end"] == {"line": 0, "character": 0} and (
                        full == "Main" or full.split(":")[-1] not in text):
                    continue  # a name that nothing refers to: at the start
                written = range_text(lines, d["range"]) or ""
                bare = written[1:] if written.startswith(":") else written
                if not written or not (full == bare or full.endswith(":" + bare) or
                                       (not written.startswith(":") and full.endswith(bare))):
                    faults.append(f"{name}: {plain} at {d['range']} over {written!r}")
        elif plain.startswith("undefined local symbol "):
            found = [d for d in left if d["message"] == plain]
            if not found:
                faults.append(f"{name}: no diagnostic for {plain}")
            for d in found:
                left.remove(d)
                if range_text(lines, d["range"]) != plain[-2:]:
                    faults.append(f"{name}: {plain} at {d['range']}")
        elif re.fullmatch(r"\((One|\d+) errors? (was|were) found\.\)", plain):
            pass
        else:
            take(lambda d, plain=plain: d["severity"] == 3 and d["message"] == plain, plain)
    for d in left:
        faults.append(f"{name}: a diagnostic qvasm does not give: {d['message']!r} at {d['range']}")
    return faults


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--qvasm", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-v", action="store_true")
    args = ap.parse_args()

    passed = failed = skipped = 0
    client = Client([args.server])
    client.initialize()
    settings = None
    with tempfile.TemporaryDirectory() as tmp:
        for k, (name, data, opts) in enumerate(programs(args.count, args.seed)):
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError:
                # What an editor shows of a Latin-1 file, as the protocol carries it.
                text = data.decode("latin-1")
                data = text.encode("utf-8")
            wanted = options_of(opts)
            if wanted is None:
                skipped += 1
                continue
            src, expected = qvasm_messages(args.qvasm, data, opts, tmp)
            if wanted != settings:
                client.notify("workspace/didChangeConfiguration", {"settings": wanted})
                settings = wanted
            uri = Path(src).as_uri()
            client.open(uri, text, version=k + 1)
            diags = client.diagnostics(uri, version=k + 1)
            client.notify("textDocument/didClose", {"textDocument": {"uri": uri}})
            client.diagnostics(uri)  # the empty list that closing publishes
            faults = compare(name, text, src, expected, diags)
            if faults:
                failed += 1
                print("\n".join(faults[:10]))
            else:
                passed += 1
                if args.v:
                    print(f"ok {name}: {len(expected)} messages")
    client.shutdown()
    status = client.wait()
    if status != 0:
        print(f"the server's exit status was {status}")
        failed += 1
    print(f"{skipped} programs left out (options that qvasm refuses)")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
