# What keeping the per-case loss differences costs: group_importance() with
# case_differences = TRUE divided by the same call without, from the same
# seed and in the same run, on 1 and on `threads` threads; and the test
# across cases divided by the plain importance. Run from the checkout, with
# the package installed, as
#
#   R_LIBS=build/lib Rscript bench/case-differences.R [threads]
#
# Regression forest, 300 trees, on 5000 cases of 50 predictors in 10 groups
# of 5 (the latent-group simulation of bench/calibration.R, 3 groups with a
# signal). Each figure is the median of 5 repetitions.
#
# Three runs on the shared 15-core machine (load 9-11, 3 threads): the
# per-case differences cost 0.99-1.06 times the plain call on 1 thread and
# 1.13 times on 3 threads (2.05 in one run disturbed by other builds); the
# test across cases 1.14-1.22 times the plain importance. The plain call
# without them took 0.64-0.80 s on 1 thread, as before they existed
# (0.69-0.72 s, the build before, same run).

suppressPackageStartupMessages(library(Quorvane))
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args) > 0L) as.integer(args[[1]]) else 3L

source("bench/latent-groups.R")
data <- simulate(5000, signal_groups = c(2L, 5L, 9L), seed = 1, n_groups = 10L, group_size = 5L)
forest <- ranger::ranger(x = data$x, y = data$y, num.trees = 300, keep.inbag = TRUE,
                         num.threads = threads, seed = 2)

seconds <- function(expr) {
  times <- vapply(1:5, function(r) {
    set.seed(3)
    system.time(force(expr()))[["elapsed"]]
  }, double(1))
  stats::median(times)
}
importance <- function(n_threads, keep) {
  function() {
    group_importance(forest, data$x, data$y, data$groups, threads = n_threads,
                     progress = FALSE, check = FALSE, case_differences = keep)
  }
}

cat(sprintf("Per-case differences: 5000 x 50 regression, 300 trees, 10 groups of 5; %d cores, load %s\n",
            parallel::detectCores(), paste(format(utils::tail(readLines("/proc/loadavg"), 1)))))
for (n_threads in unique(c(1L, threads))) {
  plain <- seconds(importance(n_threads, FALSE))
  kept <- seconds(importance(n_threads, TRUE))
  cat(sprintf("  %2d thread%s: plain %.3f s, with per-case differences %.3f s, ratio %.2f\n",
              n_threads, if (n_threads == 1L) " " else "s", plain, kept, kept / plain))
}
plain <- seconds(importance(threads, FALSE))
tested <- seconds(function() {
  group_importance_test(forest, data$x, data$y, data$groups, test = "cases", threads = threads,
                        check = FALSE)
})
cat(sprintf("  test = \"cases\" on %d threads: %.3f s, %.2f times the plain importance\n",
            threads, tested, tested / plain))
