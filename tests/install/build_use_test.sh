#!/usr/bin/env bash
# qvasm in other people's builds, from a scratch install (cmake --install):
# the installed examples/Makefile with make, and the installed CMake
# functions (find_package(qvasm)) in a scratch project, under Ninja and
# under Unix Makefiles. For each: a clean build succeeds; after an error is
# put into a source, the build fails, and fails again when run a second
# time (a run with errors writes a complete object, which must not be
# taken as up to date); once the error is fixed the build succeeds, and a
# build after that has nothing to do.
#
# Usage: build_use_test.sh BUILD_DIR SOURCE_DIR
set -u

build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
passed=0 failed=0
fail() {
  echo "FAIL $1: $2"
  failed=$((failed + 1))
}

if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "0 passed, 1 failed"
  exit 1
fi
export PATH=$prefix/bin:$PATH
preamble() { [ "$(head -c 4 "$1" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 98090101 ]; }

# The cycle, on one source of a project. $1 names the check, $2 the source
# to break, $3 the object it gives; the remaining words are the build
# command, whose output is kept for the failure message.
cycle() {
  local name=$1 src=$2 obj=$3
  shift 3
  local build_cmd=("$@") log=$work/$name.log
  if ! "${build_cmd[@]}" >"$log" 2>&1 || ! preamble "$obj"; then
    fail "$name" "the first build: $(tail -5 "$log")"
    return
  fi
  cp "$src" "$work/$name.good"
  touch -d '-10 seconds' "$obj"  # older than the edit below, even on a coarse clock
  printf '        FOO   1\n' >>"$src"
  local round
  for round in 1 2; do
    if "${build_cmd[@]}" >"$log" 2>&1; then
      fail "$name" "build $round after the error succeeded: $(tail -5 "$log")"
      return
    fi
    grep -q "unknown operation code \`FOO'" "$log" \
      || { fail "$name" "build $round after the error did not run qvasm: $(tail -5 "$log")"; return; }
  done
  cp "$work/$name.good" "$src"
  if ! "${build_cmd[@]}" >"$log" 2>&1 || ! preamble "$obj"; then
    fail "$name" "the build after the fix: $(tail -5 "$log")"
    return
  fi
  local stamp
  stamp=$(stat -c %Y.%y "$obj")
  sleep 1
  if ! "${build_cmd[@]}" >"$log" 2>&1 || [ "$(stat -c %Y.%y "$obj")" != "$stamp" ]; then
    fail "$name" "a build with nothing changed assembled again: $(tail -5 "$log")"
    return
  fi
  passed=$((passed + 1))
}

# The Makefile, on a copy of the installed examples.
mkdir "$work/make"
cp "$prefix"/share/doc/qvasm/examples/* "$work/make/"
if [ ! -f "$work/make/Makefile" ]; then
  fail make "no Makefile is installed with the examples"
else
  (cd "$work/make" && make -s clean >/dev/null)
  cycle make "$work/make/hello.qvs" "$work/make/hello.qvo" make -C "$work/make"
  for example in "$work"/make/*.qvs; do
    preamble "${example%.qvs}.qvo" || fail make "$(basename "$example") was not assembled"
  done
fi

# The CMake functions, found under the prefix.
mkdir -p "$work/project/src"
cp "$source/examples/hello.qvs" "$work/project/src/"
cat >"$work/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(scratch NONE)
find_package(qvasm 1.0 REQUIRED)
qvasm_add_object(hello src/hello.qvs LISTING hello.lst OPTIONS -x)
EOF
for generator in Ninja "Unix Makefiles"; do
  dir=$work/project/build-${generator// /-}
  if ! cmake -S "$work/project" -B "$dir" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" \
      >"$work/configure.log" 2>&1; then
    fail "cmake $generator" "configure: $(tail -5 "$work/configure.log")"
    continue
  fi
  grep -q "^QVASM_EXECUTABLE:FILEPATH=$prefix/bin/qvasm$" "$dir/CMakeCache.txt" \
    || fail "cmake $generator" "QVASM_EXECUTABLE is not the installed qvasm"
  cycle "cmake-${generator// /-}" "$work/project/src/hello.qvs" "$dir/hello.qvo" \
    cmake --build "$dir"
  grep -q '^Symbol table:$' "$dir/hello.lst" 2>/dev/null \
    || fail "cmake $generator" "no listing hello.lst"
done

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
