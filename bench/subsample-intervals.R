# Coverage of the data-level intervals of group_importance() on simulated
# data with a known population importance. Run from the checkout, with the
# package installed (bash tools/install.sh), as
#
#   R_LIBS=$PWD/build/lib Rscript bench/subsample-intervals.R [workers] [replicates]
#
# The population importance of a group is the mean of its importance over
# forests grown the same way on fresh data sets of the same size from the
# same source (here 1000 of them). Each of the replicates (200 by default)
# draws one data set, grows one forest and computes the 95% intervals:
# "subsample" and "jackknife" from the same 100 subsamples of half the
# cases, and the t interval over trees beside them. The jackknife intervals
# should cover the population importance of the two groups with a signal in
# 90-98% of the replicates (the noise group's is about 0, which they cover
# more often). One run (ranger 0.14.1, 4 workers, 2 min) gave
#
#   group  population  cover: subsample jackknife trees
#   strong      1.569             0.800     0.945 0.345
#   weak        0.353             0.805     0.945 0.460
#   noise       0.001             0.945     1.000 0.735
#
# The subsampling estimator scales the subsample importances' spread by b / n
# as if the variance fell as 1 / n; the importance of a forest grown on half
# the cases varies less than that suggests, so its intervals are too narrow.
# The jackknife also counts the subsample importances' distance from the full
# one and matches the spread over fresh data sets (its width / 3.92, 0.336,
# against 0.325 for the strong group).
# Replicates run in forked workers, each forest on one thread; every
# replicate has its own seed, so the figures do not depend on the number of
# workers.

suppressPackageStartupMessages(library(Quorvane))
args <- commandArgs(trailingOnly = TRUE)
workers <- if (length(args) > 0L) as.integer(args[[1]]) else 4L
replicates <- if (length(args) > 1L) as.integer(args[[2]]) else 200L
options(Quorvane.threads = 1L)

n <- 200L
n_trees <- 100L
n_population <- 1000L
n_subsamples <- 100L

# Two correlated predictors carrying a strong signal, one carrying a weak
# one, and two of noise.
simulate <- function(seed) {
  set.seed(seed)
  latent <- rnorm(n)
  x <- data.frame(s1 = latent + rnorm(n, sd = 0.5), s2 = latent + rnorm(n, sd = 0.5),
                  w = rnorm(n), z1 = rnorm(n), z2 = rnorm(n))
  y <- latent + 0.5 * x$w + rnorm(n)
  list(x = x, y = y)
}
groups <- list(strong = c("s1", "s2"), weak = "w", noise = c("z1", "z2"))

grow <- function(x, y) {
  ranger::ranger(x = x, y = y, num.trees = n_trees, keep.inbag = TRUE, num.threads = 1,
                 seed = sample.int(.Machine$integer.max, 1))
}

started <- proc.time()[["elapsed"]]
population_runs <- parallel::mclapply(seq_len(n_population), function(r) {
  data <- simulate(10000 + r)
  group_importance(grow(data$x, data$y), data$x, data$y, groups, progress = FALSE)$importance
}, mc.cores = workers)
population_draws <- do.call(rbind, population_runs)
population <- colMeans(population_draws)
population_seconds <- proc.time()[["elapsed"]] - started

started <- proc.time()[["elapsed"]]
replicate_runs <- parallel::mclapply(seq_len(replicates), function(r) {
  data <- simulate(r)
  forest <- grow(data$x, data$y)
  result <- group_importance(forest, data$x, data$y, groups, interval = "subsample",
                             n_subsamples = n_subsamples, grow = grow, progress = FALSE)
  draws <- attr(result, "subsample_importance")
  size <- attr(result, "interval")$subsample_size
  jackknife_se <- sqrt(Quorvane:::subsample_variance(draws, result$importance, size, n,
                                                     "jackknife"))
  tree_half <- stats::qt(0.975, attr(result, "n_trees") - 1L) * result$std_error
  z <- stats::qnorm(0.975)
  cbind(importance = result$importance,
        subsample_low = result$conf_low, subsample_high = result$conf_high,
        jackknife_low = result$importance - z * jackknife_se,
        jackknife_high = result$importance + z * jackknife_se,
        trees_low = result$importance - tree_half, trees_high = result$importance + tree_half)
}, mc.cores = workers)
replicate_seconds <- proc.time()[["elapsed"]] - started
failed <- vapply(replicate_runs, inherits, logical(1), "try-error")
if (any(failed)) stop(replicate_runs[[which(failed)[1]]])

coverage <- function(kind) {
  covered <- vapply(replicate_runs, function(run) {
    run[, paste0(kind, "_low")] <= population & population <= run[, paste0(kind, "_high")]
  }, logical(length(groups)))
  rowMeans(covered)
}
width <- function(kind) {
  rowMeans(vapply(replicate_runs, function(run) {
    run[, paste0(kind, "_high")] - run[, paste0(kind, "_low")]
  }, numeric(length(groups))))
}
estimates <- vapply(replicate_runs, function(run) run[, "importance"], numeric(length(groups)))

cat(sprintf("Coverage of 95%% intervals: %d replicates (n = %d, %d trees, %d subsamples of %d), %d workers, ranger %s\n",
            replicates, n, n_trees, n_subsamples, n %/% 2L, workers,
            format(utils::packageVersion("ranger"))))
cat(sprintf("Population importance from %d fresh data sets (%.0f s); replicates %.0f s\n",
            n_population, population_seconds, replicate_seconds))
table <- data.frame(
  group = names(groups),
  population = population,
  sd_over_data = apply(population_draws, 2, stats::sd),
  mean_estimate = rowMeans(estimates),
  cover_subsample = coverage("subsample"), cover_jackknife = coverage("jackknife"),
  cover_trees = coverage("trees"),
  width_subsample = width("subsample"), width_jackknife = width("jackknife"),
  width_trees = width("trees")
)
print(format(table, digits = 3), row.names = FALSE)
signal <- table$group != "noise"
ok <- all(table$cover_jackknife[signal] >= 0.90 & table$cover_jackknife[signal] <= 0.98)
cat(sprintf("jackknife coverage within 0.90-0.98 for the groups with a signal: %s\n",
            if (ok) "PASS" else "FAIL"))
if (!ok) quit(status = 1)
