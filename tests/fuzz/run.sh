#!/usr/bin/env bash
# Builds the libFuzzer target (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and fuzzes each of the nine exported routines for SECONDS
# (default 60), all nine at once, each on its own copy of the seed corpus in
# a temporary directory. Prints libFuzzer's execution count per routine and
# in total; exits non-zero when any routine crashed, hung, leaked or broke an
# invariant, and then keeps the directory with the logs and the inputs.
#
#   tests/fuzz/run.sh [SECONDS]
#
# Reproduce a crash (QV_FUZZ_VERBOSE=1 prints the decoded call):
#   QV_FUZZ_ROUTINE=K QV_FUZZ_VERBOSE=1 DIR/fuzz_quorvane DIR/artifacts-K/crash-...
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-fuzz.XXXXXX")"
routines=(R_varImpGroup R_varImpGroup_Reg predictClassTree predictRegTree zeroInt
          permuteOOBgroupByIndexes permuteOOBgroup R_varImpGroupTrees R_varImpGroupTrees_Reg)

cxx="$(command -v clang++-14 || command -v clang++ || true)"
if [ -z "$cxx" ]; then
  echo "run.sh: clang++ not found (Debian: clang libclang-rt-14-dev)" >&2
  exit 2
fi
r_include="$(Rscript -e 'cat(R.home("include"))')"

# The library is built with coverage feedback; the harness only with the
# sanitizers, so that the fuzzer steers by what the library does.
# shellcheck disable=SC2054 # the commas belong to one compiler flag
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
flags=(-std=c++17 -g -O1 "${sanitize[@]}" -DR_NO_REMAP -I"$root/src" -I"$root/tests/support"
       -I"$r_include")
echo "building the fuzz target in $work"
pids=()
for f in "$root"/src/*.cpp; do
  # The .Call interface works on R objects and needs libR, which the fuzz
  # target does not link; it is tested from R.
  if grep -q '<Rinternals.h>' "$f"; then continue; fi
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$f" -o "$work/lib-$(basename "$f" .cpp).o" &
  pids+=($!)
done
# The harness: this folder and the test support it shares with the native
# suite (exact-length arrays, the entry points' argument builder, the
# literal engine).
for f in "$root"/tests/fuzz/*.cpp "$root"/tests/support/*.cpp; do
  "$cxx" "${flags[@]}" -c "$f" -o "$work/fuzz-$(basename "$f" .cpp).o" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
"$cxx" "${sanitize[@]}" -fsanitize=fuzzer "$work"/*.o -o "$work/fuzz_quorvane"

echo "fuzzing each routine for ${seconds}s"
pids=()
for k in "${!routines[@]}"; do
  mkdir -p "$work/corpus-$k" "$work/artifacts-$k"
  cp "$root"/tests/fuzz/corpus/* "$work/corpus-$k/"
  QV_FUZZ_ROUTINE="$k" "$work/fuzz_quorvane" \
    -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts-$k/" \
    "$work/corpus-$k" >"$work/log-$k.txt" 2>&1 &
  pids+=($!)
done

failed=0
total=0
for k in "${!routines[@]}"; do
  rc=0
  wait "${pids[$k]}" || rc=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log-$k.txt" | tail -n 1)"
  runs="${runs:-0}"
  total=$((total + runs))
  verdict="ok"
  if [ "$rc" -ne 0 ]; then
    verdict="FAILED (exit $rc)"
    failed=1
  fi
  printf '%-26s %12s executions  %s\n' "${routines[$k]}" "$runs" "$verdict"
done
printf '%-26s %12s executions\n' "total" "$total"

if [ "$failed" -ne 0 ]; then
  for k in "${!routines[@]}"; do
    if ls "$work/artifacts-$k"/* >/dev/null 2>&1; then
      echo "--- ${routines[$k]}: $(ls "$work/artifacts-$k"/*)"
      grep -m 3 -E 'ERROR|invariant broken|runtime error' "$work/log-$k.txt" || true
    fi
  done
  echo "logs and inputs kept in $work" >&2
  exit 1
fi
rm -rf "$work"
