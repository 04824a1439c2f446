#!/usr/bin/env bash
# The one test command: a Release build and a sanitizer build, each with all
# of its tests, then a coverage build with its report and a run of each
# libFuzzer target. With --quick, the Release build and its tests only, but
# for the two that take most of their time and only repeat other tests in
# another way: the end-to-end cases under valgrind and the fuzzer's smoke run.
# Works from any directory; exits non-zero if anything fails.
set -euo pipefail

quick=no
case "${1:-}" in
  "") ;;
  --quick) quick=yes ;;
  *)
    echo "usage: $0 [--quick]" >&2
    exit 2
    ;;
esac

cd "$(dirname "${BASH_SOURCE[0]}")/.."

jobs=$(nproc)
# Sanitizer findings end the run with a stack trace (the build does not recover).
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A refused allocation (an absurd -b) returns null as in a release build, so
# the program reports "No room for ..." instead of the sanitizer aborting.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1}

status=0
ctest_args=()
if [ "${quick}" = yes ]; then
  ctest_args=(-E '^(e2e_memcheck|fuzz_smoke)$')
fi

build_and_test() {
  local dir=$1
  shift
  echo "=== ${dir}: configure and build"
  cmake -S . -B "${dir}" -G Ninja "$@"
  cmake --build "${dir}" -j "${jobs}"
  echo "=== ${dir}: test"
  if ! (cd "${dir}" && ctest --output-on-failure -j "${jobs}" "${ctest_args[@]}"); then
    echo "=== ${dir}: TESTS FAILED"
    status=1
  fi
}

build_and_test build/release -DCMAKE_BUILD_TYPE=Release -DQVASM_TESTS=ON
if [ "${quick}" = yes ]; then
  [ "${status}" -eq 0 ] && echo "=== the release build's tests passed (--quick)"
  exit "${status}"
fi
build_and_test build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVASM_SANITIZE=ON -DQVASM_TESTS=ON

# Coverage of the whole suite, per file, held to its minimum: the assembler
# and qvdump at theirs, the simulator and the editor tools (newer, their
# protocol servers' JSON code full of branches) at the figures they have
# reached.
echo "=== build/coverage: line and branch coverage"
if ! bash tests/coverage.sh --min-lines "${QVASM_MIN_LINES:-100}" --min-branches "${QVASM_MIN_BRANCHES:-97}" \
    --area "sim/=${QVSIM_MIN_LINES:-97},${QVSIM_MIN_BRANCHES:-75}" \
    --area "lsp/=${QVLSP_MIN_LINES:-99},${QVLSP_MIN_BRANCHES:-68}"; then
  echo "=== build/coverage: FAILED"
  status=1
fi

# Each libFuzzer target for a while (QVASM_FUZZ_SECONDS, default 120).
echo "=== build/fuzz: libFuzzer"
if ! bash tests/fuzz/run_libfuzzer.sh --seconds "${QVASM_FUZZ_SECONDS:-120}"; then
  echo "=== build/fuzz: FAILED"
  status=1
fi

if [ "${status}" -eq 0 ]; then
  echo "=== all tests passed"
fi
exit "${status}"
