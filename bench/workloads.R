# The benchmark's workloads: synthetic data with a known signal, the ranger
# settings each forest is grown with and the variable groups. `singletons`
# names the grouping of one variable per group, the one ranger's own
# permutation importance computes too.

numeric_frame <- function(n, p) {
  x <- as.data.frame(matrix(rnorm(n * p), n, p))
  names(x) <- paste0("x", seq_len(p))
  x
}

# Consecutive blocks of `size` variables, as 0-based indices.
consecutive_groups <- function(p, size) {
  split(seq_len(p) - 1L, rep(seq_len(p / size), each = size))
}

# A workload grown with `settings` and grouped two ways, one variable per
# group and consecutive blocks of `size`, the groupings labelled after the
# row names `ids[1]` and `ids[2]`; the singletons are what ranger computes
# too.
grouped_case <- function(x, y, settings, ids, size) {
  p <- ncol(x)
  names <- c(sprintf("%s: %d groups of 1", ids[1], p),
             sprintf("%s: %d groups of %d", ids[2], p %/% size, size))
  list(x = x, y = y, settings = settings, singletons = names[1],
       groups = stats::setNames(list(consecutive_groups(p, 1), consecutive_groups(p, size)), names))
}

# A workload of singletons alone, labelled after the row name `id`.
singleton_case <- function(x, y, settings, id) {
  label <- sprintf("%s: %d groups of 1", id, ncol(x))
  list(x = x, y = y, settings = settings, singletons = label,
       groups = stats::setNames(list(consecutive_groups(ncol(x), 1)), label))
}

# W1: regression on 1000 cases x 200 variables; ten variables carry signal.
regression_workload <- function() {
  set.seed(101)
  n <- 1000
  x <- numeric_frame(n, 200)
  y <- 2 * x$x1 - 1.5 * x$x2 + x$x3 * x$x4 + sin(2 * x$x5) +
    0.5 * (x$x6 + x$x7 + x$x8 + x$x9 + x$x10) + rnorm(n)
  grouped_case(x, y, list(num.trees = 300L, seed = 11L), c("W1a", "W1b"), 5)
}

# W2: three classes on 2000 cases x 50 variables, every fifth one a factor
# of 3 to 6 levels split by partition; two numeric variables and two
# factors carry signal.
classification_workload <- function() {
  set.seed(202)
  n <- 2000
  x <- numeric_frame(n, 50)
  factor_columns <- seq(5, 50, by = 5)
  for (k in seq_along(factor_columns)) {
    n_levels <- 3 + (k - 1) %% 4
    x[[factor_columns[k]]] <- factor(sample(letters[seq_len(n_levels)], n, replace = TRUE),
                                     levels = letters[seq_len(n_levels)])
  }
  effect5 <- rnorm(nlevels(x$x5))
  effect10 <- rnorm(nlevels(x$x10))
  score <- x$x1 - x$x2 + 0.5 * x$x11 * x$x12 + effect5[as.integer(x$x5)] +
    effect10[as.integer(x$x10)] + rnorm(n, sd = 0.7)
  y <- cut(score, quantile(score, c(0, 1 / 3, 2 / 3, 1)), include.lowest = TRUE,
           labels = c("low", "mid", "high"))
  list(x = x, y = y,
       settings = list(num.trees = 500L, seed = 22L, respect.unordered.factors = "partition"),
       groups = list(`W2: 10 groups of 5` = consecutive_groups(50, 5)))
}

# W3: wide regression, 300 cases x 5000 variables; twenty carry signal.
wide_workload <- function() {
  set.seed(303)
  n <- 300
  x <- numeric_frame(n, 5000)
  beta <- rep(c(2, -2, 1.5, -1.5, 1), 4)
  y <- drop(as.matrix(x[, 1:20]) %*% beta) + rnorm(n)
  list(x = x, y = y, settings = list(num.trees = 200L, seed = 33L),
       groups = list(`W3: 500 groups of 10` = consecutive_groups(5000, 10)))
}

# W4: deep trees, 100,000 cases x 50 variables of regression.
deep_workload <- function() {
  set.seed(404)
  n <- 100000
  x <- numeric_frame(n, 50)
  y <- 2 * x$x1 - x$x2 + x$x3 * x$x4 + sin(3 * x$x5) + 0.5 * rowSums(x[, 6:15]) + rnorm(n)
  grouped_case(x, y, list(num.trees = 200L, seed = 44L), c("W4s", "W4g"), 5)
}

# W5: very wide regression, 2,000 cases x 20,000 variables; fifty carry
# signal.
very_wide_workload <- function() {
  set.seed(505)
  n <- 2000
  p <- 20000
  x <- numeric_frame(n, p)
  y <- drop(as.matrix(x[, 1:50]) %*% rep(c(1, -1), 25)) + rnorm(n)
  grouped_case(x, y, list(num.trees = 300L, seed = 55L), c("W5s", "W5g"), 10)
}

# W6 survival: 5,000 cases x 100 variables; ten carry signal. Times are
# whole weeks, so the forest's time grid has about 150 points rather than
# one per case (ranger keeps a cumulative hazard on the whole grid for every
# terminal node).
survival_workload <- function(n = 5000, p = 100) {
  set.seed(606)
  x <- as.data.frame(matrix(rnorm(n * p), n, p))
  names(x) <- sprintf("x%03d", seq_len(p))
  linear <- drop(as.matrix(x[, 1:10]) %*% rep(c(0.6, -0.6, 0.4, -0.4, 0.3), 2))
  event_weeks <- ceiling(rexp(n, exp(linear) / 52))
  censor_weeks <- ceiling(runif(n, 4, 3 * 52))
  list(x = x, time = pmin(event_weeks, censor_weeks),
       status = as.integer(event_weeks <= censor_weeks))
}

# W6 as a workload: 300 logrank trees, the 100 variables one by one and 20
# groups of 5.
survival_case <- function() {
  w <- survival_workload()
  grouped_case(w$x, survival::Surv(w$time, w$status),
               list(num.trees = 300L, seed = 66L, splitrule = "logrank"), c("W6s", "W6g"), 5)
}

# W7: a million cases x 20 variables of regression; ten carry signal.
million_workload <- function() {
  set.seed(707)
  n <- 1e6
  x <- numeric_frame(n, 20)
  y <- 2 * x$x1 - x$x2 + x$x3 * x$x4 + sin(3 * x$x5) + 0.5 * rowSums(x[, 6:10]) + rnorm(n)
  singleton_case(x, y, list(num.trees = 50L, seed = 77L), "W7")
}

# W8: the widest, 1,000 cases x 100,000 variables of regression; fifty
# carry signal.
widest_workload <- function() {
  set.seed(808)
  x <- numeric_frame(1000, 1e5)
  y <- drop(as.matrix(x[, 1:50]) %*% rep(c(1, -1), 25)) + rnorm(1000)
  singleton_case(x, y, list(num.trees = 100L, seed = 88L), "W8")
}
