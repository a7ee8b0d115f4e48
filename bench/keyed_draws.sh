#!/usr/bin/env bash
# Builds bench/keyed_draws.cpp with R's C++17 compiler and flags (as the
# package is built) against the sources of this checkout and the installed
# sitmo package, and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cxx=$(R CMD config CXX17)
read -r -a flags <<<"$(R CMD config CXX17FLAGS) $(R CMD config CXX17STD)"
r_include=$(Rscript -e 'cat(R.home("include"))')
sitmo_include=$(Rscript -e 'cat(system.file("include", package = "sitmo"))')
# shellcheck disable=SC2086 # R's compiler command may carry its own options
$cxx "${flags[@]}" -DR_NO_REMAP -I"$root/src" -I"$r_include" -I"$sitmo_include" \
  "$root/bench/keyed_draws.cpp" -o "$work/keyed_draws"
"$work/keyed_draws"
