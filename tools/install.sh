#!/usr/bin/env bash
# Installs the package from this checkout into build/lib, a library of the
# checkout's own, and prints that library's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib="$root/build/lib"
mkdir -p "$lib"
R CMD INSTALL --preclean --clean --no-multiarch --library="$lib" "$root" >"$root/build/install.log" 2>&1 || {
  cat "$root/build/install.log" >&2
  exit 1
}
echo "$lib"
