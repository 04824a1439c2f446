#!/usr/bin/env python3
"""The benchmark: qvasm against the floor program on generated sources.

Run it through bench/run.sh, which builds the binaries first; see
bench/README.md for what each figure means. Modes:

    bench.py --qvasm Q --floor F [--quick | --smoke] [--runs N] [--only SHAPES]
             [--no-callgrind] [--markdown FILE]
    bench.py --compare OLD NEW [--quick | --smoke] [--only SHAPES]
    bench.py --profile Q [--quick]

The first measures; --compare runs two qvasm binaries on every benchmark
source, with and without listings, and reports every difference in status,
messages, object file (time stamp masked), listing or TeX file; --profile
runs callgrind on the code source and tells where the instructions go, by
source file and by function (Q should carry debug information).
"""

import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
GEN = ROOT / "bench" / "gen_source.py"

# Each shape: the generator's shape, extra qvasm and floor options, the
# statuses a run may end with, and the sizes for each scale: the size that
# callgrind counts, then the sizes that are timed. The last timed size is four
# times the one before it, which gives the growth ratio.
SHAPES = {
    "code": {"gen": "code", "opts": [], "status": {0},
             "full": (100_000, [100_000, 1_000_000, 4_000_000]),
             "quick": (20_000, [20_000, 100_000, 400_000]),
             "smoke": (500, [500, 2_000])},
    "labels": {"gen": "labels", "opts": [], "status": {0, 254},
               "full": (100_000, [200_000, 800_000]),
               "quick": (20_000, [20_000, 80_000]),
               "smoke": (500, [500, 2_000])},
    "refs": {"gen": "refs", "opts": [], "status": {0},
             "full": (100_000, [1_000_000, 4_000_000]),
             "quick": (20_000, [100_000, 400_000]),
             "smoke": (500, [500, 2_000])},
    "long": {"gen": "long", "opts": ["-b", "1024"], "status": {0},
             "full": (10_000, [25_000, 100_000]),
             "quick": (2_000, [2_500, 10_000]),
             "smoke": (50, [50, 200])},
}
MODES = {"object": [], "-l -t": ["-l", "out.lst", "-t", "out.tex"]}

def die(msg):
    print(f"bench: {msg}", file=sys.stderr)
    sys.exit(1)


# ---------------------------------------------------------------- sources

def source(cache, shape, lines):
    """The generated source for shape and lines, made once and kept while
    the generator stays the same."""
    stamp = hashlib.sha1(GEN.read_bytes()).hexdigest()[:12]
    path = cache / f"{shape}-{lines}-{stamp}.qvs"
    if not path.exists():
        for old in cache.glob(f"{shape}-{lines}-*.qvs"):
            old.unlink()
        tmp = path.with_suffix(".part")
        subprocess.run([sys.executable, str(GEN), "--shape", SHAPES[shape]["gen"],
                        "--lines", str(lines), "-o", str(tmp)], check=True)
        tmp.rename(path)
    return path


def count_lines(path):
    with open(path, "rb") as f:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))


# ---------------------------------------------------------------- running

def run(cmd, cwd):
    """Runs cmd; returns (status, wall seconds)."""
    with open(os.path.join(cwd, "stderr"), "wb") as err:
        start = time.perf_counter()
        status = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=err).returncode
        return status, time.perf_counter() - start


def peak_memory(cmd, cwd):
    """Peak resident megabytes of cmd. A child's own figure from getrusage
    would include the memory of this Python process that it was forked from,
    so a small program in between, /usr/bin/time, reports it."""
    if not os.access("/usr/bin/time", os.X_OK):
        return None
    out = os.path.join(cwd, "rss")
    subprocess.run(["/usr/bin/time", "-o", out, "-f", "%M"] + cmd, cwd=cwd,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return int(Path(out).read_text().split()[-1]) / 1024


def qvasm_cmd(qvasm, shape, mode, src):
    return [qvasm] + SHAPES[shape]["opts"] + MODES[mode] + ["-o", "out.qvo", str(src)]


def floor_cmd(floor, shape, mode, src, cwd):
    """The floor's command: as many bytes as qvasm wrote into each output."""
    cmd = [floor]
    if "-b" in SHAPES[shape]["opts"]:
        cmd += ["-b", SHAPES[shape]["opts"][1]]
    cmd += [str(src), "floor.qvo", str(os.path.getsize(os.path.join(cwd, "out.qvo")))]
    if mode != "object":
        for ext in ("lst", "tex"):
            cmd += [f"floor.{ext}", str(os.path.getsize(os.path.join(cwd, f"out.{ext}")))]
    return cmd


def callgrind(cmd, cwd):
    """Instructions executed by cmd, as callgrind counts them."""
    out = os.path.join(cwd, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + cmd,
                   cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    die(f"no instruction count from callgrind for {cmd}")


# A source must assemble without a message, except that the labels end with
# the one capacity error.
def capacity_only(cwd):
    """Whether the run's only message is the symbol table's capacity."""
    text = Path(cwd, "stderr").read_text(errors="replace").splitlines()
    return len(text) == 1 and text[0].endswith(
        "fatal error: Capacity exceeded: the symbol table is longer than 65535 tetrabytes")


def measure(args, shape, mode, src, lines, cwd, counted):
    """One row of the table."""
    qv = qvasm_cmd(args.qvasm, shape, mode, src)
    status, _ = run(qv, cwd)  # also warms the page cache
    clean = os.path.getsize(os.path.join(cwd, "stderr")) == 0
    if status not in SHAPES[shape]["status"] or (status == 0 and not clean) or (
            status == 254 and not capacity_only(cwd)):
        sys.stderr.write(open(os.path.join(cwd, "stderr"), errors="replace").read()[:2000])
        die(f"{shape} {lines} {mode}: status {status}, expected {SHAPES[shape]['status']}")
    fl = floor_cmd(args.floor, shape, mode, src, cwd)
    run(fl, cwd)
    q_times, f_times = [], []
    for _ in range(args.runs):  # alternate, so that a slow moment hits both
        q_times.append(run(qv, cwd)[1])
        f_times.append(run(fl, cwd)[1])
    row = {"shape": shape, "lines": lines, "mode": mode, "q": statistics.median(q_times),
           "f": statistics.median(f_times), "rss": peak_memory(qv, cwd)}
    if counted:
        row["q_ir"] = callgrind(qv, cwd)
        row["f_ir"] = callgrind(fl, cwd)
    return row


# ---------------------------------------------------------------- report

def fmt_int(n):
    return f"{n:,}"


def table(rows):
    head = ("| source | lines | mode | qvasm instr. | floor instr. | ratio | qvasm ms | floor ms "
            "| ratio | lines/s | peak MB | growth x4 |")
    out = [head, "|" + "---|" * 12]
    for r in rows:
        ir = ("", "", "")
        if "q_ir" in r:
            ir = (fmt_int(r["q_ir"]), fmt_int(r["f_ir"]), f"{r['q_ir'] / r['f_ir']:.2f}")
        growth = f"{r['growth']:.2f}" if "growth" in r else ""
        rss = "" if r["rss"] is None else f"{r['rss']:.1f}"
        out.append(f"| {r['shape']} | {fmt_int(r['lines'])} | {r['mode']} | {ir[0]} | {ir[1]} "
                   f"| {ir[2]} | {r['q'] * 1000:.1f} | {r['f'] * 1000:.1f} | {r['q'] / r['f']:.2f} "
                   f"| {fmt_int(round(r['lines'] / r['q']))} | {rss} | {growth} |")
    return "\n".join(out)


def check_targets(rows, scale):
    def find(shape, mode, pick):
        cands = [r for r in rows if r["shape"] == shape and r["mode"] == mode and pick(r)]
        return cands[0] if cands else None

    lines = []

    def verdict(name, value, limit):
        if value is None:
            return
        ok = "met" if value <= limit else "NOT met"
        lines.append(f"  {name:<52} {value:7.2f}  (at most {limit})  {ok}")

    main_lines = SHAPES["code"][scale][1][-2]
    for mode, limit in (("object", 2.0), ("-l -t", 3.0)):
        r = find("code", mode, lambda r: "q_ir" in r)
        verdict(f"code {mode}: instructions / floor", r and r["q_ir"] / r["f_ir"], limit)
        r = find("code", mode, lambda r: r["size"] == main_lines)
        verdict(f"code {mode}: wall time / floor ({main_lines:,} lines)", r and r["q"] / r["f"],
                limit)
    for shape in ("code", "labels", "refs"):
        for mode in MODES:
            r = find(shape, mode, lambda r: "growth" in r)
            verdict(f"{shape} {mode}: growth for four times the lines", r and r["growth"], 4.2)
    r = find("code", "object", lambda r: r["size"] == main_lines)
    verdict(f"code object: peak MB ({main_lines:,} lines)", r and r["rss"], 16)
    refs_lines = SHAPES["refs"][scale][1][0]
    r = find("refs", "object", lambda r: r["size"] == refs_lines)
    verdict(f"refs object: peak MB ({refs_lines:,} pending)", r and r["rss"], 40)
    return "\n".join(lines)


def machine():
    cpu = "unknown processor"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores"


# ---------------------------------------------------------------- modes

def scale_of(args):
    return "smoke" if args.smoke else "quick" if args.quick else "full"


def shapes_of(args):
    names = args.only.split(",") if args.only else list(SHAPES)
    for n in names:
        if n not in SHAPES:
            die(f"no shape {n}; shapes: {', '.join(SHAPES)}")
    return names


def do_measure(args, cache, work):
    scale = scale_of(args)
    use_callgrind = not args.no_callgrind
    if use_callgrind and not shutil.which("valgrind"):
        print("bench: valgrind not found; no instruction counts", file=sys.stderr)
        use_callgrind = False
    rows = []
    for shape in shapes_of(args):
        counted_size, sizes = SHAPES[shape][scale]
        all_sizes = sorted(set(sizes) | ({counted_size} if use_callgrind else set()))
        for lines in all_sizes:
            src = source(cache, shape, lines)
            real = count_lines(src)
            for mode in MODES:
                row = measure(args, shape, mode, src, real, work,
                              use_callgrind and lines == counted_size)
                row["size"] = lines
                if lines == sizes[-1] and len(sizes) > 1:
                    prev = next(r for r in rows if r["shape"] == shape and r["mode"] == mode
                                and r["size"] == sizes[-2])
                    row["growth"] = row["q"] / prev["q"]
                rows.append(row)
                print(f"  {shape:<7}{real:>10,} lines  {mode:<7} {row['q'] * 1000:9.1f} ms",
                      file=sys.stderr, flush=True)
    report = [f"qvasm benchmark, {time.strftime('%Y-%m-%d')}, {machine()}",
              f"median of {args.runs} alternating runs each; instructions counted by callgrind",
              "", table(rows), "", "Targets:", check_targets(rows, scale)]
    text = "\n".join(report)
    print(text)
    if args.markdown:
        Path(args.markdown).write_text(text + "\n")


def masked_object(path):
    data = Path(path).read_bytes()
    if data[:4] == b"\x98\x09\x01\x01":
        data = data[:4] + b"\0\0\0\0" + data[8:]
    return data


def same_file(a, b, obj=False):
    if not os.path.exists(a) or not os.path.exists(b):
        return os.path.exists(a) == os.path.exists(b)
    if obj:
        return masked_object(a) == masked_object(b)
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def do_compare(args, cache, work):
    scale = scale_of(args)
    dirs = [work / "old", work / "new"]
    bins = [os.path.abspath(b) for b in args.compare]
    differences = checked = 0
    for shape in shapes_of(args):
        counted_size, sizes = SHAPES[shape][scale]
        for lines in sorted(set(sizes) | {counted_size}):
            src = source(cache, shape, lines)
            for mode in MODES:
                statuses = []
                for d, b in zip(dirs, bins):
                    d.mkdir(exist_ok=True)
                    for f in d.iterdir():
                        f.unlink()
                    statuses.append(run(qvasm_cmd(b, shape, mode, src), str(d))[0])
                diff = []
                if statuses[0] != statuses[1]:
                    diff.append(f"status {statuses[0]} and {statuses[1]}")
                for name, obj in (("stderr", False), ("out.qvo", True), ("out.lst", False),
                                  ("out.tex", False)):
                    if not same_file(dirs[0] / name, dirs[1] / name, obj):
                        diff.append(name)
                checked += 1
                verdict = "identical" if not diff else "DIFFERENT: " + ", ".join(diff)
                differences += bool(diff)
                print(f"{shape:<7}{lines:>10,} lines  {mode:<7} {verdict}", flush=True)
    print(f"{checked - differences} identical, {differences} different")
    sys.exit(1 if differences else 0)


def subsystem(path):
    m = re.search(r"(?:^|/)(src/[^/]+/[^/:]+)$", path)  # the tool may drop the directory
    if m:
        return m.group(1)
    if "ld-linux" in path or "/elf/" in path or "dl-" in path:
        return "(program loader)"
    if path.startswith("/usr/include/"):
        return path[len("/usr/include/"):] + " (inlined)"
    return "(C library)"


def do_profile(args, cache, work):
    if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
        die("the profile needs valgrind and callgrind_annotate")
    scale = scale_of(args)
    lines = SHAPES["code"][scale][0]
    src = source(cache, "code", lines)
    for mode in MODES:
        cmd = qvasm_cmd(args.profile, "code", mode, src)
        total = callgrind(cmd, str(work))
        out = subprocess.run(["callgrind_annotate", "--threshold=100", "--inclusive=no",
                              "--auto=no", str(work / "callgrind.out")], capture_output=True,
                             text=True, check=True).stdout
        by_file, by_function = {}, []
        for line in out.splitlines():
            m = re.match(r"\s*([\d,]+) \([^)]*\)\s+(.+?):(.+?)(?: \[.*\])?$", line)
            if not m or m.group(2) == "PROGRAM TOTALS":
                continue
            n = int(m.group(1).replace(",", ""))
            key = subsystem(m.group(2))
            by_file[key] = by_file.get(key, 0) + n
            by_function.append((n, f"{key}: {m.group(3)}"))
        print(f"\n## code, {count_lines(src):,} lines, {mode}: {total:,} instructions "
              f"({total / lines:.0f} per line)\n")
        print("| where | instructions | share |\n|---|---|---|")
        for key, n in sorted(by_file.items(), key=lambda kv: -kv[1]):
            if n * 200 >= total:
                print(f"| {key} | {n:,} | {100 * n / total:.1f}% |")
        print("\nHeaviest functions (exclusive; inlined code counts where it is written):\n")
        for n, name in sorted(by_function, reverse=True)[:15]:
            print(f"    {n:>12,}  {100 * n / total:5.1f}%  {name}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--qvasm")
    ap.add_argument("--floor")
    ap.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"))
    ap.add_argument("--profile", metavar="QVASM")
    ap.add_argument("--quick", action="store_true", help="sources a tenth or a fifth the size")
    ap.add_argument("--smoke", action="store_true", help="tiny sources, one run: checks the script")
    ap.add_argument("--runs", type=int, help="timed runs of each program (default 7, quick 5)")
    ap.add_argument("--only", help="comma-separated shapes: " + ",".join(SHAPES))
    ap.add_argument("--no-callgrind", action="store_true")
    ap.add_argument("--markdown", help="also write the report to this file")
    ap.add_argument("--cache", help="where generated sources are kept")
    args = ap.parse_args()
    if args.runs is None:
        args.runs = 1 if args.smoke else 5 if args.quick else 7
    cache = Path(args.cache or ROOT / "build" / "bench-sources")
    cache.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="qvasm-bench-") as tmp:
        work = Path(tmp)
        if args.compare:
            do_compare(args, cache, work)
        elif args.profile:
            do_profile(args, cache, work)
        else:
            if not args.qvasm or not args.floor:
                die("say --qvasm and --floor (or run bench/run.sh)")
            args.qvasm, args.floor = os.path.abspath(args.qvasm), os.path.abspath(args.floor)
            do_measure(args, cache, work)


if __name__ == "__main__":
    main()
