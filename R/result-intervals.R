# Confidence intervals for the importance of each group, from the per-tree
# rises.
#
# The trees of a forest are exchangeable given the training data: each is
# grown from its own bootstrap sample and random split candidates, and its
# out-of-bag rise is one draw from the distribution of rises that forest
# growing produces on these data. A t interval over the trees with
# out-of-bag cases therefore says how far the mean rise could move with more
# trees or other permutations. The data themselves stay fixed: the interval
# says nothing about how the importance would vary over new samples from
# the population.

# Lower and upper limits of the t interval around `importance`, with
# standard error `std_error` from `n_trees` trees; NA with fewer than two
# trees, where the spread across trees is unknown.
tree_intervals <- function(importance, std_error, n_trees, conf_level) {
  if (n_trees < 2L) {
    missing <- rep(NA_real_, length(importance))
    return(list(low = missing, high = missing))
  }
  half_width <- stats::qt((1 + conf_level) / 2, df = n_trees - 1L) * std_error
  list(low = importance - half_width, high = importance + half_width)
}

interval_header <- function(conf_level) {
  if (is.null(conf_level)) return("")
  sprintf(" and %s%% interval", format(100 * conf_level))
}

# The ends of the plot's whiskers for the rows shown; a row without a finite
# limit gets none.
whisker_limits <- function(shown, interval) {
  if (interval == "conf") {
    lower <- shown$conf_low
    upper <- shown$conf_high
  } else {
    half_width <- switch(interval, ci95 = 1.96, se = 1, none = 0) * shown$std_error
    lower <- shown$importance - half_width
    upper <- shown$importance + half_width
  }
  unknown <- !is.finite(lower) | !is.finite(upper)
  lower[unknown] <- shown$importance[unknown]
  upper[unknown] <- shown$importance[unknown]
  list(lower = lower, upper = upper)
}
