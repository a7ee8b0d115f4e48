#!/usr/bin/env bash
# Installs the package from this repository into a temporary library and runs
# tests/valgrind/smoke.R under valgrind:
#   R -d "valgrind --leak-check=full --error-exitcode=1 ..." --vanilla -f smoke.R
# Fails when R or valgrind exits non-zero, or when the valgrind log shows an
# invalid read, write or free, or a definite leak. The small ranger forests
# of the smoke script are grown beforehand, outside valgrind, so that only
# Quorvane's own paths run under it.
#
#   tests/valgrind/run.sh        (QV_KEEP=1 keeps the temporary directory)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-valgrind.XXXXXX")"
command -v valgrind >/dev/null || { echo "run.sh: valgrind not found" >&2; exit 2; }

# Install from a copy, so that no object files land in the working tree;
# -O1 -g, with the debug information kept, makes valgrind's stack traces
# readable.
mkdir -p "$work/pkg" "$work/lib"
tar -C "$root" --exclude=.git --exclude='src/*.o' --exclude='src/*.so' \
  --exclude=tests/fuzz --exclude=bench -cf - . | tar -C "$work/pkg" -xf -
printf 'CXX17FLAGS = -g -O1\nCXXFLAGS = -g -O1\n' >"$work/Makevars"
if ! QUORVANE_KEEP_DEBUG=1 R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-docs --no-multiarch \
    --library="$work/lib" "$work/pkg" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "run.sh: installing the package failed; kept $work" >&2
  exit 1
fi

forests=""
if Rscript -e 'quit(status = !requireNamespace("ranger", quietly = TRUE))' 2>/dev/null; then
  forests="$work/forests.rds"
  Rscript --vanilla -e '
    set.seed(3)
    saveRDS(list(
      classification = ranger::ranger(Species ~ ., data = iris, num.trees = 15,
                                      keep.inbag = TRUE, num.threads = 1),
      regression = ranger::ranger(mpg ~ ., data = mtcars, num.trees = 15,
                                  keep.inbag = TRUE, num.threads = 1)
    ), commandArgs(TRUE)[1])' "$forests"
fi

log="$work/valgrind.log"
start=$SECONDS
rc=0
R_LIBS="$work/lib" QV_SMOKE_FORESTS="$forests" \
  QV_ENTRY_POINTS="$root/tests/testthat/helper-entry-points.R" \
  R -d "valgrind --leak-check=full --error-exitcode=1 --errors-for-leak-kinds=definite --log-file=$log" \
  --vanilla -f "$root/tests/valgrind/smoke.R" >"$work/smoke.out" 2>&1 || rc=$?
elapsed=$((SECONDS - start))

grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost' "$log" | sed 's/^==[0-9]*== *//' || true
grep -E '^(smoke checks passed|ranger not installed)' "$work/smoke.out" || true
echo "valgrind run: ${elapsed}s"

failed=0
[ "$rc" -eq 0 ] || { echo "R under valgrind exited with status $rc" >&2; failed=1; }
grep -q '^smoke checks passed' "$work/smoke.out" || { echo "the smoke script did not finish" >&2; failed=1; }
if grep -qE 'definitely lost: [1-9]' "$log"; then echo "definite leaks found" >&2; failed=1; fi
if grep -qE 'Invalid (read|write|free)|Mismatched free|uninitialised' "$log"; then
  grep -m 5 -E -A 8 'Invalid (read|write|free)|Mismatched free|uninitialised' "$log" >&2
  failed=1
fi
if [ "$failed" -ne 0 ]; then
  tail -n 20 "$work/smoke.out" >&2
  echo "log kept in $log" >&2
  exit 1
fi
if [ -n "${QV_KEEP:-}" ]; then
  echo "kept $work"
else
  rm -rf "$work"
fi
