# How the threads of one call are used: rng = "r" against its serial draw
# floor (W1a singletons, W5 groups of 10), and the keyed call on W4 groups
# of 5 on all threads against one thread. Run from anywhere with
#
#   Rscript bench/threads.R [W1 W4 W5]     (default all three)
#
# It installs the package from this checkout into a temporary library and
# prints each row with its ratio, formed per repetition within this run,
# and the load average at its start and end (the machine may be shared: the
# ratios are noisy where it is loaded). The training-data check and
# progress are off.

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
timed <- function(forest, workload, groups, threads, rng) {
  set.seed(7)
  elapsed(group_importance(forest, workload$x, workload$y, groups, threads = threads,
                           rng = rng, progress = FALSE, check = FALSE))
}

# Each repetition times the call and its baseline back to back and forms
# their ratio, so that a change of the machine's load between them weighs
# little; the median ratio and the range are printed.
paired <- function(repeats, call, baseline) {
  runs <- vapply(seq_len(repeats), function(k) c(call(), baseline()), double(2))
  ratios <- runs[1, ] / runs[2, ]
  list(call = stats::median(runs[1, ]), baseline = stats::median(runs[2, ]),
       ratio = stats::median(ratios), range = range(ratios))
}

show_pair <- function(label, what, baseline_label, pair, target, load_before) {
  cat(sprintf("%-26s %-18s %8.3f s  %-18s %8.3f s  ratio %5.2f (%.2f-%.2f)  target %s  load %s -> %s\n",
              label, what, pair$call, baseline_label, pair$baseline, pair$ratio, pair$range[1],
              pair$range[2], target, load_before, load_average()))
}

r_against_floor <- function(workload, label, repeats, target) {
  forest <- grown(workload)
  groups <- named_groups(workload, label)
  draws <- draws_of_call(forest, length(groups))
  load_before <- load_average()
  pair <- paired(repeats, function() timed(forest, workload, groups, cores, "r"),
                 function() floor_seconds(draws))
  show_pair(label, sprintf("r, %d threads", cores), "serial draw floor", pair, target,
            load_before)
}

scaling <- function(workload, label, repeats, target) {
  forest <- grown(workload)
  groups <- named_groups(workload, label)
  load_before <- load_average()
  pair <- paired(repeats, function() timed(forest, workload, groups, 1L, "keyed"),
                 function() timed(forest, workload, groups, cores, "keyed"))
  show_pair(label, "keyed, 1 thread", sprintf("keyed, %d threads", cores), pair, target,
            load_before)
}

chosen <- commandArgs(trailingOnly = TRUE)
if (length(chosen) == 0L) chosen <- c("W1", "W4", "W5")
cat(sprintf("%d cores; all threads = %d\n", cores, cores))
if ("W1" %in% chosen) {
  w1 <- regression_workload()
  r_against_floor(w1, w1$singletons, 9L, "<= 1.2")
  rm(w1)
}
if ("W5" %in% chosen) {
  w5 <- very_wide_workload()
  r_against_floor(w5, names(w5$groups)[2], 3L, "<= 1.5")
  rm(w5)
}
if ("W4" %in% chosen) {
  w4 <- deep_workload()
  scaling(w4, names(w4$groups)[2], 2L, ">= 12")
}
