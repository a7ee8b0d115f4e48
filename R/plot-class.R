# The plot of an importance split by class: for each of the `n` most
# important groups, one bar per class side by side, with the classes'
# whiskers and a legend. plot.quorvane_importance() hands over to it when
# the importance has per-class columns.
plot_class_importance <- function(x, n, interval, main, xlab, cex_names, ...) {
  table <- as.data.frame(x)
  levels <- dimnames(attr(x, "class_increase"))[[3]]
  estimates <- as.matrix(table[paste0("importance_", levels)])
  errors <- as.matrix(table[paste0("std_error_", levels)])
  drawable <- which(rowSums(is.finite(estimates)) > 0L & is.finite(table$importance))
  if (length(drawable) == 0L) abort_quorvane("argument", "No group has a finite importance to plot.")
  shown <- utils::head(drawable[order(table$importance[drawable], decreasing = TRUE)], n)
  n_shown <- length(shown)
  # Bars go bottom up: the most important group last, its classes in order
  # from the top.
  bottom_up <- rev(shown)
  heights <- t(estimates[bottom_up, rev(seq_along(levels)), drop = FALSE])
  half_width <- whisker_multiplier(interval, attr(x, "n_trees"), attr(x, "conf_level")) *
    t(errors[bottom_up, rev(seq_along(levels)), drop = FALSE])
  half_width[!is.finite(half_width)] <- 0
  finite_heights <- heights
  finite_heights[!is.finite(finite_heights)] <- 0
  lower <- finite_heights - half_width
  upper <- finite_heights + half_width
  colours <- grDevices::hcl.colors(length(levels), "Dark 3")

  forest_type <- attr(x, "forest_type")
  if (is.null(xlab)) {
    xlab <- paste("Rise in out-of-bag", error_measure(forest_type),
                  forest_kind(forest_type)$class_axis)
  }
  if (is.null(main)) main <- "Grouped permutation importance by class"
  notes <- plot_notes(n_shown, nrow(table), attr(x, "n_trees"), interval,
                      attr(x, "conf_level") %||% 0.95)

  hold_device()
  fit_margins()
  if (is.null(cex_names)) cex_names <- fitted_label_size(n_shown)
  labels <- fit_group_labels(table$group[shown], cex_names, label_share * graphics::par("din")[1],
                             label_lines(n_shown, cex_names))
  legend_cex <- min(0.8, fitted_label_size(length(levels)))
  # The legend sits in the right margin, where no bar can be.
  legend_width <- label_width(paste(c("class", levels), collapse = "\n"), legend_cex) +
    0.35 * legend_cex
  fit_margins(left = label_width(paste(labels, collapse = "\n"), cex_names) + 0.25,
              right = min(0.3 * graphics::par("din")[1], legend_width + 0.2))

  # Arguments given in `...` take the place of these.
  bars <- list(height = heights, beside = TRUE, horiz = TRUE, axes = FALSE, axisnames = FALSE,
               col = rev(colours), border = NA,
               xlim = covering_limits(c(lower, upper, finite_heights)))
  mids <- do.call(graphics::barplot, utils::modifyList(bars, list(...)))
  draw_bar_axes(colMeans(mids), rev(labels), cex_names)
  if (interval != "none") draw_whiskers(as.vector(mids), as.vector(lower), as.vector(upper))
  # Top to bottom, as the bars of each group.
  graphics::legend(graphics::par("usr")[2], graphics::par("usr")[4], legend = levels,
                   fill = colours, border = NA, bty = "n", cex = legend_cex, title = "class",
                   xpd = NA, x.intersp = 0.5)
  draw_titles(main, notes, xlab)
  shown_rows <- table[shown, , drop = FALSE]
  attr(shown_rows, "drawn") <- drawn_layout(labels, cex_names)
  invisible(shown_rows)
}

# Half the whisker in standard errors: the t quantile of the interval over
# the trees ("conf", as the table's conf_low and conf_high), 1.96, 1 or 0.
whisker_multiplier <- function(interval, n_trees, conf_level) {
  switch(interval,
    conf = if (is.null(n_trees) || n_trees < 2L) 0 else
      stats::qt(1 - (1 - (conf_level %||% 0.95)) / 2, n_trees - 1L),
    ci95 = 1.96,
    se = 1,
    none = 0
  )
}
