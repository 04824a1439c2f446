#!/usr/bin/env bash
# The include rules of the layers: nothing outside src/driver/ and the editor
# tools above the whole core (src/lsp/) includes the driver, nothing outside
# src/sim/ the simulator (qvdump and the assembler
# lie below it); symbols, object and listing do not include assemble; and the
# bottom (arith, io, diag) includes nothing above itself. Prints every
# offending line and exits 1 if there is one.
set -u
cd "$(dirname "${BASH_SOURCE[0]}")/.."

inc='^[[:space:]]*#[[:space:]]*include[[:space:]]*"'
bad=$(
  grep -rnE "${inc}driver/" src | grep -vE '^src/(driver|lsp)/'
  grep -rnE "${inc}assemble/" src/symbols src/object src/listing
  grep -rnE "${inc}sim/" src | grep -v '^src/sim/' 
  grep -rnE "${inc}" src/arith src/io src/diag |
    grep -vE ':[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"(arith|io|diag)/'

)
if [ -n "${bad}" ]; then
  echo "${bad}"
  echo "layer rules broken"
  exit 1
fi
echo "layer rules hold"
