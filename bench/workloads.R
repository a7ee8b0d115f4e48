# The benchmark's workloads: synthetic data with a known signal, the ranger
# settings each forest is grown with, the variable groups and, where the
# literal engine would take too long, the number of trees it runs on.

numeric_frame <- function(n, p) {
  x <- as.data.frame(matrix(rnorm(n * p), n, p))
  names(x) <- paste0("x", seq_len(p))
  x
}

# Consecutive blocks of `size` variables, as 0-based indices.
consecutive_groups <- function(p, size) {
  split(seq_len(p) - 1L, rep(seq_len(p / size), each = size))
}

# W1: regression on 1000 cases x 200 variables; ten variables carry signal.
regression_workload <- function() {
  set.seed(101)
  n <- 1000
  x <- numeric_frame(n, 200)
  y <- 2 * x$x1 - 1.5 * x$x2 + x$x3 * x$x4 + sin(2 * x$x5) +
    0.5 * (x$x6 + x$x7 + x$x8 + x$x9 + x$x10) + rnorm(n)
  list(x = x, y = y, settings = list(num.trees = 300L, seed = 11L),
       groups = list(`W1a: 200 groups of 1` = consecutive_groups(200, 1),
                     `W1b: 40 groups of 5` = consecutive_groups(200, 5)))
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

# W3: wide regression, 300 cases x 5000 variables; twenty carry signal. The
# literal engine takes about 4 s a tree here, so it runs on the first five.
wide_workload <- function() {
  set.seed(303)
  n <- 300
  x <- numeric_frame(n, 5000)
  beta <- rep(c(2, -2, 1.5, -1.5, 1), 4)
  y <- drop(as.matrix(x[, 1:20]) %*% beta) + rnorm(n)
  list(x = x, y = y, settings = list(num.trees = 200L, seed = 33L), literal_trees = 5L,
       groups = list(`W3: 500 groups of 10` = consecutive_groups(5000, 10)))
}
