# Importance under correlated predictors: the permutation, conditional and
# projected methods side by side on two simulations with a known answer,
# and the cost of the conditional and projected methods as ratios to the
# permutation method's on the W1 and W4 workloads, all timed in this run.
# Run from the checkout, with the package installed:
#
#   R_LIBS=build/lib Rscript bench/correlated.R [threads] [workloads]
#
# `workloads` is "W1", "W4" or "W1,W4" (the default).

suppressPackageStartupMessages(library(Quorvane))
source("bench/workloads.R")
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args) > 0L) as.integer(args[[1]]) else parallel::detectCores()
cost_workloads <- if (length(args) > 1L) strsplit(args[[2]], ",")[[1]] else c("W1", "W4")

methods_side_by_side <- function(x, y, groups, trees, seed) {
  forest <- ranger::ranger(x = x, y = y, num.trees = trees, keep.inbag = TRUE, seed = seed,
                           num.threads = threads)
  set.seed(seed)
  permutation <- group_importance(forest, x, y, groups, threads = threads, progress = FALSE)
  conditional <- group_importance(forest, x, y, groups, method = "conditional",
                                  threads = threads, progress = FALSE)
  projected <- group_importance(forest, x, y, groups, method = "projected", threads = threads)
  data.frame(group = names(groups), permutation = permutation$importance,
             conditional = conditional$importance, projected = projected$importance,
             projected_se = projected$std_error)
}

# 1. A proxy: y = x1 + x5 + noise, x2 = 0.95 x1 + noise, x3 and x4 noise.
set.seed(1)
n <- 5000
x1 <- rnorm(n)
proxy <- data.frame(x1 = x1, x2 = 0.95 * x1 + sqrt(1 - 0.95^2) * rnorm(n), x3 = rnorm(n),
                    x4 = rnorm(n), x5 = rnorm(n))
y <- proxy$x1 + proxy$x5 + rnorm(n)
proxy_table <- methods_side_by_side(proxy, y, list(x1 = "x1", x2 = "x2", x34 = c("x3", "x4"),
                                                   x5 = "x5"), trees = 500, seed = 2)
cat(sprintf("A proxy: n = %d, 500 trees, %d threads, load %s\n", n, threads,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
print(proxy_table, digits = 3)
cat(sprintf("conditional {x2} / permutation {x2}: %.3f, projected: %.3f (goal: below 0.10)\n\n",
            proxy_table$conditional[2] / proxy_table$permutation[2],
            proxy_table$projected[2] / proxy_table$permutation[2]))

# 2. A linear Gaussian design with known coefficients and correlations: the
# projected importance of a group against the rise of the mean squared
# error when the best predictor loses it, b_J' (S_JJ - S_J,-J S_-J,-J^-1
# S_-J,J) b_J. The ratios are shown at n = 5000 and again at n = 20,000:
# the estimate is consistent, and its bias at a given n is the forest's own
# (a forest of 5000 cases fits the linear effect of x7 only in part, so
# its loss is under-stated; the cells that stand in for x1 through x2 are
# coarse, so that loss is over-stated), which shrinks as n grows.
set.seed(3)
p <- 7
sigma <- diag(p)
sigma[2:4, 2:4] <- 0.6
sigma[1, 2] <- sigma[2, 1] <- 0.5
sigma[5, 6] <- sigma[6, 5] <- 0.7
diag(sigma) <- 1
b <- c(1, 0.8, -0.6, 0.5, 1.2, 0, 0.7)
linear_groups <- list(x1 = "x1", x234 = c("x2", "x3", "x4"), x5 = "x5", x6 = "x6",
                      x7 = "x7", x567 = c("x5", "x6", "x7"))
analytic <- vapply(linear_groups, function(g) {
  j <- match(g, paste0("x", seq_len(p)))
  rest <- setdiff(seq_len(p), j)
  conditional <- sigma[j, j, drop = FALSE] -
    sigma[j, rest, drop = FALSE] %*% solve(sigma[rest, rest]) %*% sigma[rest, j, drop = FALSE]
  as.numeric(t(b[j]) %*% conditional %*% b[j])
}, double(1))
linear_design <- function(cases) {
  set.seed(3)
  design <- as.data.frame(matrix(rnorm(cases * p), cases) %*% chol(sigma))
  names(design) <- paste0("x", seq_len(p))
  list(x = design, y = as.vector(as.matrix(design) %*% b) + rnorm(cases, sd = 0.5))
}
for (setting in list(c(cases = 5000, trees = 500), c(cases = 20000, trees = 200))) {
  data <- linear_design(setting[["cases"]])
  linear_table <- methods_side_by_side(data$x, data$y, linear_groups, trees = setting[["trees"]],
                                       seed = 4)
  linear_table$analytic <- analytic
  linear_table$projected_over_analytic <- ifelse(analytic > 0, linear_table$projected / analytic,
                                                NA)
  cat(sprintf("A linear Gaussian design: n = %d, %d trees (goal: projected within 20 %% of analytic)\n",
              setting[["cases"]], setting[["trees"]]))
  print(linear_table, digits = 3)
}

# 3. Cost on W1 (1000 x 200, 300 trees) and W4 (100,000 x 50, 200 trees):
# the median of three calls of each method on W1, one call on W4. The
# workloads' variables are independent, so the conditional method by its
# default threshold conditions on nothing; "conditional, 5 given" makes
# every group condition on the five variables after its last one
# (cyclically), whose splits cut the cells.
five_after <- function(groups, names) {
  p <- length(names)
  stats::setNames(lapply(groups, function(g) {
    last <- max(match(g, names))
    names[(last + seq_len(5L) - 1L) %% p + 1L]
  }), names(groups))
}
timed_methods <- list(
  permutation = list(method = "permutation"),
  conditional = list(method = "conditional"),
  `conditional, 5 given` = list(method = "conditional", conditioning = "five after"),
  projected = list(method = "projected")
)
# Each time is printed as it is taken; the projected method, the slowest,
# runs after the others on both groupings.
cost_of <- function(label, workload, repeats) {
  forest <- ranger::ranger(x = workload$x, y = workload$y,
                           num.trees = workload$settings$num.trees,
                           seed = workload$settings$seed, keep.inbag = TRUE,
                           num.threads = threads)
  cat(sprintf("\nCost on %s, %d threads (goals: conditional at most 2, projected at most 5 times permutation):\n",
              label, threads))
  groupings <- lapply(workload$groups, function(grouping) {
    groups <- lapply(grouping, function(m) names(workload$x)[m + 1L])
    stats::setNames(groups, vapply(groups, paste, "", collapse = "+"))
  })
  baseline <- list()
  time_method <- function(grouping, name) {
    setting <- timed_methods[[name]]
    groups <- groupings[[grouping]]
    conditioning <- if (!is.null(setting$conditioning)) five_after(groups, names(workload$x))
    seconds <- stats::median(vapply(seq_len(repeats), function(k) {
      system.time(group_importance(forest, workload$x, workload$y, groups,
                                   method = setting$method, conditioning = conditioning,
                                   threads = threads, progress = FALSE,
                                   check = FALSE))[["elapsed"]]
    }, double(1)))
    if (name == "permutation") baseline[[grouping]] <<- seconds
    cat(sprintf("  %s, %s: %.2f s (ratio %.2f)\n", grouping, name, seconds,
                seconds / baseline[[grouping]]))
  }
  for (grouping in names(groupings)) {
    for (name in setdiff(names(timed_methods), "projected")) time_method(grouping, name)
  }
  for (grouping in names(groupings)) time_method(grouping, "projected")
}
if ("W1" %in% cost_workloads) cost_of("W1", regression_workload(), 3L)
if ("W4" %in% cost_workloads) cost_of("W4", deep_workload(), 1L)
