#!/usr/bin/env bash
# The one list of what this project needs from Debian, and its installer.
#
#   bash tools/setup.sh build     what building the programs needs
#   bash tools/setup.sh test      that, and what the tests need
#   bash tools/setup.sh --list build|test
#                                 print what is missing, install nothing
#
# Installs only what is missing (a machine that has everything never touches
# apt), with sudo when not run as root. TeX is optional: when it cannot be
# installed the typesetting test is skipped. For the tests, the npm packages
# of the folders in test_npm_dirs are installed too (npm ci).
set -euo pipefail

list_only=no
if [ "${1:-}" = --list ]; then
  list_only=yes
  shift
fi
what=${1:-}
case "$what" in
  build | test) ;;
  *)
    echo "usage: $0 [--list] build|test" >&2
    exit 2
    ;;
esac

# Each entry: the command (or, with a leading "pkg:", the Debian package
# itself) whose absence means the package must be installed, then the package.
build_needs=(
  cmake:cmake
  ninja:ninja-build
  g++:g++
  gzip:gzip
  pkg:nlohmann-json3-dev:nlohmann-json3-dev
)
test_needs=(
  python3:python3
  pkg:libgtest-dev:libgtest-dev
  vim:vim
  groff:groff-base
  dpkg:dpkg
  valgrind:valgrind
  clang++:clang
  pkg:libclang-rt-14-dev:libclang-rt-14-dev
  make:make
  emacs:emacs-nox
  lintian:lintian
  nvim:neovim
  node:nodejs
  npm:npm
  em++:emscripten
  chromium:chromium
)
# Folders whose npm packages (pinned in their package-lock.json) the tests
# use: npm ci installs them where node_modules is missing or older than the
# lock file. Where the registry cannot be reached, the tests that need them
# are skipped.
test_npm_dirs=(
  editors/vscode
  web
)
optional_needs=(
  pdflatex:texlive-latex-base
)

missing_from() {
  local entry check package
  for entry in "$@"; do
    package=${entry##*:}
    check=${entry%:*}
    if [ "${check#pkg:}" != "$check" ]; then
      dpkg -s "${check#pkg:}" >/dev/null 2>&1 || echo "$package"
    else
      command -v "$check" >/dev/null 2>&1 || echo "$package"
    fi
  done
}

needs=("${build_needs[@]}")
if [ "$what" = test ]; then
  needs+=("${test_needs[@]}")
fi
mapfile -t missing < <(missing_from "${needs[@]}")
optional=()
if [ "$what" = test ]; then
  mapfile -t optional < <(missing_from "${optional_needs[@]}")
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
npm_dirs=()
if [ "$what" = test ]; then
  npm_dirs=("${test_npm_dirs[@]}")
fi
npm_missing() {
  local dir
  for dir in "${npm_dirs[@]}"; do
    [ "$root/$dir/node_modules/.package-lock.json" -nt "$root/$dir/package-lock.json" ] || echo "$dir"
  done
}
install_npm() {
  local dir
  for dir in $(npm_missing); do
    echo "Installing the npm packages of $dir (npm ci)"
    if ! (cd "$root/$dir" && npm ci --ignore-scripts --no-audit --no-fund); then
      echo "Note: npm ci failed in $dir; the tests that need its packages will be skipped."
    fi
  done
}

if [ "$list_only" = yes ]; then
  for package in "${missing[@]}"; do echo "$package"; done
  for package in "${optional[@]}"; do echo "$package (optional)"; done
  for dir in $(npm_missing); do echo "npm ci in $dir"; done
  exit 0
fi

if [ "${#missing[@]}" -eq 0 ] && [ "${#optional[@]}" -eq 0 ]; then
  install_npm
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
if [ "${#optional[@]}" -gt 0 ]; then
  echo "Installing (optional): ${optional[*]}"
  if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${optional[@]}"; then
    echo "Note: ${optional[*]} could not be installed; the tests that need it will be skipped."
  fi
fi
install_npm
