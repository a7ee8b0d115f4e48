#!/usr/bin/env bash
# R CMD build and R CMD check --as-cran of this checkout; fails on any ERROR
# or WARNING. Tests are run separately by tools/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
R CMD build --no-manual "$root" >build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls Quorvane_*.tar.gz)
_R_CHECK_CRAN_INCOMING_=false _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false _R_CHECK_SYSTEM_CLOCK_=false \
  R CMD check --as-cran --no-manual --no-tests "$tarball" >check.log 2>&1 || true
sed -n '/^\* checking/!p' check.log | tail -n 40
grep -E '^Status:' check.log || { cat check.log; exit 1; }
if grep -qE '^Status:.*(ERROR|WARNING)' check.log; then
  cat check.log
  exit 1
fi
