#' ggplot2 plots of grouped importance and of selection paths
#'
#' `autoplot()` methods for users of ggplot2 (which Quorvane suggests and
#' does not import): they return a ggplot object to which scales, themes and
#' facets can be added, where [plot()][plot.quorvane_importance] draws with
#' base graphics. Long group names are wrapped onto two lines of 28
#' characters or shortened with "...", and titles and subtitles are wrapped
#' to fit a plot a few inches wide.
#'
#' For a `quorvane_importance` result, the `n` most important groups are
#' drawn as horizontal bars, the most important on top, with whiskers as in
#' [plot()][plot.quorvane_importance]. A result with importance split by
#' class (columns `importance_<level>` beside `std_error_<level>`) is drawn
#' as one bar per class in each group, coloured by class, the classes from
#' top to bottom in the order of the legend, with the groups ordered by
#' their overall importance. A test result writes each group's p-value at
#' the right of its bar and colours the bars below `level`. A result over a
#' hierarchy from [cluster_groups()] is drawn as its dendrogram, each
#' branch coloured by the importance of the cluster below, and with `k` or
#' `h` a cut of it, as [plot()][plot.quorvane_hierarchy_importance] does.
#'
#' For a `quorvane_selection_path`, the out-of-bag error is drawn against
#' the number of groups kept, each step's number above the name of the
#' group it drops, with whiskers of one standard error, the limit of the
#' one-standard-error rule as a dotted line and the chosen step circled.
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
  importance_ggplot(object, bars, interval, fill = "grey70")
}

#' @rdname autoplot.quorvane_importance
#' @param p,level For a test result from [group_importance_test()]: which
#'   p-value is written beside each bar, `"p_adjusted"` (the default) or
#'   `"p_value"`, and the level below which its bar is coloured.
#' @exportS3Method ggplot2::autoplot
autoplot.quorvane_importance_test <- function(object, n = 30,  # nolint: object_name_linter, object_length_linter. An S3 method.
                                              interval = c("conf", "ci95", "se", "none"), ...,
                                              p = c("p_adjusted", "p_value"), level = 0.05) {
  interval <- check_interval(interval, environment())
  p <- check_p_column(p, environment())
  check_count(n, "n", environment())
  bars <- importance_bars(object, n, interval, environment())
  values <- object[[p]][match(as.character(bars$group), object$group)]
  bars$below <- factor(ifelse(values < level & !is.na(values), "below", "not below"),
                       levels = c("below", "not below"))
  bars$p_text <- format_p_values(values)
  label <- if (p == "p_adjusted") paste0("adjusted p (", attr(object, "p_adjust") %||% "adjusted", ")") else "p"
  importance_ggplot(object, bars, interval, fill = NULL,
                    note = sprintf("%s at the right; coloured: below %s", label, format(level)),
                    title = "Grouped permutation importance, tested") +
    ggplot2::geom_text(ggplot2::aes(x = Inf, label = .data$p_text), hjust = -0.1, size = 3.2) +
    ggplot2::scale_fill_manual(values = c(below = "#D7301F", `not below` = "grey70"),
                               drop = FALSE, guide = "none") +
    ggplot2::coord_cartesian(clip = "off") +
    ggplot2::theme(plot.margin = ggplot2::margin(5.5, 60, 5.5, 5.5))
}

# The bars, whiskers and texts shared by the importance plots. Per-class
# bars are dodged so that the first class is on top in each group, as the
# legend lists them.
importance_ggplot <- function(object, bars, interval, fill, note = NULL, title = NULL) {
  per_class <- "class" %in% names(bars)
  if (per_class) bars$dodge_order <- factor(bars$class, levels = rev(levels(bars$class)))
  dodge <- ggplot2::position_dodge(width = 0.8)
  plot <- ggplot2::ggplot(bars, ggplot2::aes(x = .data$importance, y = .data$group)) +
    ggplot2::geom_vline(xintercept = 0, colour = "grey40")
  plot <- if (per_class) {
    plot + ggplot2::geom_col(ggplot2::aes(fill = .data$class, group = .data$dodge_order),
                             position = dodge, width = 0.8)
  } else if (is.null(fill)) {
    plot + ggplot2::geom_col(ggplot2::aes(fill = .data$below), width = 0.8)
  } else {
    plot + ggplot2::geom_col(fill = fill, width = 0.8)
  }
  if (interval != "none") {
    whisker_aes <- if (per_class) {
      ggplot2::aes(xmin = .data$lower, xmax = .data$upper, group = .data$dodge_order)
    } else {
      ggplot2::aes(xmin = .data$lower, xmax = .data$upper)
    }
    plot <- plot + ggplot2::geom_errorbar(whisker_aes, orientation = "y", width = 0.3,
                                          colour = "grey20",
                                          position = if (per_class) dodge else "identity")
  }
  notes <- paste(c(plot_notes(length(levels(bars$group)), nrow(object), attr(object, "n_trees"),
                              interval, attr(object, "conf_level") %||% 0.95), note),
                 collapse = "; ")
  forest_type <- attr(object, "forest_type")
  plot +
    ggplot2::scale_y_discrete(labels = function(groups) wrap_label_text(bar_names(object, groups))) +
    ggplot2::labs(
      title = wrap_text(title %||% if (per_class) "Grouped permutation importance by class" else
        result_title(object)),
      subtitle = wrap_subtitle(notes),
      x = wrap_text(paste("Rise in out-of-bag", result_measure(object),
                          if (per_class) {
                            forest_kind(forest_type)$class_axis
                          }), 50L),
      y = NULL, fill = if (per_class) "class"
    ) +
    ggplot2::theme(plot.title.position = "plot")
}

# Group names for a ggplot, which knows no device size: at most
# `width` characters a line, wrapped at spaces onto two lines, or shortened
# with "..." where they cannot be, as the base plots do in inches.
wrap_label_text <- function(labels, width = 28L, max_lines = 2L) {
  vapply(as.character(labels), function(label) {
    if (is.na(label) || nchar(label) <= width) return(label)
    lines <- strwrap(label, width = width)
    if (length(lines) <= max_lines && all(nchar(lines) <= width)) {
      return(paste(lines, collapse = "\n"))
    }
    paste0(substr(label, 1L, width - 3L), "...")
  }, character(1), USE.NAMES = FALSE)
}

# A subtitle of parts joined by "; ", one part a line where it is long,
# so that it fits a plot a few inches wide.
wrap_subtitle <- function(notes, width = 48L) {
  if (nchar(notes) <= width) return(notes)
  lines <- character()
  for (part in strsplit(notes, "; ", fixed = TRUE)[[1]]) {
    last <- length(lines)
    joined <- if (last > 0L) paste(lines[last], part, sep = "; ")
    if (!is.null(joined) && nchar(joined) <= width) lines[last] <- joined else lines <- c(lines, part)
  }
  paste(vapply(lines, wrap_text, character(1), width = width), collapse = ";\n")
}

# Titles and axis labels wrapped at words onto lines of `width` characters.
wrap_text <- function(text, width = 40L) paste(strwrap(text, width = width), collapse = "\n")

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
  # Each step's number, and under it the group it drops, shortened.
  dropped <- character(nrow(path))
  known <- !is.na(path$weakest)
  dropped[known] <- paste0("\n", wrap_label_text(path$weakest[known], 14L, max_lines = 1L))
  ggplot2::ggplot(path, ggplot2::aes(x = .data$n_groups, y = .data$oob_error)) +
    ggplot2::geom_hline(yintercept = limit, linetype = "dotted", colour = "grey30") +
    ggplot2::geom_errorbar(ggplot2::aes(ymin = .data$oob_error - .data$std_error,
                                        ymax = .data$oob_error + .data$std_error),
                           width = 0.15, colour = "grey45") +
    ggplot2::geom_line(colour = "grey25") +
    ggplot2::geom_point(colour = "grey25") +
    ggplot2::geom_point(data = path[chosen, , drop = FALSE], shape = 21, size = 5,
                        stroke = 1.2, colour = "#D7301F") +
    ggplot2::scale_x_reverse(breaks = path$n_groups, labels = paste0(path$n_groups, dropped),
                             guide = ggplot2::guide_axis(n.dodge = if (nrow(path) > 5L) 2L else 1L)) +
    ggplot2::labs(
      title = "Group selection path",
      subtitle = wrap_subtitle(sprintf(
        "circled: chosen, %d group%s; dotted: smallest error + 1 standard error; whiskers: \u00b11 standard error",
        path$n_groups[chosen], if (path$n_groups[chosen] == 1L) "" else "s")),
      x = "Groups kept, and the group dropped next",
      y = wrap_text(paste("Out-of-bag", result_measure(object)), 24L)
    ) +
    ggplot2::theme(plot.title.position = "plot")
}

#' @rdname autoplot.quorvane_importance
#' @param k,h For a result over a hierarchy: a cut into `k` clusters or at
#'   the height `h`, marked as in [plot()][plot.quorvane_hierarchy_importance].
#' @exportS3Method ggplot2::autoplot
autoplot.quorvane_hierarchy_importance <- function(object, ..., k = NULL, h = NULL) {  # nolint: object_name_linter, object_length_linter. An S3 method.
  call <- environment()
  hierarchy <- attr(object, "hierarchy")
  row_of <- match(names(hierarchy$clusters), object$group)
  # A subset of the clusters is no longer a hierarchy: it is drawn as bars.
  if (is.null(hierarchy) || anyNA(row_of)) return(NextMethod())
  tree <- hierarchy$hclust
  p <- length(tree$labels)
  importance <- object$importance[row_of]
  cut <- if (!is.null(k) || !is.null(h)) cut_nodes(hierarchy, k, h, call = call)
  layout <- dendrogram_layout(tree)
  top <- max(0.05, tree$height)
  segments <- branch_segments(tree, layout, top)
  segments$importance <- importance[segments$node]
  palette <- grDevices::colorRampPalette(c("grey78", "#F2B33D", "#D7301F", "#67000D"))(64)
  plot <- ggplot2::ggplot(segments) +
    ggplot2::geom_segment(ggplot2::aes(x = .data$x0, y = .data$y0, xend = .data$x1,
                                       yend = .data$y1, colour = .data$importance),
                          linewidth = 1.1, lineend = "butt") +
    ggplot2::scale_colour_gradientn(colours = palette, limits = c(0, max(0, importance, na.rm = TRUE))) +
    ggplot2::scale_x_continuous(breaks = seq_len(p), labels = tree$labels[tree$order],
                                expand = ggplot2::expansion(add = 0.5)) +
    ggplot2::labs(title = wrap_text("Grouped permutation importance over the hierarchy"),
                  subtitle = wrap_subtitle(paste0(
                    "branch colour: importance of the cluster below; mean rise in out-of-bag ",
                    result_measure(object), " over ", attr(object, "n_trees"),
                    " trees")),
                  x = NULL, y = "Dissimilarity\n(1 - dependence)", colour = "importance") +
    ggplot2::theme_minimal() +
    ggplot2::theme(plot.title.position = "plot", panel.grid.major.x = ggplot2::element_blank(),
                   panel.grid.minor = ggplot2::element_blank(),
                   axis.text.x = ggplot2::element_text(angle = 90, hjust = 1, vjust = 0.5))
  if (is.null(cut)) return(plot)
  # Labels in the band above the branches; their width in x units is a
  # guess, as a ggplot knows no device: about a third of a leaf per character.
  boxes <- cut_layout(hierarchy, cut, layout, importance, top, top * 1.22,
                      function(text) nchar(text) / 3)
  plot +
    ggplot2::geom_hline(yintercept = attr(boxes, "line_at"), linetype = "dashed", colour = "grey30") +
    ggplot2::geom_rect(data = boxes, ggplot2::aes(xmin = .data$left, xmax = .data$right,
                                                  ymin = -0.01 * top, ymax = .data$top),
                       inherit.aes = FALSE, fill = NA, colour = "grey45", linetype = "dotted") +
    ggplot2::geom_text(data = boxes, ggplot2::aes(x = .data$centre, y = .data$label_y,
                                                  label = .data$text),
                       inherit.aes = FALSE, size = 3.2)
}

# ggplot2's `.data` pronoun inside aes(), which R CMD check cannot see bound.
utils::globalVariables(".data")
