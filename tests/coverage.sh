#!/usr/bin/env bash
# Line and branch coverage of the whole test suite, per source file.
#
#   bash tests/coverage.sh [--min-lines P] [--min-branches P] [--area PREFIX=L,B] [BUILD_DIR]
#
# Builds the programs and tests with gcc's --coverage (default directory
# build/coverage), runs every test, and prints the table of
# tests/coverage_report.py, with the lines never run and the branches never
# taken. Fails when a test fails or a total is below its minimum.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
min=()
dir="$root/build/coverage"
while [ $# -gt 0 ]; do
  case $1 in
    --min-lines | --min-branches | --area) min+=("$1" "$2"); shift 2 ;;
    *) dir=$1; shift ;;
  esac
done

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVASM_TESTS=ON \
  -DCMAKE_CXX_FLAGS="--coverage -O0" -DCMAKE_EXE_LINKER_FLAGS="--coverage" >/dev/null
cmake --build "$dir" -j "$(nproc)"
find "$dir" -name '*.gcda' -delete
# memcheck adds nothing to coverage and is slow on an unoptimised build.
(cd "$dir" && ctest --output-on-failure -j "$(nproc)" -E e2e_memcheck)
python3 "$root/tests/coverage_report.py" "$dir" --branches "${min[@]}"
