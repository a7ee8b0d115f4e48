#' Tidy tables of importance results
#'
#' `tidy()` gives a result as a long table, one row per group and, for an
#' importance split by class, one more row per group and class; `glance()`
#' gives a one-row summary of how it was computed. Both are the generics of
#' the broom family (from the generics package), so they work with broom
#' loaded or not.
#'
#' @param x A result of [group_importance()] (also over a hierarchy),
#'   [group_importance_test()] or [group_selection_path()].
#' @param conf_level The level of the per-class intervals, which the result
#'   does not hold; by default that of the result's own intervals.
#' @param ... Not used.
#'
#' @return `tidy()`, for an importance: a data frame with the columns
#'   `group`, `class` (`NA` on the rows of the whole group, else the class
#'   level), `estimate` (the importance), `std_error`, `conf_low`,
#'   `conf_high` (the t interval across trees; for a class, formed from its
#'   standard error with as many trees as the whole), `p_value` (`NA`
#'   unless `x` is a test) and `members` (a list of each group's columns);
#'   a test adds `p_adjusted`. For a selection path: one row per step with
#'   `n_groups`, `estimate` (the out-of-bag error), `std_error`, `dropped`
#'   (the group the step drops), `dropped_importance`, `chosen` and
#'   `smallest` (whether the step is the chosen one, or the one of the
#'   smallest error) and `groups` (a list of the groups kept).
#'
#'   `glance()`: a one-row data frame with `method`, `measure` (the error
#'   measure), `n_groups`, `n_trees` (the trees with out-of-bag cases),
#'   `n_trees_total`, `n_cases`, `oob_cases` (the mean number of out-of-bag
#'   cases per tree), `conf_level` and `n_permutations` (of a test). What a
#'   result does not record is `NA`: a selection path records its groups and
#'   measure only. The time a computation took is not recorded, since a
#'   result must be the same, bit for bit, whenever it is computed again
#'   from the same seed; [system.time()] around the call measures it.
#' @examplesIf requireNamespace("ranger", quietly = TRUE)
#' set.seed(1)
#' rf <- ranger::ranger(Species ~ ., data = iris, num.trees = 50,
#'                      keep.inbag = TRUE, num.threads = 1)
#' imp <- group_importance(rf, iris, iris$Species,
#'   list(sepal = c("Sepal.Length", "Sepal.Width"),
#'        petal = c("Petal.Length", "Petal.Width")), by_class = TRUE)
#' tidy(imp)
#' glance(imp)
#' @name tidy.quorvane_importance
#' @method tidy quorvane_importance
#' @export
tidy.quorvane_importance <- function(x, conf_level = NULL, ...) {
  table <- plain_table(x)
  members <- group_members(x, table$group)
  conf_level <- conf_level %||% attr(x, "conf_level") %||% 0.95
  whole <- data.frame(group = table$group, class = NA_character_, estimate = table$importance,
                      std_error = table$std_error, conf_low = table$conf_low %||% NA_real_,
                      conf_high = table$conf_high %||% NA_real_,
                      p_value = table$p_value %||% NA_real_, stringsAsFactors = FALSE)
  if (!is.null(table$p_adjusted)) whole$p_adjusted <- table$p_adjusted
  whole$members <- members
  levels <- dimnames(attr(x, "class_increase"))[[3]]
  per_class <- lapply(levels, function(level) {
    class_rows(table, level, members, attr(x, "n_trees"), conf_level, whole)
  })
  out <- do.call(rbind, c(list(whole), per_class))
  # Each group's rows together, the whole group first.
  out <- out[order(match(out$group, table$group), !is.na(out$class)), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# The rows of one class, laid out as those of the whole groups.
class_rows <- function(table, level, members, n_trees, conf_level, whole) {
  estimate <- table[[paste0("importance_", level)]]
  std_error <- table[[paste0("std_error_", level)]]
  limits <- tree_intervals(estimate, std_error, n_trees %||% 0L, conf_level)
  rows <- whole
  rows$class <- level
  rows$estimate <- estimate
  rows$std_error <- std_error
  rows$conf_low <- limits$low
  rows$conf_high <- limits$high
  rows$p_value <- NA_real_
  if (!is.null(rows$p_adjusted)) rows$p_adjusted <- NA_real_
  rows
}

#' @rdname tidy.quorvane_importance
#' @method glance quorvane_importance
#' @export
glance.quorvane_importance <- function(x, ...) {
  forest_type <- attr(x, "forest_type")
  method <- if (inherits(x, "quorvane_importance_test")) {
    "response-permutation test of grouped permutation importance"
  } else {
    switch(attr(x, "method") %||% "permutation",
      projected = "grouped projected importance (Sobol-MDA)",
      conditional = "grouped conditional out-of-bag permutation importance",
      "grouped out-of-bag permutation importance"
    )
  }
  one_row_summary(
    method = method,
    measure = if (!is.null(forest_type)) result_measure(x) else NA_character_,
    n_groups = nrow(x),
    n_trees = attr(x, "n_trees"),
    n_trees_total = attr(x, "n_trees_total"),
    n_cases = attr(x, "n_cases"),
    oob_cases = attr(x, "oob_cases"),
    conf_level = attr(x, "conf_level"),
    n_permutations = if (!is.null(attr(x, "null_importance"))) nrow(attr(x, "null_importance"))
  )
}

#' @rdname tidy.quorvane_importance
#' @method tidy quorvane_selection_path
#' @export
tidy.quorvane_selection_path <- function(x, ...) {
  steps <- seq_len(nrow(x))
  out <- data.frame(n_groups = x$n_groups, estimate = x$oob_error, std_error = x$std_error,
                    dropped = x$weakest, dropped_importance = x$weakest_importance,
                    chosen = steps == attr(x, "chosen"), smallest = steps == attr(x, "best"),
                    stringsAsFactors = FALSE)
  out$groups <- attr(x, "kept") %||% rep(list(character()), nrow(x))
  out
}

#' @rdname tidy.quorvane_importance
#' @method glance quorvane_selection_path
#' @export
glance.quorvane_selection_path <- function(x, ...) {
  forest_type <- attr(x, "forest_type")
  one_row_summary(
    method = "backward elimination of groups, one-standard-error rule",
    measure = if (!is.null(forest_type)) result_measure(x) else NA_character_,
    n_groups = nrow(x)
  )
}

# The columns every glance() has, in one order; NA for what is not known.
one_row_summary <- function(method, measure, n_groups, n_trees = NULL, n_trees_total = NULL,
                            n_cases = NULL, oob_cases = NULL, conf_level = NULL,
                            n_permutations = NULL) {
  data.frame(method = method, measure = measure, n_groups = as.integer(n_groups),
             n_trees = as.integer(n_trees %||% NA_integer_),
             n_trees_total = as.integer(n_trees_total %||% NA_integer_),
             n_cases = as.integer(n_cases %||% NA_integer_),
             oob_cases = as.double(oob_cases %||% NA_real_),
             conf_level = as.double(conf_level %||% NA_real_),
             n_permutations = as.integer(n_permutations %||% NA_integer_),
             stringsAsFactors = FALSE)
}

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance
