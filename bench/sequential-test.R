# The sequential permutation test against the full one, on the data of
# bench/calibration.R: 20 groups of three correlated predictors, 3 of them
# carrying the signal, n = 500, forests of 200 trees, at most 500 forests
# regrown (with Holm and 20 groups, no p-value can pass below 0.05 with
# fewer than 400). Run from the checkout, with the package installed, as
#
#   R_LIBS=build/lib Rscript bench/sequential-test.R [workers]
#
# For every replicate data set both tests start from the same seed; the
# figures are the rejections of each (Holm, 0.05), the forests regrown by
# the sequential test, the forests each group's p-value rests on (their
# mean over groups) and the time of the sequential test divided by that of
# the full one from the same run. The run fails when a replicate's
# rejections differ.
#
# One run (4 workers on the shared 15-core machine, ranger 0.14.1): with
# signal, the same three groups rejected by both tests in all 4 replicates,
# 500 forests regrown (the signal groups need them all: below 400 no
# Holm-adjusted p-value can pass 0.05), 93 to 102 per group (19-20 %), time
# 0.86-0.89 of the full test's; without signal, no rejection by either, 50
# to 221 forests regrown, 27-39 per group (5-8 %), time 0.10-0.40.

suppressPackageStartupMessages(library(Quorvane))
args <- commandArgs(trailingOnly = TRUE)
workers <- if (length(args) > 0L) as.integer(args[[1]]) else min(4L, parallel::detectCores())

n_groups <- 20L
group_size <- 3L
n_trees <- 200L
n_permutations <- 500L

source("bench/latent-groups.R")

compare <- function(replicate, signal) {
  data <- simulate(500, signal_groups = signal, seed = 300 + replicate)
  set.seed(400 + replicate)
  forest <- ranger::ranger(x = data$x, y = data$y, num.trees = n_trees, keep.inbag = TRUE,
                           num.threads = 1)
  run <- function(sequential) {
    set.seed(500 + replicate)
    started <- proc.time()[["elapsed"]]
    tested <- group_importance_test(forest, data$x, data$y, data$groups,
                                    n_permutations = n_permutations, sequential = sequential,
                                    threads = 1, progress = FALSE)
    list(tested = tested, seconds = proc.time()[["elapsed"]] - started)
  }
  full <- run(FALSE)
  sequential <- run(TRUE)
  list(full = full$tested$group[full$tested$p_adjusted < 0.05],
       sequential = sequential$tested$group[sequential$tested$p_adjusted < 0.05],
       regrown = attr(sequential$tested, "sequential")$n_regrown,
       per_group = mean(sequential$tested$n_permutations),
       time_ratio = sequential$seconds / full$seconds)
}

named <- function(groups) if (length(groups) > 0L) paste(groups, collapse = " ") else "none"

settings <- list(signal = list(c(3L, 8L, 15L)), none = list(integer()))
cat(sprintf("Sequential against full permutation test: %d cores available, %d workers, ranger %s, %d trees, at most %d forests\n",
            parallel::detectCores(), workers, format(utils::packageVersion("ranger")), n_trees,
            n_permutations))
same <- TRUE
for (name in names(settings)) {
  results <- parallel::mclapply(1:4, compare, signal = settings[[name]][[1]], mc.cores = workers)
  cat(sprintf("\n%s (%s):\n", name, if (name == "signal") "groups 3, 8, 15 carry the signal" else "no group does"))
  for (r in seq_along(results)) {
    result <- results[[r]]
    agree <- identical(result$full, result$sequential)
    same <- same && agree
    cat(sprintf("  replicate %d: rejected %s (full), %s (sequential) %s; %d forests regrown, %.1f per group (%.0f %%), time %.2f of the full test's\n",
                r, named(result$full), named(result$sequential),
                if (agree) "SAME" else "DIFFER", result$regrown, result$per_group,
                100 * result$per_group / n_permutations, result$time_ratio))
  }
}
if (!same) quit(status = 1)
