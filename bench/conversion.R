# Benchmark of forest conversion. Run from anywhere with
#
#   Rscript bench/conversion.R
#
# It installs the package from this checkout into a temporary library, grows
# the W4 forest with ranger (100,000 cases x 50 numeric predictors,
# regression, 200 trees, keep.inbag = TRUE) and prints the time of
# as_quorvane_forest() on it, on all cores and on one, against the node-table
# conversion written in R that the tests keep as their reference
# (tests/testthat/helper-conversion-reference.R), timed in the same run; then
# the same for quorvane_forest() on the forest's trees as plain per-tree
# lists, and the share of the conversion in the W4 call of group_importance().
# Every converted forest is checked to equal the reference's.

script_dir <- function() {
  file_arg <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  if (length(file_arg) == 0L) stop("Run this script with Rscript bench/conversion.R.", call. = FALSE)
  dirname(normalizePath(sub("^--file=", "", file_arg[[1]])))
}

bench_dir <- script_dir()
root <- dirname(bench_dir)
source(file.path(bench_dir, "setup.R"))
if (!requireNamespace("ranger", quietly = TRUE)) stop("The benchmark needs ranger.", call. = FALSE)

work <- tempfile("quorvane-bench-")
dir.create(work)
cat("Installing Quorvane from", root, "\n")
lib <- install_package(root, work)
library(Quorvane, lib.loc = lib)

# The reference runs among the package's own functions, as in the tests.
reference <- new.env(parent = asNamespace("Quorvane"))
sys.source(file.path(root, "tests", "testthat", "helper-conversion-reference.R"), envir = reference)

cores <- parallel::detectCores()
cat("Cores:", cores, "\n")

cat("Growing W4 (100,000 x 50, 200 trees)\n")
set.seed(404)
n <- 100000
p <- 50
x <- as.data.frame(matrix(rnorm(n * p), n, p))
names(x) <- paste0("x", seq_len(p))
y <- 2 * x$x1 - 1.5 * x$x2 + x$x3 * x$x4 + sin(2 * x$x5) + rnorm(n)
rf <- ranger::ranger(x = x, y = y, num.trees = 200, keep.inbag = TRUE, seed = 44)
node_counts <- lengths(lapply(rf$forest$child.nodeIDs, `[[`, 1L))
cat(sprintf("  %d trees, %d to %d nodes, %.1f million nodes in all\n", length(node_counts),
            min(node_counts), max(node_counts), sum(node_counts) / 1e6))

elapsed <- function(f) {
  gc()
  system.time(f())[["elapsed"]]
}

# Best of `repeats` runs of the native conversion with the given threads.
native_time <- function(f, threads, repeats = 5L) {
  old <- options(Quorvane.threads = threads)
  on.exit(options(old))
  min(vapply(seq_len(repeats), function(i) elapsed(f), double(1)))
}

report <- function(what, convert, convert_reference) {
  expected <- NULL
  reference_time <- elapsed(function() expected <<- convert_reference())
  stopifnot(identical(convert(), expected))
  rm(expected)
  all_cores <- native_time(convert, 0L)
  one_core <- native_time(convert, 1L)
  cat(sprintf("%s\n  R reference: %7.2f s\n  native, %2d cores: %6.3f s  (%.0fx faster)\n  native, 1 core: %8.3f s  (%.0fx faster)\n",
              what, reference_time, cores, all_cores, reference_time / all_cores,
              one_core, reference_time / one_core))
}

report("as_quorvane_forest(): ranger's lists",
       function() as_quorvane_forest(rf),
       function() reference$ref_ranger_forest(rf))

trees <- rf$forest
split <- lapply(trees$child.nodeIDs, function(ids) ids[[1]] != 0)
plain <- list(
  left = lapply(trees$child.nodeIDs, function(ids) ids[[1]] + (ids[[1]] != 0)),
  right = lapply(trees$child.nodeIDs, function(ids) ids[[2]] + (ids[[2]] != 0)),
  split_var = Map(function(v, s) ifelse(s, v + 1, NA), trees$split.varIDs, split),
  split_point = Map(function(v, s) ifelse(s, v, NA), trees$split.values, split),
  value = Map(function(v, s) ifelse(s, NA, v), trees$split.values, split),
  inbag = rf$inbag.counts, variable_names = names(x)
)
report("quorvane_forest(): plain per-tree lists",
       function() do.call(quorvane_forest, plain),
       function() do.call(reference$ref_quorvane_forest, plain))

# The target: conversion at most a tenth of the W4 call (10 groups of 5),
# which converts the forest itself.
groups <- split(names(x), rep(1:10, each = 5))
set.seed(1)
call_time <- elapsed(function() group_importance(rf, x, y, groups))
convert_time <- native_time(function() as_quorvane_forest(rf), 0L)
cat(sprintf("group_importance() on W4, 10 groups of 5: %.2f s; conversion %.3f s is %.1f%% of it\n",
            call_time, convert_time, 100 * convert_time / call_time))
