# Projected group importance (Sobol-MDA): every out-of-bag case predicted
# by each tree with the group's splits projected out (see
# src/projected.h), without regrowing. The importance is the rise of the
# forest's out-of-bag error, each case predicted by the mean over the trees
# in which it is out of bag, as Benard, Da Veiga and Scornet define the
# estimator; its standard error is over the cases.

importance_methods <- c("permutation", "conditional", "projected")

check_method <- function(method, call) {
  check_choice(method, importance_methods, "method", call)
}

# The settings the projected method cannot take, refused before any work.
check_projected_settings <- function(forest, by_class, backend, call) {
  advice <- forest_kind(forest$type)$projected_advice
  if (!is.null(advice)) {
    abort_quorvane("unsupported", c(
      "{.code method = \"projected\"} needs a regression or probability forest.",
      x = "The forest is a {forest$type} forest.",
      i = advice
    ), call = call)
  }
  if (by_class) {
    abort_quorvane("unsupported", "{.code method = \"projected\"} does not split the rise by class; leave {.arg by_class} at {.code FALSE}.",
                   call = call)
  }
  if (!identical(backend, "threads")) {
    abort_quorvane("unsupported", "{.code method = \"projected\"} runs on this machine's threads only; leave {.arg backend} at {.val threads}.",
                   call = call)
  }
}

# The engine's outcome as permutation_means() gives its own, and the
# standard errors and case count of the forest-level rises.
projected_means <- function(forest, columns, response, members, threads, call) {
  out <- projected_importance(measure_fields(engine_forest(forest)), columns, response,
                              lapply(members, as.integer), threads, call)
  out$std_error <- out$case_sd / sqrt(out$cases_used)
  out
}

# The result of group_importance() for the projected method: rises and
# standard errors over the cases, the per-tree rises kept as for the
# permutation method, and for a regression forest the share of the
# response's variance each group's loss costs (the total Sobol index).
new_projected_importance <- function(forest, resolved, computed, response, call, conf_level) {
  result <- new_group_importance(forest, resolved, computed, call, conf_level)
  result$std_error <- computed$std_error
  interval <- tree_intervals(result$importance, result$std_error, computed$cases_used,
                             conf_level)
  result$conf_low <- interval$low
  result$conf_high <- interval$high
  if (forest_kind(forest$type)$variance_share) result$sobol_index <- result$importance / stats::var(response)
  attr(result, "method") <- "projected"
  attr(result, "n_cases") <- computed$cases_used
  result
}
