#!/usr/bin/env bash
# Builds the Debian package of a build (cpack -G DEB), checks its name,
# version and contents, unpacks it into a scratch root (dpkg -x) and
# assembles an example with the unpacked program (and runs it with the
# unpacked qvsim, when the build directory holds qvsim).
#
# Exits 77 (skipped) without dpkg, unless CI is set.
# Usage: package_test.sh BUILD_DIR VERSION HAVE_QVDUMP(0|1)
set -u

build=$1 version=$2 have_qvdump=$3
if ! command -v dpkg >/dev/null 2>&1; then
  echo "SKIPPED: dpkg is not installed"
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

if ! (cd "$build" && cpack -G DEB -B "$work/out" --config CPackConfig.cmake) >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "0 passed, 1 failed"
  exit 1
fi
debs=("$work"/out/qvasm_"$version"_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  ls "$work/out"
  echo "FAIL: no package qvasm_${version}_*.deb"
  echo "0 passed, 1 failed"
  exit 1
fi
deb=${debs[0]}

[ "$(dpkg -f "$deb" Package)" = qvasm ] || fail "Package is '$(dpkg -f "$deb" Package)'"
[ "$(dpkg -f "$deb" Version)" = "$version" ] || fail "Version is '$(dpkg -f "$deb" Version)'"
[ -n "$(dpkg -f "$deb" Maintainer)" ] || fail "no Maintainer"

root=$work/root
dpkg -x "$deb" "$root" || fail "dpkg -x failed"
for file in usr/bin/qvasm usr/share/man/man1/qvasm.1 usr/share/man/man5/qvasm.5 \
    usr/share/doc/qvasm/language.md usr/share/doc/qvasm/machine.md usr/share/doc/qvasm/listing.tex \
    usr/share/doc/qvasm/examples/hello.qvs usr/share/vim/vimfiles/syntax/qvasm.vim \
    usr/share/emacs/site-lisp/qvasm-mode.el; do
  [ -f "$root/$file" ] || fail "the package lacks /$file"
done
if [ "$have_qvdump" = 1 ]; then
  [ -x "$root/usr/bin/qvdump" ] || fail "the package lacks /usr/bin/qvdump"
  [ -f "$root/usr/share/man/man1/qvdump.1" ] || fail "the package lacks qvdump.1"
fi
have_qvsim=0
[ -f "$build/qvsim" ] && have_qvsim=1
if [ "$have_qvsim" = 1 ]; then
  [ -x "$root/usr/bin/qvsim" ] || fail "the package lacks /usr/bin/qvsim"
  [ -f "$root/usr/share/man/man1/qvsim.1" ] || fail "the package lacks qvsim.1"
fi

mkdir "$work/run"
if (cd "$work/run" && "$root/usr/bin/qvasm" -l hello.lst -o hello.qvo \
    "$root/usr/share/doc/qvasm/examples/hello.qvs") >"$work/asm" 2>&1 && [ ! -s "$work/asm" ]; then
  grep -q '^Symbol table:$' "$work/run/hello.lst" || fail "the listing has no symbol table"
  [ "$(head -c 4 "$work/run/hello.qvo" | od -An -tx1 | tr -d ' \n')" = 98090101 ] \
    || fail "hello.qvo does not begin with the preamble"
  if [ "$have_qvsim" = 1 ]; then
    out=$(cd "$work/run" && "$root/usr/bin/qvsim" hello.qvo </dev/null 2>&1)
    [ "$out" = "Hello, world!" ] || fail "the packaged qvsim on hello.qvo: $out"
  fi
else
  fail "the packaged qvasm on hello.qvs: $(cat "$work/asm")"
fi

if [ "$failed" = 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit "$failed"
