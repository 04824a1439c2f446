#!/usr/bin/env bash
# The per-line benchmark: qvasm against a program that merely reads the same
# source line by line (tools/readlines.cpp).
#
#   bash bench/run.sh                   build Release binaries, then measure
#   bash bench/run.sh --bin DIR         take DIR/qvasm and DIR/readlines as built
#   bash bench/run.sh --lines 500000    a smaller source (default 1500000)
#   bash bench/run.sh --runs 9          runs per figure (default 5)
#
# Without --bin the binaries are built in $QVASM_BENCH_BUILD (default
# ${TMPDIR:-/tmp}/qvasm-bench-build), reused and updated on later runs. The
# source is written by bench/gen_source.py into a temporary directory that is
# removed at the end. Each figure is the median wall time of the runs, after
# one warm-up run; the ratio is that median over the median of readlines.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=""
lines=1500000
runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$2; shift 2 ;;
    --lines) lines=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--bin DIR] [--lines N] [--runs N]" >&2; exit 2 ;;
  esac
done

if [ -z "$bin" ]; then
  bin=${QVASM_BENCH_BUILD:-${TMPDIR:-/tmp}/qvasm-bench-build}
  cmake -S "$root" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVASM_TESTS=OFF >/dev/null
  cmake --build "$bin" --target qvasm readlines >/dev/null
fi
for p in qvasm readlines; do
  [ -x "$bin/$p" ] || { echo "$0: no $bin/$p" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/gen_source.py" --lines "$lines" -o "$work/bench.qvs"

# One check outside the timing: the source must assemble cleanly.
if ! "$bin/qvasm" -o "$work/bench.qvo" "$work/bench.qvs" 2>"$work/err"; then
  echo "$0: qvasm failed on the generated source:" >&2
  head -20 "$work/err" >&2
  exit 1
fi

python3 - "$bin" "$work" "$runs" <<'EOF'
import os, statistics, subprocess, sys, time

bin_dir, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
src = os.path.join(work, "bench.qvs")
qv = os.path.join(bin_dir, "qvasm")
obj = os.path.join(work, "bench.qvo")
lst = os.path.join(work, "bench.lst")
tex = os.path.join(work, "bench.tex")

def median_time(cmd):
    times = []
    for i in range(runs + 1):  # the first run warms the caches and is not counted
        start = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        if i:
            times.append(time.perf_counter() - start)
    return statistics.median(times)

size = os.path.getsize(src)
with open(src, "rb") as f:
    count = sum(1 for _ in f)
print(f"source: {count} lines, {size} bytes; median of {runs} runs")
base = median_time([os.path.join(bin_dir, "readlines"), src])
print(f"{'readlines':<14}{base:8.3f} s")
for name, extra in (("qvasm", []), ("qvasm -l", ["-l", lst]), ("qvasm -l -t", ["-l", lst, "-t", tex])):
    t = median_time([qv] + extra + ["-o", obj, src])
    print(f"{name:<14}{t:8.3f} s   ratio {t / base:5.1f}   {t / count * 1e9:6.0f} ns/line")
EOF
