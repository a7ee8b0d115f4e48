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
  interval <- match.arg(interval)
  p <- match.arg(p)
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

# What a plot drew, for checking that it fits: the coordinate ranges and the
# extent of the value axis (graphical parameters are restored when the plot
# returns), the margins and the labels of the bars at their size.
drawn_layout <- function(labels, cex) {
  list(usr = graphics::par("usr"), axis = range(graphics::axTicks(1), axis_line_ends()),
       mai = graphics::par("mai"), din = graphics::par("din"), labels = labels, cex = cex)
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

# Axis limits from 0 to every value, a little beyond.
covering_limits <- function(values) {
  limits <- range(0, values[is.finite(values)])
  if (diff(limits) > 0) limits + c(-1, 1) * 0.04 * diff(limits) else c(-1, 1)
}

# The value axis, its line drawn across the whole plot region so that it
# covers every bar and whisker (an axis line ends at its last tick
# otherwise), the zero line, and the bars' names, each at its bar: all of
# them, where an axis would leave out those that touch.
draw_bar_axes <- function(mids, labels, cex) {
  graphics::axis(1)
  graphics::axis(1, at = axis_line_ends(), labels = FALSE, lwd.ticks = 0)
  graphics::abline(v = 0, col = "grey40")
  graphics::mtext(labels, side = 2, at = mids, las = 1, line = 0.3, cex = cex)
}

axis_line_ends <- function() graphics::par("usr")[1:2]

# The margins given, and room at the top for the title and a subtitle of
# up to two lines, at most a share of a small device.
fit_margins <- function(left = NULL, right = NULL, bottom = NULL) {
  margins <- graphics::par("mai")
  margins[3] <- min(1.1, max(0.75, 0.22 * graphics::par("din")[2]))
  if (!is.null(bottom)) margins[1] <- bottom
  if (!is.null(left)) margins[2] <- left
  if (!is.null(right)) margins[4] <- right
  graphics::par(mai = margins)
}

# The title, the subtitle (wrapped onto two lines where one does not fit)
# and the axis label, each within the device.
draw_titles <- function(main, notes, xlab = NULL, xlab_line = NULL) {
  if (!is.null(xlab)) {
    graphics::title(xlab = xlab, line = xlab_line,
                    cex.lab = fitted_text_size(xlab, graphics::par("cex.lab")))
  }
  lines <- wrapped_notes(notes, 0.8)
  graphics::mtext(rev(lines), side = 3, line = 0.4 + 1.1 * (seq_along(lines) - 1L) * 0.8,
                  cex = fitted_text_size(lines[which.max(nchar(lines))], 0.8))
  graphics::title(main = main, line = 0.9 + 0.9 * length(lines),
                  cex.main = fitted_text_size(main, graphics::par("cex.main"), font = 2))
}

# The subtitle as one line, or two split at a "; " when one is too wide.
wrapped_notes <- function(notes, cex) {
  if (fitted_text_size(notes, cex) >= cex) return(notes)
  parts <- strsplit(notes, "; ", fixed = TRUE)[[1]]
  if (length(parts) < 2L) return(notes)
  widths <- vapply(seq_len(length(parts) - 1L), function(k) {
    max(label_width(paste(parts[seq_len(k)], collapse = "; "), cex),
        label_width(paste(parts[-seq_len(k)], collapse = "; "), cex))
  }, double(1))
  k <- which.min(widths)
  c(paste(parts[seq_len(k)], collapse = "; "), paste(parts[-seq_len(k)], collapse = "; "))
}

# The largest label size, at most the usual one, at which the bars' names
# do not overlap in the plot's height.
# Screen devices draw the many bars and whiskers at once: output is held,
# and the graphics parameters saved, until the calling plot method returns.
hold_device <- function(frame = parent.frame()) {
  grDevices::dev.hold()
  old <- graphics::par(no.readonly = TRUE)
  restore <- function() {
    graphics::par(old)
    grDevices::dev.flush()
  }
  do.call(on.exit, list(as.call(list(restore)), add = TRUE), envir = frame)
  invisible()
}

fitted_label_size <- function(n_bars) {
  max(0.3, min(1, bar_slot(n_bars) / graphics::par("csi") * 1.1))
}

# The height in inches that barplot() gives each of `n_bars` bars with the
# space between them.
bar_slot <- function(n_bars) graphics::par("pin")[2] * 1.2 / (1.2 * n_bars + 0.2)

# The subtitle: what the whiskers are and how many groups are shown.
plot_notes <- function(n_shown, n_groups, n_trees, interval, conf_level = 0.95) {
  whiskers <- switch(interval,
    conf = paste0("whiskers: ", format(100 * conf_level), "% t intervals across trees"),
    ci95 = "whiskers: \u00b11.96 standard errors",
    se = "whiskers: \u00b11 standard error",
    none = NULL
  )
  trees <- if (!is.null(n_trees)) paste0("mean over ", n_trees, " trees")
  top <- if (n_shown < n_groups) paste0("showing top ", n_shown, " of ", n_groups, " groups")
  paste(c(top, trees, whiskers), collapse = "; ")
}

draw_whiskers <- function(mids, lower, upper) {
  cap <- if (length(mids) > 1L) 0.15 * min(diff(sort(mids))) else 0.15
  graphics::segments(lower, mids, upper, mids, col = "grey20")
  graphics::segments(lower, mids - cap, lower, mids + cap, col = "grey20")
  graphics::segments(upper, mids - cap, upper, mids + cap, col = "grey20")
}
