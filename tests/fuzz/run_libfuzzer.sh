#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one on its seed
# corpus and dictionary.
#
#   bash tests/fuzz/run_libfuzzer.sh [--seconds N] [--jobs J] [--build DIR] [TARGET...]
#
# Each target runs N seconds (default 120) in J processes (default 1), on a
# scratch copy of its committed corpus, so the checkout is never written;
# the targets run side by side, as many at once as the processors allow.
# A finding ends the run with status 1; the input that caused it is kept in
# DIR/findings/TARGET/ and can be replayed with
#   DIR/tests/fuzz/TARGET FILE
# The figures of each run (executions, executions per second, edges
# covered) are printed at the end. QVASM_FUZZ_BUDGET scales the slow-input
# budget (tests/fuzz/README.md).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
seconds=120
jobs=1
build="$root/build/fuzz"
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -*) echo "usage: $0 [--seconds N] [--jobs J] [--build DIR] [TARGET...]" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(qvasm qvdump qvsim lsp)
# The targets run in scratch directories: a relative DIR must still find them.
mkdir -p "$build"
build=$(cd "$build" && pwd)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVASM_FUZZ=ON -DQVASM_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One target's run; its report goes to $reports/$t, its verdict to
# $reports/$t.status.
fuzz_one() {
  local t=$1 out="$reports/$1" rc
  local bin="$build/tests/fuzz/fuzz_$t"
  if [ ! -x "$bin" ]; then
    echo "no fuzz target $t in $build" >"$out"
    echo 1 >"$out.status"
    return
  fi
  local work
  work=$(mktemp -d)
  cp -r "$root/tests/fuzz/corpus/$t" "$work/corpus"
  local findings="$build/findings/$t"
  mkdir -p "$findings"
  local parallel=()
  [ "$jobs" -le 1 ] || parallel=(-jobs="$jobs" -workers="$jobs")
  {
    echo "=== fuzz_$t: $seconds s, $jobs job(s)"
    set +e
    (cd "$work" && "$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -rss_limit_mb=2048 -dict="$root/tests/fuzz/$t.dict" -print_final_stats=1 \
        -artifact_prefix="$findings/" "${parallel[@]}" corpus >"$work/log" 2>&1)
    rc=$?
    set -e
    [ "$jobs" -le 1 ] || cat "$work"/fuzz-*.log >>"$work/log" 2>/dev/null || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/log" || true
    grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$work/log" | tail -1 || true
    if [ $rc -ne 0 ] || grep -q -E 'ERROR: (libFuzzer|AddressSanitizer)|runtime error:' "$work/log"; then
      echo "=== fuzz_$t: FINDING (status $rc); inputs in $findings"
      grep -E -A30 'ERROR:|runtime error:|fuzz_[a-z]+: ' "$work/log" | head -60
      echo 1 >"$out.status"
    else
      echo 0 >"$out.status"
    fi
  } >"$out" 2>&1
  rm -rf "$work"
}

# The targets run side by side, as many at once as there are processors
# for their jobs, each for its whole time; the reports print in order.
reports=$(mktemp -d)
at_once=$(( $(nproc) / jobs ))
[ "$at_once" -ge 1 ] || at_once=1
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$at_once" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait
status=0
for t in "${targets[@]}"; do
  cat "$reports/$t"
  [ "$(cat "$reports/$t.status" 2>/dev/null || echo 1)" = 0 ] || status=1
done
rm -rf "$reports"
exit $status
