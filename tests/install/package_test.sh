#!/usr/bin/env bash
# Builds the Debian package of a build (cpack -G DEB), checks its name,
# version and contents as Debian lays them out (copyright, changelog.gz of
# this version, compressed manual pages, the Emacs site-start file as a
# conffile, the language server and the formatter when they are built, the
# Neovim files), has lintian find neither an error nor a warning in it, unpacks
# it into a scratch root (dpkg -x), assembles an example with the unpacked
# program (and runs it with the unpacked qvsim, when the build directory
# holds qvsim) and, where emacs is installed, opens a .qvs file in an Emacs
# that loads only the unpacked site-start file; where nvim is installed,
# Neovim runs the unpacked server through the unpacked Lua set-up.
#
# Exits 77 (skipped) without dpkg, unless CI is set; without lintian the
# lintian check fails under CI and is skipped with a note elsewhere.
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

if command -v lintian >/dev/null 2>&1; then
  # Overrides, if ever needed, go in the package with their reason beside
  # them; there are none.
  if ! lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$work/lintian" 2>&1; then
    fail "lintian: $(grep -v 'root privileges' "$work/lintian")"
  fi
elif [ -n "${CI:-}" ]; then
  fail "lintian is not installed (bash tools/setup.sh test installs it)"
else
  echo "NOTE: lintian is not installed; the package was not linted"
fi

root=$work/root
dpkg -x "$deb" "$root" || fail "dpkg -x failed"
for file in usr/bin/qvasm usr/share/man/man1/qvasm.1.gz usr/share/man/man5/qvasm.5.gz \
    usr/share/doc/qvasm/copyright usr/share/doc/qvasm/changelog.gz \
    usr/share/doc/qvasm/README.md usr/share/doc/qvasm/language.md usr/share/doc/qvasm/machine.md \
    usr/share/doc/qvasm/listing.tex usr/share/doc/qvasm/examples/hello.qvs \
    usr/share/doc/qvasm/examples/Makefile usr/share/cmake/qvasm/qvasm-config.cmake \
    usr/share/vim/vimfiles/syntax/qvasm.vim usr/share/emacs/site-lisp/qvasm-mode.el \
    usr/share/nvim/site/syntax/qvasm.vim usr/share/nvim/site/lua/qvasm_lsp.lua \
    usr/share/nvim/site/lua/qvasm_dap.lua etc/emacs/site-start.d/50qvasm.el; do
  [ -f "$root/$file" ] || fail "the package lacks /$file"
done
if [ -n "$(cd "$root" && find . -path ./usr/share/man -prune -o -name '*.[15]' -print)" ] \
    || [ -n "$(cd "$root" && find usr/share/man -type f ! -name '*.gz')" ]; then
  fail "the package holds uncompressed manual pages"
fi
first=$(gzip -dc "$root/usr/share/doc/qvasm/changelog.gz" 2>/dev/null | head -1)
[ "${first%%;*}" = "qvasm ($version) unstable" ] \
  || fail "the changelog's latest entry is not version $version: $first"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles" 2>/dev/null)" = /etc/emacs/site-start.d/50qvasm.el ] \
  || fail "the conffiles are not the site-start file: $(cat "$work/control/conffiles" 2>&1)"
if [ "$have_qvdump" = 1 ]; then
  [ -x "$root/usr/bin/qvdump" ] || fail "the package lacks /usr/bin/qvdump"
  [ -f "$root/usr/share/man/man1/qvdump.1.gz" ] || fail "the package lacks qvdump.1.gz"
fi
have_qvsim=0
[ -f "$build/qvsim" ] && have_qvsim=1
if [ "$have_qvsim" = 1 ]; then
  [ -x "$root/usr/bin/qvsim" ] || fail "the package lacks /usr/bin/qvsim"
  [ -f "$root/usr/share/man/man1/qvsim.1.gz" ] || fail "the package lacks qvsim.1.gz"
fi
# The playground, where the build made it: the page as it was built.
if [ -f "$build/web/playground/index.html" ]; then
  cmp -s "$build/web/playground/index.html" "$root/usr/share/doc/qvasm/playground/index.html" \
    || fail "the package lacks the playground's page, or holds another"
fi
for program in qvasm-lsp qvfmt; do
  if [ -f "$build/$program" ]; then
    [ -x "$root/usr/bin/$program" ] || fail "the package lacks /usr/bin/$program"
    [ -f "$root/usr/share/man/man1/$program.1.gz" ] || fail "the package lacks $program.1.gz"
  fi
done
if command -v nvim >/dev/null 2>&1 && [ -f "$build/qvasm-lsp" ]; then
  python3 "$(dirname "$0")/../editors/nvim_lsp_test.py" --server "$root/usr/bin/qvasm-lsp" \
    --runtime "$root/usr/share/nvim/site" >"$work/nvim" 2>&1 \
    || fail "Neovim with the package's set-up and server: $(cat "$work/nvim")"
fi
if command -v emacs >/dev/null 2>&1; then
  python3 "$(dirname "$0")/../editors/emacs_test.py" --qvasm "$root/usr/bin/qvasm" --root "$root" \
    >"$work/emacs" 2>&1 || fail "Emacs with the package's site-start file: $(cat "$work/emacs")"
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
