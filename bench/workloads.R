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

# A regression workload: the data, the forest's settings and two groupings,
# one variable per group and consecutive blocks of `size`, labelled
# `labels[1]` and `labels[2]`; the singletons are what ranger computes too.
regression_case <- function(x, y, trees, seed, labels, size) {
  p <- ncol(x)
  names <- c(sprintf("%s: %d groups of 1", labels[1], p),
             sprintf("%s: %d groups of %d", labels[2], p %/% size, size))
  list(x = x, y = y, settings = list(num.trees = trees, seed = seed),
       singletons = names[1],
       groups = stats::setNames(list(consecutive_groups(p, 1), consecutive_groups(p, size)), names))
}

# W1: regression on 1000 cases x 200 variables; ten variables carry signal.
regression_workload <- function() {
  set.seed(101)
  n <- 1000
  x <- numeric_frame(n, 200)
  y <- 2 * x$x1 - 1.5 * x$x2 + x$x3 * x$x4 + sin(2 * x$x5) +
    0.5 * (x$x6 + x$x7 + x$x8 + x$x9 + x$x10) + rnorm(n)
  regression_case(x, y, 300L, 11L, c("W1a", "W1b"), 5)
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
  regression_case(x, y, 200L, 44L, c("W4", "W4"), 5)
}

# W5: very wide regression, 2,000 cases x 20,000 variables; fifty carry
# signal.
very_wide_workload <- function() {
  set.seed(505)
  n <- 2000
  p <- 20000
  x <- numeric_frame(n, p)
  y <- drop(as.matrix(x[, 1:50]) %*% rep(c(1, -1), 25)) + rnorm(n)
  regression_case(x, y, 300L, 55L, c("W5", "W5"), 10)
}
