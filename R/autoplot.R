#' ggplot2 plots of grouped importance and of selection paths
#'
#' `autoplot()` methods for users of ggplot2 (which Quorvane suggests and
#' does not import): they return a ggplot object to which scales, themes and
#' facets can be added, where [plot()][plot.quorvane_importance] draws with
#' base graphics.
#'
#' For a `quorvane_importance` result, the `n` most important groups are
#' drawn as horizontal bars, the most important on top, with whiskers as in
#' [plot()][plot.quorvane_importance]. A result with importance split by
#' class (columns `importance_<level>` beside `std_error_<level>`) is drawn
#' as one bar per class in each group, coloured by class, with the groups
#' ordered by their overall importance.
#'
#' For a `quorvane_selection_path`, the out-of-bag error is drawn against
#' the number of groups kept, with whiskers of one standard error, the limit
#' of the one-standard-error rule as a dotted line and the chosen step
#' circled.
#'
#' @param object A `quorvane_importance` object from [group_importance()] or
#'   a `quorvane_selection_path` from [group_selection_path()].
#' @param n The number of groups to show, the most important ones.
#' @param interval The whiskers, as in [plot()][plot.quorvane_importance]:
#'   `"conf"` for the t interval across trees, `"ci95"` for plus or minus
#'   1.96 standard errors, `"se"` for one standard error, `"none"`.
#' @param ... Not used.
#' @return A ggplot object.
#' @seealso [plot.quorvane_importance()], [plot.quorvane_selection_path()]
#' @examplesIf requireNamespace("ranger", quietly = TRUE) && requireNamespace("ggplot2", quietly = TRUE)
#' set.seed(1)
#' rf <- ranger::ranger(Species ~ ., data = iris, num.trees = 100,
#'                      keep.inbag = TRUE, num.threads = 1)
#' imp <- group_importance(rf, iris, iris$Species,
#'   list(sepal = c("Sepal.Length", "Sepal.Width"),
#'        petal = c("Petal.Length", "Petal.Width")))
#' ggplot2::autoplot(imp) + ggplot2::theme_minimal()
#' @name autoplot.quorvane_importance
#' @exportS3Method ggplot2::autoplot
autoplot.quorvane_importance <- function(object, n = 30,  # nolint: object_name_linter. An S3 method.
                                         interval = c("conf", "ci95", "se", "none"), ...) {
  interval <- check_interval(interval, environment())
  check_count(n, "n", environment())
  bars <- importance_bars(object, n, interval, environment())
  per_class <- "class" %in% names(bars)
  dodge <- ggplot2::position_dodge(width = 0.8)
  plot <- ggplot2::ggplot(bars, ggplot2::aes(x = .data$importance, y = .data$group)) +
    ggplot2::geom_vline(xintercept = 0, colour = "grey40")
  plot <- if (per_class) {
    plot + ggplot2::geom_col(ggplot2::aes(fill = .data$class), position = dodge, width = 0.8)
  } else {
    plot + ggplot2::geom_col(fill = "grey70", width = 0.8)
  }
  if (interval != "none") {
    whisker_aes <- if (per_class) {
      ggplot2::aes(xmin = .data$lower, xmax = .data$upper, group = .data$class)
    } else {
      ggplot2::aes(xmin = .data$lower, xmax = .data$upper)
    }
    plot <- plot + ggplot2::geom_errorbar(whisker_aes, orientation = "y", width = 0.3,
                                          colour = "grey20",
                                          position = if (per_class) dodge else "identity")
  }
  n_groups <- nrow(object)
  plot + ggplot2::labs(
    title = "Grouped permutation importance",
    subtitle = plot_notes(length(levels(bars$group)), n_groups, attr(object, "n_trees"),
                          interval, attr(object, "conf_level") %||% 0.95),
    x = paste("Rise in out-of-bag", error_measure(attr(object, "forest_type"))),
    y = NULL, fill = if (per_class) "class"
  )
}

# The rows to draw: the `n` groups of largest finite importance, as a
# factor whose levels put the most important group on top of the plot, with
# the whisker limits; one row per group and class when the result has
# per-class columns.
importance_bars <- function(object, n, interval, call) {
  table <- as.data.frame(object)
  table <- table[is.finite(table$importance), , drop = FALSE]
  if (nrow(table) == 0L) {
    abort_quorvane("argument", "No group has a finite importance to plot.", call = call)
  }
  table <- utils::head(table[order(table$importance, decreasing = TRUE), , drop = FALSE], n)
  levels <- class_levels(table)
  if (length(levels) == 0L) {
    bars <- data.frame(group = table$group, importance = table$importance,
                       whisker_limits(table, interval), stringsAsFactors = FALSE)
  } else {
    bars <- do.call(rbind, lapply(levels, function(level) {
      class_bars(table, level, interval, attr(object, "n_trees"),
                 attr(object, "conf_level") %||% 0.95)
    }))
    bars$class <- factor(bars$class, levels = levels)
  }
  bars$group <- factor(bars$group, levels = rev(table$group))
  bars
}

# The class levels of per-class columns: every suffix that names both an
# `importance_` and a `std_error_` column.
class_levels <- function(table) {
  columns <- names(table)
  suffixes <- sub("^importance_", "", grep("^importance_", columns, value = TRUE))
  suffixes[paste0("std_error_", suffixes) %in% columns]
}

# One class's bars. Per-class results carry standard errors only, so the
# t interval is formed here from them, as it is for the whole groups.
class_bars <- function(table, level, interval, n_trees, conf_level) {
  one_class <- data.frame(importance = table[[paste0("importance_", level)]],
                          std_error = table[[paste0("std_error_", level)]])
  if (interval == "conf") {
    limits <- tree_intervals(one_class$importance, one_class$std_error, n_trees, conf_level)
    one_class$conf_low <- limits$low
    one_class$conf_high <- limits$high
  }
  data.frame(group = table$group, class = level, importance = one_class$importance,
             whisker_limits(one_class, interval), stringsAsFactors = FALSE)
}

#' @rdname autoplot.quorvane_importance
#' @exportS3Method ggplot2::autoplot
autoplot.quorvane_selection_path <- function(object, ...) {  # nolint: object_name_linter, object_length_linter. An S3 method.
  path <- as.data.frame(unclass(object)[c("n_groups", "oob_error", "std_error", "weakest")])
  path$std_error[is.na(path$std_error)] <- 0
  chosen <- attr(object, "chosen")
  best <- attr(object, "best")
  limit <- path$oob_error[best] + path$std_error[best]
  ggplot2::ggplot(path, ggplot2::aes(x = .data$n_groups, y = .data$oob_error)) +
    ggplot2::geom_hline(yintercept = limit, linetype = "dotted", colour = "grey30") +
    ggplot2::geom_errorbar(ggplot2::aes(ymin = .data$oob_error - .data$std_error,
                                        ymax = .data$oob_error + .data$std_error),
                           width = 0.15, colour = "grey45") +
    ggplot2::geom_line(colour = "grey25") +
    ggplot2::geom_point(colour = "grey25") +
    ggplot2::geom_point(data = path[chosen, , drop = FALSE], shape = 21, size = 5,
                        stroke = 1.2, colour = "#D7301F") +
    ggplot2::scale_x_reverse(breaks = path$n_groups) +
    ggplot2::labs(
      title = "Group selection path",
      subtitle = sprintf("chosen: %d groups; dotted: smallest error + 1 standard error",
                         path$n_groups[chosen]),
      x = "Groups kept",
      y = paste("Out-of-bag", error_measure(attr(object, "forest_type")))
    )
}

# ggplot2's `.data` pronoun inside aes(), which R CMD check cannot see bound.
utils::globalVariables(".data")
