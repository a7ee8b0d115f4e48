# Agreement with ranger's own permutation importance: single-variable groups
# against ranger's unscaled importance = "permutation" on 1,000-tree
# probability and survival forests. Prints, per data set, the correlation of
# the two importance vectors and the slope of ranger's on Quorvane's (a least
# squares line); both permute each variable in each tree's out-of-bag cases
# and average the rise of the tree's error, so the slope should be near 1.
# The permutations differ, so the two vectors differ by permutation noise;
# `ceiling` is the correlation of two Quorvane runs with different seeds, the
# agreement that noise alone allows.
#
#   Rscript bench/ranger_agreement.R [threads]
#
# Uses the installed Quorvane (R_LIBS=build/lib after bash tools/install.sh).
suppressPackageStartupMessages({
  library(Quorvane)
  library(survival)
})
threads <- as.integer(commandArgs(TRUE)[1])
if (is.na(threads)) threads <- 4L
n_trees <- 1000L

# More predictors than cases, ten of them with an effect.
simulated_survival <- function(n = 400, p = 500, seed = 7) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, sprintf("g%03d", seq_len(p))))
  linear <- x[, 1:10] %*% (2 * c(1, -1, 0.8, -0.8, 0.6, -0.6, 0.5, -0.5, 0.4, -0.4))
  event_time <- rexp(n, exp(linear))
  censor_time <- rexp(n, 0.3)
  data <- data.frame(x)
  data$time <- pmin(event_time, censor_time)
  data$status <- as.integer(event_time <= censor_time)
  data
}

lung_data <- function() {
  data <- na.omit(survival::lung)
  data$status <- data$status - 1L
  data
}

sonar_data <- function() {
  data("Sonar", package = "mlbench", envir = environment())
  Sonar
}

data_sets <- list(
  list(name = "Sonar (probability)", data = sonar_data(), response = "Class"),
  list(name = "iris (probability)", data = iris, response = "Species"),
  list(name = "lung (survival)", data = lung_data(), response = c("time", "status")),
  list(name = "veteran (survival)", data = survival::veteran, response = c("time", "status")),
  list(name = "simulated 400 x 500 (survival)", data = simulated_survival(),
       response = c("time", "status"))
)

compare <- function(set) {
  data <- set$data
  predictors <- setdiff(names(data), set$response)
  survival_set <- length(set$response) == 2L
  formula <- if (survival_set) {
    stats::reformulate(predictors, response = "Surv(time, status)")
  } else {
    stats::reformulate(predictors, response = set$response)
  }
  rf <- ranger::ranger(formula, data = data, num.trees = n_trees, keep.inbag = TRUE,
                       probability = !survival_set, importance = "permutation",
                       scale.permutation.importance = FALSE, num.threads = threads,
                       seed = 1)
  y <- if (survival_set) Surv(data$time, data$status) else data[[set$response]]
  set.seed(1)
  ours <- group_importance(rf, data, y, as.list(predictors), progress = FALSE)
  set.seed(2)
  again <- group_importance(rf, data, y, as.list(predictors), progress = FALSE)
  theirs <- rf$variable.importance[ours$group]
  slope <- unname(stats::coef(stats::lm(theirs ~ ours$importance))[2])
  data.frame(data = set$name, variables = length(predictors),
             correlation = stats::cor(ours$importance, theirs), slope = slope,
             ceiling = stats::cor(ours$importance, again$importance))
}

cat(sprintf("ranger %s, %d trees, %d threads for ranger, %d cores\n",
            format(utils::packageVersion("ranger")), n_trees, threads,
            parallel::detectCores()))
results <- do.call(rbind, lapply(data_sets, compare))
print(results, digits = 4, row.names = FALSE)
