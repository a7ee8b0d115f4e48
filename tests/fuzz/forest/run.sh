#!/usr/bin/env bash
# Builds the libFuzzer target of the forest checker (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer) and fuzzes it for SECONDS (default 60) from a
# copy of the committed seed corpus in a temporary directory. Prints
# libFuzzer's execution count; exits non-zero when an input crashed, hung,
# leaked or broke an invariant, and then keeps the directory with the log
# and the input.
#
#   tests/fuzz/forest/run.sh [SECONDS]
#
# Reproduce a crash: DIR/fuzz_forest_check DIR/artifacts/crash-...
set -euo pipefail

seconds="${1:-60}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-forest-fuzz.XXXXXX")"

cxx="$(command -v clang++-14 || command -v clang++ || true)"
if [ -z "$cxx" ]; then
  echo "run.sh: clang++ not found (Debian: clang libclang-rt-14-dev)" >&2
  exit 2
fi

# The checker is built with coverage feedback; the harness and the test
# support only with the sanitizers, so that the fuzzer steers by what the
# checker does. The checker needs no R; its loops run on the package's
# shared team of threads (parallel.cpp).
# shellcheck disable=SC2054 # the commas belong to one compiler flag
sanitize=(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
flags=(-std=c++17 -g -O1 "${sanitize[@]}" -I"$root/src" -I"$root/tests/support")
echo "building the forest fuzz target in $work"
pids=()
for f in "$root/src/forest_check.cpp" "$root/src/inbag_record.cpp" "$root/src/parallel.cpp"; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$f" -o "$work/lib-$(basename "$f" .cpp).o" &
  pids+=($!)
done
for f in "$here/fuzz_forest_check.cpp" "$root/tests/support/forest_values.cpp"; do
  "$cxx" "${flags[@]}" -c "$f" -o "$work/fuzz-$(basename "$f" .cpp).o" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
"$cxx" "${sanitize[@]}" -fsanitize=fuzzer -pthread "$work"/*.o -o "$work/fuzz_forest_check"

echo "fuzzing the forest checker for ${seconds}s"
mkdir -p "$work/corpus" "$work/artifacts"
cp "$here"/corpus/* "$work/corpus/"
rc=0
UBSAN_OPTIONS=print_stacktrace=1 "$work/fuzz_forest_check" -max_total_time="$seconds" -max_len=2048 -timeout=20 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
  "$work/corpus" >"$work/log.txt" 2>&1 || rc=$?
runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log.txt" | tail -n 1)"
printf '%-26s %12s executions  %s\n' "forest checker" "${runs:-0}" \
  "$([ "$rc" -eq 0 ] && echo ok || echo "FAILED (exit $rc)")"
if [ "$rc" -ne 0 ]; then
  ls "$work/artifacts"/* 2>/dev/null || true
  grep -m 5 -E 'ERROR|invariant broken|runtime error' "$work/log.txt" || true
  echo "log and inputs kept in $work" >&2
  exit 1
fi
rm -rf "$work"
