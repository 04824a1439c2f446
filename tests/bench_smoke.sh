#!/usr/bin/env bash
# The benchmark script on tiny sources: it must print every figure, find two
# runs of one binary identical whatever their time stamps, and find a binary
# whose listing differs by one byte different.
#   bench_smoke.sh QVASM FLOOR
set -euo pipefail

qvasm=$(realpath "$1")
floor=$(realpath "$2")
bench="$(dirname "${BASH_SOURCE[0]}")/../bench/bench.py"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "bench_smoke: $*"
  exit 1
}

python3 "$bench" --qvasm "$qvasm" --floor "$floor" --smoke --no-callgrind \
  --cache "$tmp/sources" >"$tmp/report" 2>"$tmp/progress" || fail "measuring failed: $(cat "$tmp/progress")"
for shape in code labels refs long; do
  for mode in object "-l -t"; do
    [ "$(grep -c "^| $shape | .* | $mode | " "$tmp/report")" -eq 2 ] || fail "no two rows for $shape $mode"
  done
done
grep -q "growth for four times the lines" "$tmp/report" || fail "no growth figure"
grep -q "peak MB" "$tmp/report" || fail "no memory figure"

# A qvasm whose object carries another time stamp, and one whose listing
# gains a byte.
cat >"$tmp/stamp" <<EOS
#!/usr/bin/env bash
"$qvasm" "\$@"; s=\$?
printf '\x12\x34\x56\x78' | dd of=out.qvo bs=1 seek=4 conv=notrunc status=none
exit \$s
EOS
cat >"$tmp/listing" <<EOS
#!/usr/bin/env bash
"$qvasm" "\$@"; s=\$?
if [ -f out.lst ]; then echo >>out.lst; fi
exit \$s
EOS
chmod +x "$tmp/stamp" "$tmp/listing"

out=$(python3 "$bench" --compare "$qvasm" "$tmp/stamp" --smoke --cache "$tmp/sources") ||
  fail "a time stamp made a difference: $out"
grep -q " 0 different$" <<<"$out" || fail "no summary: $out"
if out=$(python3 "$bench" --compare "$qvasm" "$tmp/listing" --smoke --only refs --cache "$tmp/sources"); then
  fail "a longer listing went unnoticed"
fi
[ "$(grep -c 'object  identical$' <<<"$out")" -eq 2 ] || fail "object runs not identical: $out"
[ "$(grep -c -- '-l -t   DIFFERENT: out.lst$' <<<"$out")" -eq 2 ] || fail "listing not reported: $out"
echo "bench_smoke: passed"
