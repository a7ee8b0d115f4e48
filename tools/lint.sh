#!/usr/bin/env bash
# lintr, with the linters of .lintr, on every R file of R/, tests/ and
# bench/. Lists each finding and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck disable=SC2016 # the single quotes hold R code, whose $ is R's
Rscript -e '
  root <- paste0(getwd(), "/")
  found <- lapply(commandArgs(TRUE), function(dir) {
    lapply(lintr::lint_dir(dir, pattern = "[.][Rr]$", relative_path = FALSE), function(lint) {
      lint$filename <- sub(root, "", lint$filename, fixed = TRUE)
      lint
    })
  })
  lints <- structure(unlist(found, recursive = FALSE), class = "lints")
  if (length(lints) > 0L) {
    print(lints)
    cat(length(lints), "lintr finding(s)\n")
    quit(status = 1L)
  }
  cat("lintr: no findings\n")' R tests bench

# No pair of R files calling each other, no function nothing calls.
Rscript tools/code-map.R
