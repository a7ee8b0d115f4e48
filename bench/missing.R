# Missing values, two figures:
# * cost: the per-split direction on a complete-data forest. The same
#   regression forest (5,000 x 50, 300 trees, 10 groups of 5) measured with
#   a direction array (sides drawn at random; no value is missing, so the
#   results are the same bits) and without, the two alternating; the ratio
#   of the median times, with the run-to-run spread of the baseline.
# * agreement: ranger forests (1,000 trees) grown on data with missing
#   values, singletons against ranger's own unscaled permutation importance
#   (importance = "permutation", scale.permutation.importance = FALSE) on
#   airquality (Ozone, rows with an ozone reading) and on copies of mtcars,
#   BostonHousing and iris (Species, classification) with 10 % of the
#   values of every predictor (or of two) set missing. `ceiling` is the
#   correlation of two Quorvane runs with different seeds, the agreement
#   permutation noise alone allows. `shift` is the mean and `shift_sd` the
#   spread over the predictors of ranger's importance minus Quorvane's:
#   ranger's own importance rises for every predictor, those without missing
#   values too, by an amount that grows with the missing values in the data,
#   while Quorvane's equals a plain R recomputation bit for bit (the tests);
#   where that shift varies from predictor to predictor it lowers the
#   correlation.
#
#   R_LIBS=$PWD/build/ranger-cran:$PWD/build/lib Rscript bench/missing.R [threads]
#
# Needs ranger 0.16 or later (CRAN's, in build/ranger-cran) for the agreement.
suppressPackageStartupMessages(library(Quorvane))
threads <- as.integer(commandArgs(TRUE)[1])
if (is.na(threads)) threads <- 3L
n_trees <- 1000L

# --- cost on complete data ---------------------------------------------------

cost_of_directions <- function(runs = 7L) {
  set.seed(1)
  n <- 5000L
  x <- as.data.frame(matrix(rnorm(n * 50), n))
  y <- rowSums(x[, 1:10]) + rnorm(n)
  rf <- ranger::ranger(x = x, y = y, num.trees = 300, keep.inbag = TRUE, num.threads = threads,
                       seed = 2)
  without <- as_quorvane_forest(rf)
  with_sides <- without
  with_sides$missing_left <- as.integer(without$node_status == 1L &
                                          runif(length(without$node_status)) < 0.5)
  groups <- split(names(x), rep(1:10, each = 5))
  measure <- function(forest) {
    set.seed(3)
    elapsed <- system.time(
      imp <- group_importance(forest, x, y, groups, threads = threads, progress = FALSE,
                              check = FALSE)
    )[["elapsed"]]
    list(elapsed = elapsed, importance = imp$importance)
  }
  times <- matrix(NA_real_, runs, 2, dimnames = list(NULL, c("without", "with")))
  same <- TRUE
  for (r in seq_len(runs)) {
    order <- if (r %% 2L == 1L) c("without", "with") else c("with", "without")
    results <- list()
    for (kind in order) {
      results[[kind]] <- measure(if (kind == "with") with_sides else without)
      times[r, kind] <- results[[kind]]$elapsed
    }
    same <- same && identical(results$with$importance, results$without$importance)
  }
  medians <- apply(times, 2, stats::median)
  cat(sprintf(paste0("cost: median %.3f s without directions, %.3f s with; ratio %.3f ",
                     "(baseline runs %.3f to %.3f s); same bits: %s\n"),
              medians[["without"]], medians[["with"]], medians[["with"]] / medians[["without"]],
              min(times[, "without"]), max(times[, "without"]), same))
}

# --- agreement with ranger ---------------------------------------------------

with_holes <- function(data, response, share = 0.1, seed = 4,
                       columns = setdiff(names(data), response)) {
  set.seed(seed)
  for (v in columns) {
    data[[v]][sample(nrow(data), round(share * nrow(data)))] <- NA
  }
  data
}

boston <- function() {
  data("BostonHousing", package = "mlbench", envir = environment())
  BostonHousing
}

agreement <- function(name, data, response) {
  predictors <- setdiff(names(data), response)
  rf <- ranger::ranger(stats::reformulate(predictors, response), data = data,
                       num.trees = n_trees, keep.inbag = TRUE, importance = "permutation",
                       scale.permutation.importance = FALSE, num.threads = threads, seed = 5)
  singletons <- function(seed) {
    set.seed(seed)
    imp <- group_importance(rf, data, data[[response]], as.list(predictors), threads = threads,
                            progress = FALSE)
    stats::setNames(imp$importance, imp$group)[predictors]
  }
  ours <- singletons(1)
  again <- singletons(2)
  theirs <- rf$variable.importance[predictors]
  data.frame(data = name, cases = nrow(data), missing = sum(is.na(data[predictors])),
             correlation = round(stats::cor(ours, theirs), 4),
             slope = round(unname(stats::coef(stats::lm(theirs ~ ours))[2]), 3),
             ceiling = round(stats::cor(ours, again), 4),
             shift = signif(mean(theirs - ours), 3), shift_sd = signif(stats::sd(theirs - ours), 3))
}

cost_of_directions()
if (utils::packageVersion("ranger") < "0.16") {
  cat("agreement: needs ranger 0.16 or later, which grows on missing values\n")
} else {
  rows <- list(
    agreement("airquality (Ozone)", airquality[!is.na(airquality$Ozone), ], "Ozone"),
    agreement("mtcars, 10 % missing (mpg)", with_holes(mtcars, "mpg"), "mpg"),
    agreement("BostonHousing, 10 % missing in crim, age (medv)",
              with_holes(boston(), "medv", columns = c("crim", "age")), "medv"),
    agreement("BostonHousing, 10 % missing (medv)", with_holes(boston(), "medv"), "medv"),
    agreement("iris, 10 % missing (Species)", with_holes(iris, "Species"), "Species")
  )
  cat(sprintf("agreement: %d trees, %d threads, ranger %s\n", n_trees, threads,
              utils::packageVersion("ranger")))
  print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
}
