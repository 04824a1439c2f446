#!/usr/bin/env bash
# Installs a build into a scratch prefix (cmake --install) and checks that the
# installed programs work and that every documented file is where the README
# says: programs in bin/, compressed manual pages in share/man/, the guide,
# the machine reference, listing.tex, the copyright, the changelog and the
# examples with their Makefile in share/doc/qvasm/, the CMake functions in
# share/cmake/qvasm/, the editor files where the editors look and the Emacs
# site-start file in etc/emacs/site-start.d/. The installed Markdown files
# must be right where they are: every relative link resolves there, and no
# command runs a program from ./build/ but where it builds one first. Each
# installed example is assembled with the installed qvasm (and checked with
# the installed qvdump, when it is built), and the installed language server
# answers an editor's first requests. qvsim, qvasm-lsp and qvfmt count as
# built when the build directory holds them.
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
have_lsp=0
[ -f "$build/qvasm-lsp" ] && have_lsp=1
have_qvfmt=0
[ -f "$build/qvfmt" ] && have_qvfmt=1
programs=qvasm
[ "$have_qvdump" = 1 ] && programs="$programs qvdump"
[ "$have_qvsim" = 1 ] && programs="$programs qvsim"
[ "$have_lsp" = 1 ] && programs="$programs qvasm-lsp"
[ "$have_qvfmt" = 1 ] && programs="$programs qvfmt"
programs=$(printf '%s\n' $programs | LC_ALL=C sort | tr '\n' ' ')
installed=$(cd "$prefix/bin" && ls | LC_ALL=C sort | tr '\n' ' ')
[ "$installed" = "$programs" ] || fail "bin/ holds '$installed', expected '$programs'"

expect_same() {  # installed path, source path
  if [ ! -f "$prefix/$1" ]; then
    fail "$1 is not installed"
  elif ! cmp -s "$prefix/$1" "$source/$2"; then
    fail "$1 differs from $2"
  fi
}
expect_gzip() {  # installed path, source path: compressed as Debian wants it
  if [ ! -f "$prefix/$1" ]; then
    fail "$1 is not installed"
  elif ! gzip -dc "$prefix/$1" | cmp -s - "$source/$2"; then
    fail "$1 does not uncompress to $2"
  elif [ "$(od -An -tx1 -j3 -N5 "$prefix/$1" | tr -d ' ')" != 0000000000 ]; then
    fail "$1 carries a name or a time stamp"
  fi
}
expect_markdown() {  # installed path, source path: the same but for links and ./build/
  if [ ! -f "$prefix/$1" ]; then
    fail "$1 is not installed"
  elif ! diff <(sed -e 's,\[\(qv[-a-z]*([15])\)\]([a-z/]*qv[-a-z]*\.[15]),\1,g' \
                     -e 's,](docs/,](,g' -e '/cmake --build/!s,\./build/qv,qv,g' "$source/$2") \
              "$prefix/$1" >"$work/diff"; then
    fail "$1 differs from $2 in more than its links and commands: $(head -20 "$work/diff")"
  fi
  if grep -n '\./build/' "$prefix/$1" | grep -v 'cmake --build' >"$work/grep"; then
    fail "$1 runs programs from ./build/: $(cat "$work/grep")"
  fi
}
expect_gzip share/man/man1/qvasm.1.gz docs/qvasm.1
expect_gzip share/man/man5/qvasm.5.gz docs/qvasm.5
expect_gzip share/doc/qvasm/changelog.gz packaging/changelog
expect_markdown share/doc/qvasm/language.md docs/language.md
expect_markdown share/doc/qvasm/machine.md docs/machine.md
expect_markdown share/doc/qvasm/README.md README.md
expect_same share/doc/qvasm/listing.tex examples/listing.tex
expect_same share/doc/qvasm/copyright packaging/copyright
expect_same share/doc/qvasm/examples/Makefile examples/Makefile
expect_same share/cmake/qvasm/qvasm.cmake cmake/qvasm.cmake
for file in qvasm-config.cmake qvasm-config-version.cmake; do
  [ -f "$prefix/share/cmake/qvasm/$file" ] || fail "share/cmake/qvasm/$file is not installed"
done
expect_same etc/emacs/site-start.d/50qvasm.el editors/emacs/qvasm-site-start.el
if ! python3 "$source/tests/install/check_links.py" "$prefix/share/doc/qvasm" >"$work/links"; then
  fail "links of the installed docs: $(grep -v '^ok' "$work/links")"
fi
expect_same share/vim/vimfiles/syntax/qvasm.vim editors/vim/syntax/qvasm.vim
expect_same share/vim/vimfiles/compiler/qvasm.vim editors/vim/compiler/qvasm.vim
expect_same share/vim/vimfiles/ftdetect/qvasm.vim editors/vim/ftdetect/qvasm.vim
expect_same share/vim/vimfiles/ftplugin/qvasm.vim editors/vim/ftplugin/qvasm.vim
expect_same share/emacs/site-lisp/qvasm-mode.el editors/emacs/qvasm-mode.el
# Neovim's copies of the Vim files, and its Lua set-ups.
for file in syntax/qvasm.vim compiler/qvasm.vim ftdetect/qvasm.vim ftplugin/qvasm.vim; do
  expect_same "share/nvim/site/$file" "editors/vim/$file"
done
for file in "$source"/editors/nvim/lua/*.lua; do
  expect_same "share/nvim/site/lua/$(basename "$file")" "editors/nvim/lua/$(basename "$file")"
done
for example in "$source"/examples/*.qvs; do
  expect_same "share/doc/qvasm/examples/$(basename "$example")" "examples/$(basename "$example")"
done
if [ "$have_qvdump" = 1 ]; then
  expect_gzip share/man/man1/qvdump.1.gz docs/qvdump.1
  "$prefix/bin/qvdump" --version >"$work/version" 2>&1 || fail "qvdump --version failed"
  grep -q -F "$version" "$work/version" || fail "qvdump --version does not print $version: $(cat "$work/version")"
fi
if [ "$have_qvsim" = 1 ]; then
  expect_gzip share/man/man1/qvsim.1.gz docs/qvsim.1
  "$prefix/bin/qvsim" --version >"$work/version" 2>&1 || fail "qvsim --version failed"
  grep -q -F "$version" "$work/version" || fail "qvsim --version does not print $version: $(cat "$work/version")"
fi

for program in qvasm-lsp qvfmt; do
  if [ -f "$build/$program" ]; then
    expect_gzip "share/man/man1/$program.1.gz" "docs/$program.1"
    "$prefix/bin/$program" --version >"$work/version" 2>&1 || fail "$program --version failed"
    grep -q -F "$version" "$work/version" || fail "$program --version does not print $version: $(cat "$work/version")"
  fi
done

# The playground, where the build made it: the page as it was built.
if [ -f "$build/web/playground/index.html" ]; then
  cmp -s "$build/web/playground/index.html" "$prefix/share/doc/qvasm/playground/index.html" \
    || fail "share/doc/qvasm/playground/index.html is not the page the build made"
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

if [ "$have_lsp" = 1 ]; then
  lsp_input=""
  for body in '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{}}}' \
      '{"jsonrpc":"2.0","id":2,"method":"shutdown"}' '{"jsonrpc":"2.0","method":"exit"}'; do
    lsp_input="$lsp_input$(printf 'Content-Length: %d\r\n\r\n%s' "${#body}" "$body")"
  done
  printf '%s' "$lsp_input" | (cd "$work/run" && "$prefix/bin/qvasm-lsp") >"$work/out" 2>"$work/err"
  status=$?
  [ "$status" = 0 ] && grep -q '"hoverProvider":true' "$work/out" && [ ! -s "$work/err" ] \
    || fail "the installed qvasm-lsp: status $status, $(head -c 300 "$work/out") $(cat "$work/err")"
fi

if [ "$failed" = 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit "$failed"
