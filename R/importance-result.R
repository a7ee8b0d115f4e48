# The result of group_importance(): a data frame of one row per group with
# the per-tree rises as attributes, and its print, subset and conversion
# methods.

new_group_importance <- function(forest, resolved, computed, call, conf_level = 0.95,
                                 measure = NULL) {
  increases <- computed$tree_increase
  colnames(increases) <- resolved$names
  with_oob <- counted_trees(forest, increases)
  n_variables <- lengths(resolved$members)
  std_error <- tree_sd(increases, with_oob) / sqrt(sum(with_oob))
  result <- data.frame(
    group = resolved$names,
    n_variables = n_variables,
    importance = computed$importance,
    importance_per_variable = computed$importance / n_variables,
    std_error = std_error,
    stringsAsFactors = FALSE
  )
  interval <- tree_intervals(result$importance, std_error, sum(with_oob), conf_level)
  result$conf_low <- interval$low
  result$conf_high <- interval$high
  class_increase <- computed$class_increase
  if (!is.null(class_increase)) {
    dimnames(class_increase) <- list(NULL, resolved$names, forest$class_levels)
    result <- cbind(result, class_columns(class_increase, forest, with_oob))
  }
  structure(
    result,
    class = c("quorvane_importance", "data.frame"),
    tree_increase = increases,
    class_increase = class_increase,
    members = stats::setNames(resolved$columns, resolved$names),
    forest_type = forest$type,
    measure = measure,
    n_trees = computed$trees_with_oob,
    n_trees_total = forest$n_trees,
    conf_level = conf_level,
    call = call
  )
}

# The error measure as a phrase; `measure` is one of survival_measures for
# a survival forest (Harrell's concordance by default).
error_measure <- function(forest_type, measure = NULL) {
  switch(forest_type,
    classification = "misclassification rate",
    probability = "squared error of the class probability",
    survival = switch(measure %||% "harrell",
                      harrell = "1 - concordance index",
                      uno = "1 - Uno's concordance index",
                      brier = "integrated Brier score"),
    "mean squared error"
  )
}

#' Print and convert grouped permutation importance
#'
#' `print()` shows the groups as a table sorted by decreasing importance,
#' under a header naming the forest type, the number of trees the averages
#' are over, the number of groups and the error measure. `as.data.frame()`
#' gives the plain data frame, groups in their original order.
#'
#' @param x A `quorvane_importance` object from [group_importance()].
#' @param n The number of groups to print, the most important ones; by
#'   default all of up to 40 groups and the top 20 of more.
#' @param row.names,optional Not used: the rows are numbered.
#' @param ... Passed on to [print.data.frame()] by `print()` (for instance
#'   `digits`, `right`), in place of its defaults here; not used by
#'   `as.data.frame()`.
#' @return `print()` returns `x` invisibly; `as.data.frame()` a data frame.
#' @examplesIf requireNamespace("ranger", quietly = TRUE)
#' set.seed(1)
#' rf <- ranger::ranger(Species ~ ., data = iris, num.trees = 50,
#'                      keep.inbag = TRUE)
#' imp <- group_importance(rf, iris, iris$Species,
#'   list(sepal = c("Sepal.Length", "Sepal.Width"),
#'        petal = c("Petal.Length", "Petal.Width")))
#' print(imp, n = 1)
#' as.data.frame(imp)
#' @export
print.quorvane_importance <- function(x, ..., n = NULL) {
  table <- as.data.frame(x)
  n_groups <- nrow(table)
  forest_type <- attr(x, "forest_type")
  n_trees <- attr(x, "n_trees")
  cat(sprintf("Grouped permutation importance: %s forest, %s trees, %d group%s\n",
              forest_type, format(n_trees), n_groups, if (n_groups == 1L) "" else "s"))
  cat(sprintf("Importance: mean rise in out-of-bag %s over trees, with its standard error%s\n",
              error_measure(forest_type, attr(x, "measure")), interval_header(attr(x, "conf_level"))))
  if (!is.null(attr(x, "class_increase"))) cat(class_columns_note(forest_type), "\n", sep = "")
  if (n_groups == 0L) return(invisible(x))
  ordered <- table[order(table$importance, decreasing = TRUE, na.last = TRUE), , drop = FALSE]
  shown <- if (is.null(n)) (if (n_groups > 40L) 20L else n_groups) else min(n, n_groups)
  cat("\n")
  table_args <- utils::modifyList(list(x = utils::head(ordered, shown), row.names = FALSE,
                                       digits = getOption("digits") - 3L), list(...))
  table_args$x <- interval_as_text(table_args$x, table_args$digits)
  do.call(print.data.frame, table_args)
  if (shown < n_groups) {
    cat(sprintf("# ... %d more group%s; print(x, n = Inf) shows all\n",
                n_groups - shown, if (n_groups - shown == 1L) "" else "s"))
  }
  invisible(x)
}

# Subsets keep the class, and the per-group attributes follow the rows kept,
# as long as every column is kept; otherwise the result is a plain data frame.
#' @export
`[.quorvane_importance` <- function(x, ...) {
  out <- NextMethod()
  if (!is.data.frame(out)) return(out)
  if (!identical(names(out), names(x)) || anyNA(match(out$group, x$group))) {
    return(as.data.frame.quorvane_importance(out))
  }
  increases <- attr(x, "tree_increase")
  structure(
    out,
    class = class(x),
    tree_increase = if (!is.null(increases)) increases[, out$group, drop = FALSE],
    class_increase = subset_class_increase(attr(x, "class_increase"), match(out$group, x$group)),
    members = attr(x, "members")[out$group],
    forest_type = attr(x, "forest_type"),
    n_trees = attr(x, "n_trees"),
    n_trees_total = attr(x, "n_trees_total"),
    conf_level = attr(x, "conf_level"),
    call = attr(x, "call")
  )
}

#' @rdname print.quorvane_importance
#' @export
as.data.frame.quorvane_importance <- function(x, row.names = NULL, optional = FALSE, ...) {  # nolint: object_name_linter. The generic's arguments.
  table <- x
  attributes(table) <- NULL
  names(table) <- names(x)
  as.data.frame(table, stringsAsFactors = FALSE)
}
