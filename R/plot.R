#' Plot grouped permutation importance
#'
#' Draws the importance of the groups as horizontal bars, the most important
#' group on top, with whiskers for the uncertainty across trees. An
#' importance split by class (`by_class = TRUE`) is drawn as one bar per
#' class for each group, with a legend of the classes; `col` is then not
#' used. With many
#' groups only the `n` most important ones are drawn, and the plot says so.
#' The left margin is fitted to the group names; names too long for 40% of
#' the device width are wrapped onto two lines where the bars leave room, or
#' shortened with "...", and the title, subtitle and axis label are drawn
#' smaller when they would not fit the device. Base graphics only.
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
#'   invisibly.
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
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1) {
    abort_quorvane("argument", "{.arg n} must be a positive number of groups.")
  }
  if (!is.null(attr(x, "class_increase"))) {
    return(plot_class_importance(x, n, interval, main, xlab, cex_names, ...))
  }
  table <- as.data.frame(x)
  drawable <- table[is.finite(table$importance), , drop = FALSE]
  if (nrow(drawable) == 0L) {
    abort_quorvane("argument", "No group has a finite importance to plot.")
  }
  ordered <- drawable[order(drawable$importance, decreasing = TRUE), , drop = FALSE]
  shown <- utils::head(ordered, n)
  n_shown <- nrow(shown)

  whiskers <- whisker_limits(shown, interval)
  lower <- whiskers$lower
  upper <- whiskers$upper

  forest_type <- attr(x, "forest_type")
  if (is.null(xlab)) {
    xlab <- paste("Rise in out-of-bag", error_measure(forest_type))
  }
  if (is.null(main)) main <- "Grouped permutation importance"
  notes <- plot_notes(n_shown, nrow(table), attr(x, "n_trees"), interval,
                      attr(x, "conf_level"))

  hold_device()
  margins <- graphics::par("mai")
  margins[3] <- max(margins[3], 0.9)
  graphics::par(mai = margins)
  if (is.null(cex_names)) cex_names <- fitted_label_size(n_shown)
  labels <- fit_group_labels(shown$group, cex_names,
                             label_share * graphics::par("din")[1],
                             label_lines(n_shown, cex_names))
  margins[2] <- label_width(paste(labels, collapse = "\n"), cex_names) + 0.25
  graphics::par(mai = margins)

  # Bars are drawn bottom up, so the most important group goes last.
  bottom_up <- rev(seq_len(n_shown))
  xlim <- range(0, lower, upper)
  xlim <- if (diff(xlim) > 0) xlim + c(-1, 1) * 0.04 * diff(xlim) else c(-1, 1)
  # Arguments given in `...` take the place of these.
  bars <- list(height = shown$importance[bottom_up], names.arg = labels[bottom_up],
               horiz = TRUE, las = 1, col = col, border = NA, xlim = xlim,
               cex.names = cex_names)
  mids <- do.call(graphics::barplot, utils::modifyList(bars, list(...)))
  graphics::title(xlab = xlab, cex.lab = fitted_text_size(xlab, graphics::par("cex.lab")))
  graphics::abline(v = 0, col = "grey40")
  if (interval != "none") {
    draw_whiskers(mids, lower[bottom_up], upper[bottom_up])
  }
  graphics::title(main = main, line = 2.2,
                  cex.main = fitted_text_size(main, graphics::par("cex.main"), font = 2))
  graphics::mtext(notes, side = 3, line = 0.6, cex = fitted_text_size(notes, 0.8))
  invisible(shown)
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
  bar_height <- graphics::par("pin")[2] / (1.2 * n_bars)
  max(0.3, min(1, bar_height / graphics::par("csi") * 1.2))
}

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
