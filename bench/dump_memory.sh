#!/usr/bin/env bash
# qvdump's peak memory on the benchmark's large objects, view by view.
#
#   bash bench/dump_memory.sh [--qvasm Q] [--qvdump D] [--dir DIR] [SHAPE:LINES...]
#
# For each SHAPE:LINES (default code:1000000 code:4000000 long:230000),
# writes the source of that shape and size with gen_source.py (kept in DIR,
# default build/bench-dump, and made again only when missing), assembles it
# (the long shape with -b 1024), and runs every view of qvdump on the object
# with its output to /dev/null, under /usr/bin/time. Prints one row per
# view: the object's size, the peak resident memory (MiB) and its ratio to
# the object's size, and the wall time. Q and D default to build/release.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
qvasm=$root/build/release/qvasm
qvdump=$root/build/release/qvdump
dir=$root/build/bench-dump
sizes=()
while [ $# -gt 0 ]; do
  case $1 in
    --qvasm) qvasm=$2; shift 2 ;;
    --qvdump) qvdump=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) sizes+=("$1"); shift ;;
  esac
done
[ ${#sizes[@]} -gt 0 ] || sizes=(code:1000000 code:4000000 long:230000)
mkdir -p "$dir"

printf '| source | object MB | view | peak MiB | peak / object | s |\n|---|---|---|---|---|---|\n'
for size in "${sizes[@]}"; do
  shape=${size%%:*} n=${size#*:}
  src=$dir/$shape$n.qvs obj=$dir/$shape$n.qvo
  buffer=()
  [ "$shape" = long ] && buffer=(-b 1024)
  [ -s "$src" ] || python3 "$root/bench/gen_source.py" --shape "$shape" --lines "$n" -o "$src"
  [ -s "$obj" ] || "$qvasm" "${buffer[@]}" -o "$obj" "$src"
  bytes=$(stat -L -c %s "$obj")
  for view in --records --check -d --memory -s --source --json; do
    # %M: the peak resident set in KiB; %e: the wall time in seconds.
    read -r kib secs < <(/usr/bin/time -f '%M %e' "$qvdump" "$view" "$obj" 2>&1 >/dev/null | tail -1)
    python3 -c "import sys; n, b, v, k, s = sys.argv[1:]; \
print(f'| {n} | {int(b) / 1e6:.1f} | {v} | {int(k) / 1024:.1f} | {int(k) * 1024 / int(b):.2f} | {s} |')" \
      "$shape, $n lines" "$bytes" "$view" "$kib" "$secs"
  done
done
