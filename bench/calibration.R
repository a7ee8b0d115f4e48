# Calibration of group_importance_test() on simulated data. Run from the
# checkout, with the package installed (bash tools/install.sh), as
#
#   R_LIBS=build/lib Rscript bench/calibration.R [workers]
#
# Null: a response independent of all 20 groups of predictors, over 20
# replicate data sets; the 400 p-values should be uniform (Kolmogorov-Smirnov
# p above 0.01, the share below 0.05 between 0.02 and 0.09).
# Power: 3 signal groups among 20 at n = 500; all three should have
# p_adjusted (Holm) below 0.05. With 20 groups the smallest Holm-adjusted
# p-value is 20 / (B + 1), so this part takes B = 500 permutations.
# Replicates run in parallel worker processes (forked), each forest on one
# thread; every replicate has its own seed, so the figures do not depend on
# the number of workers.

suppressPackageStartupMessages(library(Quorvane))
args <- commandArgs(trailingOnly = TRUE)
workers <- if (length(args) > 0L) as.integer(args[[1]]) else min(8L, parallel::detectCores())

n_groups <- 20L
group_size <- 3L
n_trees <- 200L

source("bench/latent-groups.R")

run_test <- function(data, n_permutations, seed) {
  set.seed(seed)
  forest <- ranger::ranger(x = data$x, y = data$y, num.trees = n_trees,
                           keep.inbag = TRUE, num.threads = 1)
  group_importance_test(forest, data$x, data$y, data$groups,
                        n_permutations = n_permutations, progress = FALSE)
}

started <- proc.time()[["elapsed"]]
null_runs <- parallel::mclapply(seq_len(20), function(r) {
  run_test(simulate(500, seed = 100 + r), 100, seed = 200 + r)$p_value
}, mc.cores = workers)
null_p <- unlist(null_runs)
null_seconds <- proc.time()[["elapsed"]] - started

started <- proc.time()[["elapsed"]]
signal <- c(3L, 8L, 15L)
power <- run_test(simulate(500, signal_groups = signal, seed = 7), 500, seed = 8)
power_seconds <- proc.time()[["elapsed"]] - started

ks <- suppressWarnings(stats::ks.test(null_p, "punif"))
share <- mean(null_p < 0.05)
signal_names <- sprintf("g%02d", signal)
signal_p <- power$p_adjusted[match(signal_names, power$group)]
others <- power$p_adjusted[!power$group %in% signal_names]

cat(sprintf("Calibration of group_importance_test(): %d cores available, %d workers, ranger %s, %d trees per forest\n",
            parallel::detectCores(), workers, format(utils::packageVersion("ranger")), n_trees))
cat(sprintf("\nNull: %d groups x 20 data sets (n = 500, 100 permutations each), %d p-values, %.0f s\n",
            n_groups, length(null_p), null_seconds))
cat(sprintf("  Kolmogorov-Smirnov p = %.3f (pass: > 0.01) %s\n", ks$p.value,
            if (ks$p.value > 0.01) "PASS" else "FAIL"))
cat(sprintf("  share of p < 0.05 = %.4f (pass: 0.02 to 0.09) %s\n", share,
            if (share >= 0.02 && share <= 0.09) "PASS" else "FAIL"))
# The p-values take the steps j / 101, so their distribution function lies
# up to 1/101 below the uniform one; spreading each over its step (with
# draws of its own) removes that, leaving only the dependence between the
# 20 groups of one data set.
set.seed(99)
spread <- null_p - stats::runif(length(null_p)) / 101
spread_ks <- suppressWarnings(stats::ks.test(spread, "punif"))
cat(sprintf("  Kolmogorov-Smirnov p of the p-values spread over their steps = %.3f\n",
            spread_ks$p.value))
cat(sprintf("  share of p < 0.10 = %.4f, mean p = %.3f, deciles: %s\n", mean(null_p < 0.1),
            mean(null_p), paste(format(stats::quantile(null_p, 1:9 / 10), digits = 2), collapse = " ")))
cat(sprintf("\nPower: 3 signal groups among %d (n = 500, 500 permutations, Holm), %.0f s\n",
            n_groups, power_seconds))
cat(sprintf("  p_adjusted of %s: %s %s\n", paste(signal_names, collapse = ", "),
            paste(format(signal_p, digits = 3), collapse = ", "),
            if (all(signal_p < 0.05)) "PASS" else "FAIL"))
cat(sprintf("  smallest p_adjusted among the 17 null groups: %.3f\n", min(others)))
ok <- ks$p.value > 0.01 && share >= 0.02 && share <= 0.09 && all(signal_p < 0.05)
if (!ok) quit(status = 1)
