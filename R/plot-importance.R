#' Plot grouped permutation importance
#'
#' Draws the importance of the groups as horizontal bars, the most important
#' group on top, with whiskers for the uncertainty across trees. An
#' importance split by class (`by_class = TRUE`) is drawn as one bar per
#' class for each group, the classes from top to bottom in the order of the
#' legend beside the plot; `col` is then not used. With many groups only the
#' `n` most important ones are drawn, and the plot says so. The value axis
#' spans every bar and whisker. The left margin is fitted to the group
#' names; names too long for 40% of the device width are wrapped onto two
#' lines where the bars leave room, or shortened with "...", the same way in
#' every plot of the package, and the title, subtitle and axis label are
#' drawn smaller (the subtitle on two lines) when they would not fit the
#' device. Base graphics only.
#'
#' @param x A `quorvane_importance` object from [group_importance()].
#' @param n The number of groups to show, the most important ones.
#' @param interval The whiskers: `"conf"` for the t interval across trees,
#'   `conf_low` to `conf_high` (at the `conf_level` of [group_importance()]),
#'   `"ci95"` for the mean plus or minus 1.96
#'   standard errors (an approximate 95% confidence interval), `"se"` for plus
#'   or minus one standard error, `"none"` for no whiskers.
#' @param main,xlab Title and axis label; by default they name the error
#'   measure and the number of trees.
#' @param col Fill colour of the bars.
#' @param cex_names Size of the group names; by default smaller when many
#'   groups are shown.
#' @param ... Passed on to [graphics::barplot()], taking the place of the
#'   plot's own choices (for instance `xlim`, `border` or `names.arg`).
#'
#' @return The rows shown, as a data frame in plotting order (top first),
#'   invisibly; its attribute `drawn` holds the plot's coordinate ranges
#'   (`usr`), the extent of the value axis (`axis`), the margins and the
#'   group labels as drawn.
#' @seealso [group_importance()]
#' @examplesIf requireNamespace("ranger", quietly = TRUE)
#' set.seed(1)
#' rf <- ranger::ranger(Species ~ ., data = iris, num.trees = 100,
#'                      keep.inbag = TRUE)
#' imp <- group_importance(rf, iris, iris$Species,
#'   list(sepal = c("Sepal.Length", "Sepal.Width"),
#'        petal = c("Petal.Length", "Petal.Width")))
#' plot(imp)
#' plot(imp, interval = "se", col = "steelblue")
#' @export
plot.quorvane_importance <- function(x, n = 30, interval = c("conf", "ci95", "se", "none"),
                                     main = NULL, xlab = NULL, col = "grey70",
                                     cex_names = NULL, ...) {
  interval <- check_interval(interval, environment())
  check_plot_count(n)
  if (!is.null(attr(x, "class_increase"))) {
    return(plot_class_importance(x, n, interval, main, xlab, cex_names, ...))
  }
  shown <- drawn_groups(x, n)
  attr(shown, "drawn") <- draw_importance_bars(x, shown, interval, main, xlab, col, cex_names,
                                               ...)
  invisible(shown)
}

#' @describeIn plot.quorvane_importance A test result from
#'   [group_importance_test()]: the bars of groups whose p-value is below
#'   `level` are drawn in `col_below`, and each bar's p-value is written at
#'   its right.
#' @param p Which p-value to show and compare with `level`: `"p_adjusted"`
#'   (the default) or `"p_value"`.
#' @param level The level below which a p-value is marked.
#' @param col_below Fill colour of the bars of groups whose p-value is
#'   below `level`.
#' @export
plot.quorvane_importance_test <- function(x, n = 30, interval = c("conf", "ci95", "se", "none"),
                                          main = NULL, xlab = NULL, col = "grey70",
                                          cex_names = NULL, ..., p = c("p_adjusted", "p_value"),
                                          level = 0.05, col_below = "#D7301F") {
  interval <- check_interval(interval, environment())
  p <- check_p_column(p, environment())
  check_plot_count(n)
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    abort_quorvane("argument", c("{.arg level} must be a number between 0 and 1.",
                                 x = "It is {.obj_type_friendly {level}}."))
  }
  if (is.null(main)) main <- "Grouped permutation importance, tested"
  shown <- drawn_groups(x, n)
  values <- shown[[p]]
  below <- values < level & !is.na(values)
  label <- if (p == "p_adjusted") paste0("adjusted p (", attr(x, "p_adjust") %||% "adjusted", ")") else "p"
  attr(shown, "drawn") <- draw_importance_bars(
    x, shown, interval, main, xlab, ifelse(below, col_below, col), cex_names,
    right_text = format_p_values(values),
    note = sprintf("%s at the right; %s below %s", label,
                   if (any(below)) "coloured" else "none", format(level)),
    ...
  )
  invisible(shown)
}

check_plot_count <- function(n) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1) {
    abort_quorvane("argument", "{.arg n} must be a positive number of groups.")
  }
}

# The `n` groups of largest finite importance, top first.
drawn_groups <- function(x, n) {
  table <- as.data.frame(x)
  drawable <- table[is.finite(table$importance), , drop = FALSE]
  if (nrow(drawable) == 0L) {
    abort_quorvane("argument", "No group has a finite importance to plot.")
  }
  ordered <- drawable[order(drawable$importance, decreasing = TRUE), , drop = FALSE]
  shown <- utils::head(ordered, n)
  attr(shown, "n_groups") <- nrow(table)
  shown
}

format_p_values <- function(values) {
  ifelse(is.na(values), "", paste0("p = ", formatC(values, digits = 2, format = "fg", flag = "#")))
}

# The bars of the groups `shown`, top first, with their whiskers; a text at
# the right of each bar when `right_text` is given, and `note` added to the
# subtitle.
draw_importance_bars <- function(x, shown, interval, main, xlab, col, cex_names,
                                 right_text = NULL, note = NULL, ...) {
  n_shown <- nrow(shown)
  whiskers <- whisker_limits(shown, interval)
  if (is.null(xlab)) xlab <- paste("Rise in out-of-bag", result_measure(x))
  if (is.null(main)) main <- result_title(x)
  notes <- paste(c(plot_notes(n_shown, attr(shown, "n_groups"), attr(x, "n_trees"), interval,
                              attr(x, "conf_level")), note), collapse = "; ")

  hold_device()
  fit_margins()
  if (is.null(cex_names)) cex_names <- fitted_label_size(n_shown)
  extra <- list(...)
  labels <- extra$names.arg %||%
    fit_group_labels(bar_names(x, shown$group), cex_names, label_share * graphics::par("din")[1],
                     label_lines(n_shown, cex_names))
  extra$names.arg <- NULL
  right <- if (is.null(right_text)) 0.3 else label_width(right_text, 0.8 * cex_names) + 0.3
  fit_margins(left = label_width(paste(labels, collapse = "\n"), cex_names) + 0.25,
              right = right)

  # Bars are drawn bottom up, so the most important group goes last.
  bottom_up <- rev(seq_len(n_shown))
  # Arguments given in `...` take the place of these.
  bars <- list(height = shown$importance[bottom_up], horiz = TRUE, axes = FALSE,
               axisnames = FALSE, col = rep_len(col, n_shown)[bottom_up], border = NA,
               xlim = covering_limits(c(whiskers$lower, whiskers$upper, shown$importance)))
  mids <- do.call(graphics::barplot, utils::modifyList(bars, extra))
  draw_bar_axes(mids, labels[bottom_up], cex_names)
  if (interval != "none") {
    draw_whiskers(mids, whiskers$lower[bottom_up], whiskers$upper[bottom_up])
  }
  if (!is.null(right_text)) {
    graphics::mtext(right_text[bottom_up], side = 4, at = mids, las = 1, line = 0.3,
                    cex = 0.8 * cex_names)
  }
  draw_titles(main, notes, xlab)
  drawn_layout(labels, cex_names)
}

# The names of the bars: a merged cluster of a hierarchy, whose name says
# nothing of what it holds, with its members.
bar_names <- function(x, groups) {
  clusters <- attr(x, "hierarchy")$clusters
  if (is.null(clusters)) return(groups)
  merged <- groups %in% names(clusters) & lengths(clusters[groups]) > 1L
  groups[merged] <- paste0(groups[merged], ": ",
                           vapply(clusters[groups[merged]], paste, character(1), collapse = ", "))
  groups
}
