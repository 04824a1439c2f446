#!/usr/bin/env python3
"""Line and branch coverage of the sources under src/, from a --coverage build.

    python3 tests/coverage_report.py BUILD_DIR [--min-lines P] [--min-branches P]
                                     [--area PREFIX=LINES,BRANCHES]... [--branches]

Runs gcov on every .gcda file below BUILD_DIR and prints one row per source
file: lines hit/total and branches taken/total, the latter without the edges
the compiler adds for exceptions (a throw or an unwinding path is not a
branch of our code). For the same reason the closing brace of a function
that ran is no line when it never ran itself: with the returned object
built in place, all that brace holds is the unwinding path. Exits 1 when a
total falls below the given minimum (--area gives a group of files, such as
sim/, a total and minimums of its own), and lists the lines that were never
run; --branches also lists each line with a branch never taken, as
FILE:LINE:PATTERN with + for a branch taken and - for one never taken.
"""
import argparse
import collections
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def gcov_json(gcda):
    out = subprocess.run(["gcov", "--json-format", "--stdout", "--branch-probabilities", str(gcda.resolve())],
                         cwd=gcda.parent, capture_output=True, check=True).stdout
    for chunk in out.splitlines():
        if chunk.strip():
            yield json.loads(chunk)


def collect(build):
    lines = collections.defaultdict(dict)     # file -> line -> max count
    branches = collections.defaultdict(dict)  # file -> (line, index) -> taken
    ends = collections.defaultdict(set)       # file -> last lines of functions that ran
    for gcda in sorted(pathlib.Path(build).resolve().rglob("*.gcda")):
        for doc in gcov_json(gcda):
            for f in doc.get("files", []):
                path = pathlib.Path(f["file"])
                if not path.is_absolute():
                    path = (gcda.parent / path).resolve()
                try:
                    rel = path.resolve().relative_to(ROOT / "src")
                except ValueError:
                    continue
                for fn in f.get("functions", []):
                    if fn.get("execution_count", 0) > 0:
                        ends[rel].add(fn["end_line"])
                for ln in f.get("lines", []):
                    n = ln["line_number"]
                    lines[rel][n] = max(lines[rel].get(n, 0), ln["count"])
                    for i, br in enumerate(b for b in ln.get("branches", []) if not b.get("throw")):
                        key = (n, i)
                        branches[rel][key] = branches[rel].get(key, False) or br["count"] > 0
    for rel, l in lines.items():
        text = (ROOT / "src" / rel).read_text().split("\n")
        for n in [n for n, c in l.items() if c == 0 and n in ends[rel]]:
            if text[n - 1].strip() == "}":
                del l[n]
    return lines, branches


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--min-lines", type=float, default=0)
    ap.add_argument("--min-branches", type=float, default=0)
    ap.add_argument("--branches", action="store_true", help="list the branches never taken")
    ap.add_argument("--area", action="append", default=[], metavar="PREFIX=LINES,BRANCHES",
                    help="the files under src/PREFIX as a total of their own, with its own "
                         "minimums; --min-lines and --min-branches hold the rest")
    args = ap.parse_args()
    areas = []
    for spec in args.area:
        prefix, _, mins = spec.partition("=")
        ml, _, mb = mins.partition(",")
        areas.append((prefix, float(ml or 0), float(mb or 0)))
    lines, branches = collect(args.build)
    if not lines:
        print("no coverage data below %s" % args.build)
        return 1
    # Totals by area; "" is everything no --area names.
    totals = collections.defaultdict(lambda: [0, 0, 0, 0])
    print("%-28s %14s %8s %14s %8s" % ("file", "lines", "", "branches", ""))
    missed, untaken = [], []
    for rel in sorted(lines):
        l, b = lines[rel], branches.get(rel, {})
        hit = sum(1 for c in l.values() if c > 0)
        taken = sum(1 for t in b.values() if t)
        area = next((a for a, _, _ in areas if str(rel).startswith(a)), "")
        t = totals[area]
        t[0], t[1], t[2], t[3] = t[0] + len(l), t[1] + hit, t[2] + len(b), t[3] + taken
        print("%-28s %6d/%-7d %7.1f%% %6d/%-7d %7.1f%%" % (
            rel, hit, len(l), 100.0 * hit / max(len(l), 1), taken, len(b),
            100.0 * taken / max(len(b), 1)))
        missed += ["%s:%d" % (rel, n) for n, c in sorted(l.items()) if c == 0]
        by_line = collections.defaultdict(list)
        for (n, _), t in sorted(b.items()):
            by_line[n].append("+" if t else "-")
        untaken += ["%s:%d:%s" % (rel, n, "".join(p)) for n, p in sorted(by_line.items()) if "-" in p]
    ok = True
    for area, ml, mb in [("", args.min_lines, args.min_branches)] + areas:
        tl, th, tb, tt = totals[area]
        pl, pb = 100.0 * th / max(tl, 1), 100.0 * tt / max(tb, 1)
        name = "total" if not area else "total " + area
        print("%-28s %6d/%-7d %7.1f%% %6d/%-7d %7.1f%%" % (name, th, tl, pl, tt, tb, pb))
        if pl < ml or pb < mb:
            print("%s below the minimum (lines %.1f%%, branches %.1f%%)" % (name, ml, mb))
            ok = False
    if missed:
        print("lines never run: " + " ".join(missed))
    if args.branches and untaken:
        print("branches never taken: " + " ".join(untaken))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
