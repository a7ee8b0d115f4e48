#!/usr/bin/env bash
# Every test: shellcheck on the scripts, lintr on the R code and
# clang-format on the C++ sources, the R tests of the installed package,
# R CMD check, the native suite plain, under AddressSanitizer/UBSan and
# under ThreadSanitizer, a bounded fuzzing run and the valgrind smoke run.
# Stops at the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# A set time zone spares packages that ask the system for one (timedatectl,
# absent from containers) a warning in the tests.
export TZ="${TZ:-UTC}"
fuzz_seconds=${QUORVANE_FUZZ_SECONDS:-60}

bash tools/setup.sh

echo "== shellcheck"
shellcheck tools/*.sh tests/*/run.sh tests/fuzz/*/run.sh .ci/run

echo "== lintr"
bash tools/lint.sh

echo "== clang-format"
# The C++ of the library, the test suites and the benchmark, build folders
# left out; any line that .clang-format would lay out differently fails.
mapfile -t cxx_sources < <(find src tests bench -name build -prune -o \
  -type f \( -name '*.cpp' -o -name '*.h' \) -print | sort)
clang-format --dry-run --Werror "${cxx_sources[@]}"

lib=$(bash tools/install.sh)

echo "== R tests"
# shellcheck disable=SC2016 # the single quotes hold R code, whose $ is R's
NOT_CRAN=true R_LIBS="$lib" Rscript -e '
  res <- testthat::test_dir("tests/testthat", package = "Quorvane",
                            load_package = "installed", stop_on_failure = TRUE,
                            reporter = testthat::ProgressReporter$new(show_praise = FALSE))
  df <- as.data.frame(res)
  cat(sprintf("R tests: %d passed, %d failed, %d skipped\n",
              sum(df$passed), sum(df$failed), sum(df$skipped > 0)))'

echo "== R tests of the ranger adapter against CRAN's current ranger"
cran_ranger="$root/build/ranger-cran"
if [ ! -f "$cran_ranger/ranger/DESCRIPTION" ]; then
  mkdir -p "$cran_ranger"
  MAKEFLAGS="-j$(nproc)" Rscript -e '
    install.packages("ranger", lib = commandArgs(TRUE)[1], quiet = TRUE)
    stopifnot(requireNamespace("ranger", lib.loc = commandArgs(TRUE)[1]))' "$cran_ranger"
fi
# shellcheck disable=SC2016 # the single quotes hold R code, whose $ is R's
NOT_CRAN=true R_LIBS="$cran_ranger:$lib" Rscript -e '
  cat("ranger", format(packageVersion("ranger")), "\n")
  testthat::test_dir("tests/testthat", package = "Quorvane", load_package = "installed",
                     filter = "ranger|importance|permutation|selection|probability|survival|training|wrong-data", stop_on_failure = TRUE,
                     reporter = testthat::SummaryReporter$new(show_praise = FALSE))'

echo "== R CMD check"
bash tools/check.sh

echo "== native tests"
bash tests/native/run.sh

echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
bash tests/native/run.sh --sanitize

echo "== native tests under ThreadSanitizer"
bash tests/native/run.sh --tsan

echo "== fuzzing for ${fuzz_seconds} s: half the exported routines, half the forest checker"
bash tests/fuzz/run.sh $((fuzz_seconds - fuzz_seconds / 2))
bash tests/fuzz/forest/run.sh $((fuzz_seconds / 2))

echo "== valgrind"
bash tests/valgrind/run.sh
