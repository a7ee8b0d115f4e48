# Survival workload W6: 5,000 cases x 100 variables, a 300-tree ranger
# survival forest (logrank), Quorvane's grouped importance for 20 groups of 5
# and for the 100 variables one by one, against ranger's own permutation
# importance on all threads (one variable at a time). Prints the times and
# the ratio of ranger's importance time to Quorvane's for the singletons,
# all measured in this run, and the number of cores.
#
#   Rscript bench/survival.R
#
# ranger's importance time is the time of growing with importance =
# "permutation" minus the time of growing the same forest without it.

script_dir <- function() {
  file_arg <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  if (length(file_arg) == 0L) stop("Run this script with Rscript bench/survival.R.", call. = FALSE)
  dirname(normalizePath(sub("^--file=", "", file_arg[[1]])))
}
bench_dir <- script_dir()
for (part in c("setup.R", "workloads.R")) source(file.path(bench_dir, part))
for (needed in c("ranger", "survival")) {
  if (!requireNamespace(needed, quietly = TRUE)) stop("The benchmark needs ", needed, ".", call. = FALSE)
}

work <- tempfile("quorvane-survival-bench-")
dir.create(work)
cat("Installing Quorvane from", dirname(bench_dir), "\n")
library(Quorvane, lib.loc = install_package(dirname(bench_dir), work))

elapsed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - started)
}

w <- survival_workload()
threads <- parallel::detectCores()
grow <- function(importance) {
  elapsed(ranger::ranger(x = w$x, y = survival::Surv(w$time, w$status), num.trees = 300L,
                         splitrule = "logrank", importance = importance, keep.inbag = TRUE,
                         num.threads = threads, seed = 66L, verbose = FALSE))
}
cat(sprintf("W6 survival: %d cases x %d variables, 300 trees, %d cores (ranger on all of them)\n",
            nrow(w$x), ncol(w$x), threads))
# One forest of each kind is held at a time: a survival forest of this size
# takes gigabytes.
permuted_seconds <- grow("permutation")$seconds
plain <- grow("none")
grow_seconds <- plain$seconds
ranger_seconds <- permuted_seconds - grow_seconds
rf <- plain$value
rm(plain)

y <- survival::Surv(w$time, w$status)
converted <- elapsed(as_quorvane_forest(rf))
forest <- converted$value
singletons <- as.list(names(w$x))
groups <- split(names(w$x), rep(sprintf("block%02d", 1:20), each = 5))
best <- function(groups) {
  min(vapply(1:3, function(k) {
    set.seed(k)
    elapsed(group_importance(forest, w$x, y, groups, progress = FALSE))$seconds
  }, 0))
}
singleton_seconds <- best(singletons)
group_seconds <- best(groups)

cat(sprintf("  grid of %d death times; conversion of the ranger forest %.2f s\n",
            length(forest$time_grid), converted$seconds))
cat(sprintf("  ranger: growing %.2f s, permutation importance %.2f s (100 variables)\n",
            grow_seconds, ranger_seconds))
cat(sprintf("  Quorvane: 100 singletons %.2f s, 20 groups of 5 %.2f s\n",
            singleton_seconds, group_seconds))
cat(sprintf("  ratio, ranger's importance / Quorvane's singletons: %.1f\n",
            ranger_seconds / singleton_seconds))
