#!/usr/bin/env bash
# Builds and runs the native test suite; --sanitize builds it with
# AddressSanitizer and UndefinedBehaviorSanitizer, --tsan with
# ThreadSanitizer (the threaded tests are the ones that matter there).
# Exits non-zero when a test fails or a sanitizer reports.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

sanitize=OFF
tsan=OFF
build="$here/build/plain"
case "${1:-}" in
  "") ;;
  --sanitize) sanitize=ON; build="$here/build/sanitize" ;;
  --tsan) tsan=ON; build="$here/build/tsan" ;;
  *) echo "usage: $0 [--sanitize | --tsan]" >&2; exit 2 ;;
esac

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$here" -B "$build" -DQUORVANE_SANITIZE="$sanitize" -DQUORVANE_TSAN="$tsan" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel "$jobs"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs"
