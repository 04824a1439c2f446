#!/usr/bin/env python3
"""qvasm-lsp's benchmark: a document of 10,000 lines in one server.

    python3 bench/lsp_bench.py --server build/qvasm-lsp [--lines 10000] [--runs 101] [--smoke]

The document is the benchmark's realistic code (gen_source.py, shape code).
Measured through the protocol, as an editor sees it (the client's pipes and
JSON included):

  - diagnostics: from a one-character change (a digit put in, then taken
    out again, alternately, on lines spread over the document) to its
    publishDiagnostics: the whole document assembled again;
  - hover and definition: request to reply, on names spread over it;
  - memory: the server's peak resident size (VmHWM) after all of the
    above, less what it had before the document was opened (the program,
    the libraries and the core's tables), against the document's size.

The table gives the median and the 90th percentile of --runs of each;
targets: diagnostics at most 5 ms, hover and definition at most 1 ms
(medians), memory at most 20 times the document. --smoke runs a small
document a few times, to check the script itself. The exit status is 1
when a target is missed (not with --smoke).
"""

import argparse
import io
import random
import re
import runpy
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "lsp"))
from client import Client  # noqa: E402

URI = "file:///tmp/qvasm-lsp-bench/big.qvs"


def document(lines):
    gen = runpy.run_path(str(ROOT / "bench" / "gen_source.py"), run_name="gen_source")
    out = io.StringIO()
    gen["code_source"](random.Random(20240601), out, lines)
    return out.getvalue()


def names(text, count):
    """Positions (line, character) of the first name in an operand field, on
    lines spread over the text."""
    found = []
    lines = text.split("\n")
    for k, line in enumerate(lines):
        m = re.match(r"^[^\s%#;]*\s+[A-Z0-9]+\s+(\S+)", line)
        if not m or '"' in m.group(1) or "'" in m.group(1):
            continue
        name = re.search(r"(?<![\w$#])[A-Za-z_][\w]*", m.group(1))
        if name:
            found.append((k, m.start(1) + name.start()))
    step = max(1, len(found) // count)
    return found[::step][:count]


def timed(f):
    start = time.perf_counter()
    f()
    return (time.perf_counter() - start) * 1000


def vm(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def figures(ms):
    ms = sorted(ms)
    return statistics.median(ms), ms[min(len(ms) - 1, int(len(ms) * 0.9))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--lines", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=101)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    if args.smoke:
        args.lines, args.runs = 500, 5
    text = document(args.lines)
    lines = text.split("\n")
    c = Client([args.server])
    c.initialize()
    idle_kb = vm(c.proc.pid, "VmRSS")
    c.open(URI, text)
    first = c.diagnostics(URI, 1)
    if first:
        sys.exit(f"the document has diagnostics: {first[:3]}")

    # One character in, then out again, on lines spread over the document.
    change_ms = []
    version = 1
    targets = [k for k in range(3, len(lines), max(1, len(lines) // args.runs))
               if lines[k].startswith(" ") and len(lines[k]) > 20][:args.runs]
    for k in targets:
        for put in (True, False):
            version += 1
            r = {"start": {"line": k, "character": len(lines[k])}, "end": {"line": k, "character": len(lines[k]) + (0 if put else 1)}}
            change = {"range": r, "text": "7" if put else ""}
            start = time.perf_counter()
            c.change(URI, version, [change])
            c.diagnostics(URI, version)
            change_ms.append((time.perf_counter() - start) * 1000)
    where = names(text, args.runs)
    hover_ms = [timed(lambda p=p: c.at("textDocument/hover", URI, *p)) for p in where]
    def_ms = [timed(lambda p=p: c.at("textDocument/definition", URI, *p)) for p in where]
    peak_kb = vm(c.proc.pid, "VmHWM")
    c.shutdown()
    c.wait()

    size_kb = len(text.encode()) / 1024
    rows = [("diagnostics after a one-character change", figures(change_ms), 5.0, len(change_ms)),
            ("hover", figures(hover_ms), 1.0, len(hover_ms)),
            ("definition", figures(def_ms), 1.0, len(def_ms))]
    print(f"document: {len(lines) - 1:,} lines, {size_kb:,.0f} kB")
    print("| what | runs | median ms | 90% ms | target (median) |")
    print("|---|---|---|---|---|")
    missed = False
    for what, (median, p90), target, runs in rows:
        print(f"| {what} | {runs} | {median:.2f} | {p90:.2f} | {target:g} ms |")
        missed |= median > target
    ratio = (peak_kb - idle_kb) / size_kb
    print(f"| peak memory | | {peak_kb / 1024:.1f} MB | {(peak_kb - idle_kb) / 1024:.1f} MB over the idle "
          f"server's {idle_kb / 1024:.1f} MB: {ratio:.1f} times the document | 20 times |")
    missed |= ratio > 20
    if missed and not args.smoke:
        print("a target is missed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
