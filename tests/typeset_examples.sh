#!/usr/bin/env bash
# Assembles every examples/*.qvs with a listing and a TeX listing, then
# typesets each TeX listing with examples/listing.tex. Fails when an example
# draws a message or a non-zero status, or when TeX reports any error.
# Without pdflatex or latex on the PATH it prints a note and exits 77, which
# ctest counts as skipped.
#
# Usage: typeset_examples.sh PATH_TO_QVASM
set -u

qvasm=${1:?usage: typeset_examples.sh PATH_TO_QVASM}
qvasm=$(cd "$(dirname "$qvasm")" && pwd)/$(basename "$qvasm")
examples=$(cd "$(dirname "$0")/../examples" && pwd)

tex=
for candidate in pdflatex latex; do
  if command -v "$candidate" >/dev/null 2>&1; then
    tex=$candidate
    break
  fi
done
if [ -z "$tex" ]; then
  echo "SKIPPED: no LaTeX installed"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/rows"
cp "$examples/listing.tex" "$work/listing.tex"

passed=0
failed=0
fail() {
  echo "FAIL $1: $2"
  failed=$((failed + 1))
}

for src in "$examples"/*.qvs; do
  name=$(basename "$src" .qvs)
  # The TeX listing goes to rows/, so that no example can take the place
  # of listing.tex itself.
  if ! (cd "$work/rows" && "$qvasm" -l "$name.lst" -t "$name.tex" -o "$name.qvo" "$src") \
      >"$work/$name.asm" 2>&1; then
    fail "$name" "qvasm ended with a non-zero status"
    cat "$work/$name.asm"
    continue
  fi
  if [ -s "$work/$name.asm" ]; then
    fail "$name" "qvasm printed messages"
    cat "$work/$name.asm"
    continue
  fi
  if ! (cd "$work" && "$tex" -interaction=nonstopmode -halt-on-error -jobname "$name" \
      "\\def\\listingfile{rows/$name.tex}\\input{listing.tex}") >"$work/$name.out" 2>&1 \
      || [ ! -f "$work/$name.log" ] || grep -q '^!' "$work/$name.log"; then
    fail "$name" "$tex reported an error"
    grep -s -A 8 '^!' "$work/$name.log" || tail -n 20 "$work/$name.out"
    continue
  fi
  if [ ! -s "$work/$name.pdf" ] && [ ! -s "$work/$name.dvi" ]; then
    fail "$name" "$tex wrote no output"
    tail -n 20 "$work/$name.out"
    continue
  fi
  echo "ok $name"
  passed=$((passed + 1))
done

echo "typeset_examples: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
