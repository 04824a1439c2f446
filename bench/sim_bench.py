#!/usr/bin/env python3
"""qvsim's benchmark: simulated instructions per second on bench/sim/*.qvs.

    bench/sim_bench.py --qvasm Q --qvsim S [--runs N] [--callgrind] [--smoke]

Each program is assembled, run once with --stats for its instruction
count, then timed --runs times (default 5) without and with --profile;
the table gives the median wall time and millions of simulated
instructions per second. --callgrind adds the host instructions per
simulated instruction, counted by valgrind on the first two million
instructions (--limit), a figure that does not depend on the machine's
load. --smoke runs each program for 100,000 instructions only, to check
the script itself.
"""

import argparse
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
STATS = re.compile(r"qvsim: (\d+) instructions")


def instructions(stderr):
    m = STATS.search(stderr)
    if not m:
        sys.exit("no statistics in qvsim's output:\n" + stderr)
    return int(m.group(1))


def timed(cmd, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
        if r.returncode not in (0, 3):
            sys.exit(f"{' '.join(cmd)}: status {r.returncode}")
    return statistics.median(times)


def callgrind_per_instruction(qvsim, obj, work):
    """Host instructions per simulated one: two runs differ only in the limit."""
    counts = []
    for limit in (1_000_000, 2_000_000):
        out = work / f"cg.{limit}"
        r = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                            qvsim, "--limit", str(limit), str(obj)],
                           capture_output=True, text=True)
        m = re.search(r"refs:\s+([\d,]+)", r.stderr)
        if not m:
            return None
        counts.append(int(m.group(1).replace(",", "")))
    return (counts[1] - counts[0]) / 1_000_000


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qvasm", required=True)
    ap.add_argument("--qvsim", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    limit = ["--limit", "100000"] if args.smoke else []
    runs = 1 if args.smoke else args.runs
    if args.callgrind and not shutil.which("valgrind"):
        sys.exit("--callgrind needs valgrind")
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        print("| program | instructions | wall s | M instr/s | --profile wall s | M instr/s |"
              + (" host instr / instr |" if args.callgrind else ""))
        print("|---|---:|---:|---:|---:|---:|" + ("---:|" if args.callgrind else ""))
        for src in sorted(HERE.glob("sim/*.qvs")):
            obj = work / (src.stem + ".qvo")
            a = subprocess.run([args.qvasm, "-o", str(obj), str(src)], capture_output=True, text=True)
            if a.returncode != 0 or a.stderr:
                sys.exit(f"{src.name} does not assemble cleanly:\n{a.stderr}")
            r = subprocess.run([args.qvsim, "--stats", *limit, str(obj)], capture_output=True,
                               text=True)
            n = instructions(r.stderr)
            plain = timed([args.qvsim, *limit, str(obj)], runs)
            prof = timed([args.qvsim, "--profile", *limit, str(obj)], runs)
            row = (f"| {src.stem} | {n:,} | {plain:.3f} | {n / plain / 1e6:.0f} | {prof:.3f} | "
                   f"{n / prof / 1e6:.0f} |")
            if args.callgrind:
                per = callgrind_per_instruction(args.qvsim, obj, work)
                row += f" {per:.1f} |" if per is not None else " - |"
            print(row)


if __name__ == "__main__":
    main()
