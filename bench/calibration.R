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
# The test across cases (test = "cases") runs on the same forests beside
# it: its 400 null p-values should have a share below 0.05 between 0.02 and
# 0.08, and its Holm-adjusted p-values of the three signal groups should be
# below 0.05.
# One run (3 workers on the shared 15-core machine, ranger 0.14.1): across
# cases, 0.0500 of the 400 null p-values below 0.05 (0.0800 below 0.10,
# mean 0.546; Kolmogorov-Smirnov p = 0.003, the p-values a little heavier
# in the middle than uniform ones), the signal groups at Holm-adjusted
# 8e-31 to 2e-33 and the null ones at 0.69 or more, in 1.0 s against 723 s
# of regrowing for the 20 null forests; on the other null designs 0.0525
# (n = 200), 0.0475 (n = 1000, 100 trees) and 0.0425 (classification).
# Regrowing: 0.0475 below 0.05, Kolmogorov-Smirnov p = 0.165, the signal
# groups at the smallest possible 0.0399.
# Replicates run in parallel worker processes (forked), each forest on one
# thread; every replicate has its own seed, so the figures do not depend on
# the number of workers.

suppressPackageStartupMessages(library(Quorvane))
options(Quorvane.threads = 1L)
args <- commandArgs(trailingOnly = TRUE)
workers <- if (length(args) > 0L) as.integer(args[[1]]) else min(8L, parallel::detectCores())

n_groups <- 20L
group_size <- 3L
n_trees <- 200L

source("bench/latent-groups.R")

elapsed <- function() proc.time()[["elapsed"]]

# Both tests of one forest, with the seconds each took.
run_tests <- function(data, n_permutations, seed) {
  set.seed(seed)
  forest <- ranger::ranger(x = data$x, y = data$y, num.trees = n_trees,
                           keep.inbag = TRUE, num.threads = 1)
  started <- elapsed()
  regrow <- group_importance_test(forest, data$x, data$y, data$groups,
                                  n_permutations = n_permutations, progress = FALSE)
  regrow_seconds <- elapsed() - started
  started <- elapsed()
  cases <- group_importance_test(forest, data$x, data$y, data$groups, test = "cases",
                                 threads = 1)
  list(regrow = regrow, cases = cases, regrow_seconds = regrow_seconds,
       cases_seconds = elapsed() - started)
}

started <- elapsed()
null_runs <- parallel::mclapply(seq_len(20), function(r) {
  run_tests(simulate(500, seed = 100 + r), 100, seed = 200 + r)
}, mc.cores = workers)
null_p <- unlist(lapply(null_runs, function(run) run$regrow$p_value))
case_null_p <- unlist(lapply(null_runs, function(run) run$cases$p_value))
null_seconds <- elapsed() - started

started <- elapsed()
signal <- c(3L, 8L, 15L)
power_runs <- run_tests(simulate(500, signal_groups = signal, seed = 7), 500, seed = 8)
power <- power_runs$regrow
power_seconds <- elapsed() - started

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

case_share <- mean(case_null_p < 0.05)
case_ks <- suppressWarnings(stats::ks.test(case_null_p, "punif"))
cases <- power_runs$cases
case_signal_p <- cases$p_adjusted[match(signal_names, cases$group)]
case_others <- cases$p_adjusted[!cases$group %in% signal_names]
seconds_of <- function(field) sum(vapply(null_runs, `[[`, double(1), field))
cat(sprintf("\nThe test across cases (test = \"cases\"), on the same forests\n"))
cat(sprintf("  Null: share of p < 0.05 = %.4f (pass: 0.02 to 0.08) %s\n", case_share,
            if (case_share >= 0.02 && case_share <= 0.08) "PASS" else "FAIL"))
cat(sprintf("  share of p < 0.10 = %.4f, mean p = %.3f, Kolmogorov-Smirnov p = %.3f, deciles: %s\n",
            mean(case_null_p < 0.1), mean(case_null_p), case_ks$p.value,
            paste(format(stats::quantile(case_null_p, 1:9 / 10), digits = 2), collapse = " ")))
cat(sprintf("  Power: p_adjusted of %s: %s %s\n", paste(signal_names, collapse = ", "),
            paste(format(case_signal_p, digits = 3), collapse = ", "),
            if (all(case_signal_p < 0.05)) "PASS" else "FAIL"))
cat(sprintf("  smallest p_adjusted among the 17 null groups: %.3f\n", min(case_others)))
cat(sprintf("  seconds over the 20 null forests: %.2f across cases, %.1f regrowing (%.0f times as long); power forest: %.3f and %.1f\n",
            seconds_of("cases_seconds"), seconds_of("regrow_seconds"),
            seconds_of("regrow_seconds") / seconds_of("cases_seconds"),
            power_runs$cases_seconds, power_runs$regrow_seconds))

# The test across cases regrows nothing, so its level is cheap to see on
# other null designs too: fewer and more cases, fewer trees, and a
# classification forest of the response's sign.
case_level <- function(n, trees, classes = FALSE, seed) {
  p <- unlist(parallel::mclapply(seq_len(20), function(r) {
    data <- simulate(n, seed = seed + r)
    y <- if (classes) factor(data$y > 0) else data$y
    set.seed(seed + 500 + r)
    forest <- ranger::ranger(x = data$x, y = y, num.trees = trees, keep.inbag = TRUE,
                             num.threads = 1)
    group_importance_test(forest, data$x, y, data$groups, test = "cases", threads = 1)$p_value
  }, mc.cores = workers))
  cat(sprintf("  %s, n = %d, %d trees: share of p < 0.05 = %.4f, of p < 0.10 = %.4f %s\n",
              if (classes) "classification" else "regression", n, trees, mean(p < 0.05),
              mean(p < 0.1), if (mean(p < 0.05) >= 0.02 && mean(p < 0.05) <= 0.08) "PASS" else "FAIL"))
  mean(p < 0.05)
}
cat("  Other null designs, 400 p-values each:\n")
other_shares <- c(case_level(200, 200, seed = 1000), case_level(1000, 100, seed = 2000),
                  case_level(500, 500, classes = TRUE, seed = 3000))

ok <- ks$p.value > 0.01 && share >= 0.02 && share <= 0.09 && all(signal_p < 0.05) &&
  case_share >= 0.02 && case_share <= 0.08 && all(case_signal_p < 0.05) &&
  all(other_shares >= 0.02 & other_shares <= 0.08)
if (!ok) quit(status = 1)
