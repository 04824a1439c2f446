#!/usr/bin/env bash
# Installs a build into a scratch prefix (cmake --install) and checks that the
# installed programs work and that every documented file is where the README
# says: programs in bin/, manual pages in share/man/, the guide, the machine
# reference, listing.tex and the examples in share/doc/qvasm/, the editor
# files where the editors look. Each installed example is assembled with the
# installed qvasm (and checked with the installed qvdump, when it is built).
# qvsim counts as built when the build directory holds it.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION HAVE_QVDUMP(0|1)
set -u

build=$1 source=$2 version=$3 have_qvdump=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "0 passed, 1 failed"
  exit 1
fi

have_qvsim=0
[ -f "$build/qvsim" ] && have_qvsim=1
programs=qvasm
[ "$have_qvdump" = 1 ] && programs="$programs qvdump"
[ "$have_qvsim" = 1 ] && programs="$programs qvsim"
installed=$(cd "$prefix/bin" && ls | tr '\n' ' ')
[ "$installed" = "$programs " ] || fail "bin/ holds '$installed', expected '$programs '"

expect_same() {  # installed path, source path
  if [ ! -f "$prefix/$1" ]; then
    fail "$1 is not installed"
  elif ! cmp -s "$prefix/$1" "$source/$2"; then
    fail "$1 differs from $2"
  fi
}
expect_same share/man/man1/qvasm.1 docs/qvasm.1
expect_same share/man/man5/qvasm.5 docs/qvasm.5
expect_same share/doc/qvasm/language.md docs/language.md
expect_same share/doc/qvasm/machine.md docs/machine.md
expect_same share/doc/qvasm/README.md README.md
expect_same share/doc/qvasm/listing.tex examples/listing.tex
expect_same share/vim/vimfiles/syntax/qvasm.vim editors/vim/syntax/qvasm.vim
expect_same share/vim/vimfiles/compiler/qvasm.vim editors/vim/compiler/qvasm.vim
expect_same share/vim/vimfiles/ftdetect/qvasm.vim editors/vim/ftdetect/qvasm.vim
expect_same share/vim/vimfiles/ftplugin/qvasm.vim editors/vim/ftplugin/qvasm.vim
expect_same share/emacs/site-lisp/qvasm-mode.el editors/emacs/qvasm-mode.el
for example in "$source"/examples/*.qvs; do
  expect_same "share/doc/qvasm/examples/$(basename "$example")" "examples/$(basename "$example")"
done
if [ "$have_qvdump" = 1 ]; then
  expect_same share/man/man1/qvdump.1 docs/qvdump.1
  "$prefix/bin/qvdump" --version >"$work/version" 2>&1 || fail "qvdump --version failed"
  grep -q -F "$version" "$work/version" || fail "qvdump --version does not print $version: $(cat "$work/version")"
fi
if [ "$have_qvsim" = 1 ]; then
  expect_same share/man/man1/qvsim.1 docs/qvsim.1
  "$prefix/bin/qvsim" --version >"$work/version" 2>&1 || fail "qvsim --version failed"
  grep -q -F "$version" "$work/version" || fail "qvsim --version does not print $version: $(cat "$work/version")"
fi

# The installed programs on the installed examples, away from the build.
mkdir "$work/run"
for example in "$prefix"/share/doc/qvasm/examples/*.qvs; do
  name=$(basename "$example" .qvs)
  if ! (cd "$work/run" && "$prefix/bin/qvasm" -o "$name.qvo" "$example") >"$work/out" 2>&1 \
      || [ -s "$work/out" ]; then
    fail "the installed qvasm on $name.qvs: $(cat "$work/out")"
    continue
  fi
  [ "$(head -c 4 "$work/run/$name.qvo" | od -An -tx1 | tr -d ' \n')" = 98090101 ] \
    || fail "$name.qvo does not begin with the preamble"
  if [ "$have_qvdump" = 1 ]; then
    "$prefix/bin/qvdump" --check "$work/run/$name.qvo" >"$work/out" 2>&1 \
      || fail "the installed qvdump --check on $name.qvo: $(cat "$work/out")"
  fi
done
if [ "$have_qvsim" = 1 ] && [ -f "$work/run/hello.qvo" ]; then
  (cd "$work/run" && "$prefix/bin/qvsim" hello.qvo </dev/null) >"$work/out" 2>"$work/err"
  status=$?
  [ "$status" = 0 ] && [ "$(cat "$work/out")" = "Hello, world!" ] && [ ! -s "$work/err" ] \
    || fail "the installed qvsim on hello.qvo: status $status, output '$(cat "$work/out")', $(cat "$work/err")"
fi

if [ "$failed" = 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit "$failed"
