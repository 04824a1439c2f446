#!/usr/bin/env bash
# The benchmark: qvasm against the floor program (bench/floor.cpp) on
# generated sources; bench/README.md explains every figure.
#
#   bash bench/run.sh                    build, then measure (a few minutes)
#   bash bench/run.sh --quick            smaller sources, fewer runs
#   bash bench/run.sh --smoke            tiny sources, one run: checks the script
#   bash bench/run.sh --only code,refs   some shapes only (code labels refs long)
#   bash bench/run.sh --runs 9           timed runs of each program
#   bash bench/run.sh --no-callgrind     wall times only
#   bash bench/run.sh --markdown FILE    also write the report to FILE
#   bash bench/run.sh --compare OLD NEW  byte-compare two qvasm binaries on
#                                        every source (add --quick to shorten)
#   bash bench/run.sh --profile          where the instructions go
#   bash bench/run.sh --qvasm Q --floor F   use these binaries, build nothing
#
# Binaries are built in build/bench (Release), and for --profile in
# build/bench-prof (Release with debug information); generated sources are
# kept in build/bench-sources and made again when the generator changes.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=true
profile=false
for a in "$@"; do
  case $a in
    --qvasm | --compare) build=false ;;
    --profile) profile=true ;;
  esac
done

if $profile; then
  dir=$root/build/bench-prof
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVASM_TESTS=OFF \
    -DCMAKE_CXX_FLAGS=-g >/dev/null
  cmake --build "$dir" --target qvasm -j 4 >/dev/null
  args=()
  for a in "$@"; do [ "$a" = --profile ] || args+=("$a"); done
  exec python3 "$root/bench/bench.py" --profile "$dir/qvasm" "${args[@]}"
fi
if $build; then
  dir=$root/build/bench
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVASM_TESTS=OFF >/dev/null
  cmake --build "$dir" --target qvasm floor -j 4 >/dev/null
  exec python3 "$root/bench/bench.py" --qvasm "$dir/qvasm" --floor "$dir/floor" "$@"
fi
exec python3 "$root/bench/bench.py" "$@"
