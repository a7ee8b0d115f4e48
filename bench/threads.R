# How the threads of one call are used: rng = "r" against its serial draw
# floor (W1a singletons, W5 groups of 10), and the keyed call on W4 groups
# of 5 on all threads against one thread. Run from anywhere with
#
#   Rscript bench/threads.R [W1 W4 W5]     (default all three)
#
# It installs the package from this checkout into a temporary library and
# prints each row with its ratio, formed within this run, and the load
# average at its start and end (the machine may be shared: the ratios are
# noisy where it is loaded). The training-data check and progress are off.

script_file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
if (length(script_file) == 0L) stop("Run this script with Rscript bench/threads.R.", call. = FALSE)
bench_dir <- dirname(normalizePath(script_file[[1]]))
root <- dirname(bench_dir)
for (part in c("setup.R", "workloads.R")) source(file.path(bench_dir, part))
if (!requireNamespace("ranger", quietly = TRUE)) stop("The benchmark needs ranger.", call. = FALSE)

cores <- parallel::detectCores(logical = TRUE)
work <- tempfile("quorvane-threads-bench-")
dir.create(work)
cat("Installing Quorvane from", root, "\n")
lib <- install_package(root, work)
library(Quorvane, lib.loc = lib)
floor_library <- compile_floor(root, work)

elapsed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - started
}
best_of <- function(times, f) min(vapply(seq_len(times), function(k) f(), 0))
load_average <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")

draws_of_call <- function(forest, n_groups) {
  n_groups * sum(as.double(colSums(forest$inbag == 0L)))
}
floor_seconds <- function(draws) {
  elapsed(.C("benchHostDraws", as.double(draws), double(1), PACKAGE = floor_library))
}

grown <- function(workload) {
  rf <- do.call(ranger::ranger, c(list(x = workload$x, y = workload$y, keep.inbag = TRUE,
                                       num.threads = cores, verbose = FALSE), workload$settings))
  as_quorvane_forest(rf, data = workload$x)
}
named_groups <- function(workload, label) {
  lapply(workload$groups[[label]], function(members) names(workload$x)[members + 1L])
}
timed <- function(repeats, forest, workload, groups, threads, rng) {
  best_of(repeats, function() {
    set.seed(7)
    elapsed(group_importance(forest, workload$x, workload$y, groups, threads = threads,
                             rng = rng, progress = FALSE, check = FALSE))
  })
}

row <- function(label, what, seconds, baseline, baseline_label, target, load_before) {
  ratio <- seconds / baseline
  cat(sprintf("%-28s %-22s %8.3f s  %-16s %8.3f s  ratio %6.2f  (target %s)  load %s -> %s\n",
              label, what, seconds, baseline_label, baseline, ratio, target, load_before,
              load_average()))
}

r_against_floor <- function(workload, label, repeats, target) {
  forest <- grown(workload)
  groups <- named_groups(workload, label)
  load_before <- load_average()
  r_all <- timed(repeats, forest, workload, groups, cores, "r")
  floor <- best_of(repeats, function() floor_seconds(draws_of_call(forest, length(groups))))
  row(label, sprintf("r on %d threads", cores), r_all, floor, "serial floor", target,
      load_before)
}

scaling <- function(workload, label, repeats, target) {
  forest <- grown(workload)
  groups <- named_groups(workload, label)
  load_before <- load_average()
  all <- timed(repeats, forest, workload, groups, cores, "keyed")
  one <- timed(repeats, forest, workload, groups, 1L, "keyed")
  cat(sprintf("%-28s keyed 1 thread %.3f s over %d threads %.3f s: %.1fx (target %s)  load %s -> %s\n",
              label, one, cores, all, one / all, target, load_before, load_average()))
}

chosen <- commandArgs(trailingOnly = TRUE)
if (length(chosen) == 0L) chosen <- c("W1", "W4", "W5")
cat(sprintf("%d cores; all threads = %d\n", cores, cores))
if ("W1" %in% chosen) {
  w1 <- regression_workload()
  r_against_floor(w1, w1$singletons, 5L, "<= 1.2")
  rm(w1)
}
if ("W5" %in% chosen) {
  w5 <- very_wide_workload()
  r_against_floor(w5, names(w5$groups)[2], 1L, "<= 1.5")
  rm(w5)
}
if ("W4" %in% chosen) {
  w4 <- deep_workload()
  scaling(w4, names(w4$groups)[2], 1L, ">= 12x")
}
