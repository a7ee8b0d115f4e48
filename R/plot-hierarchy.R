#' Plot importance over a hierarchy of predictors
#'
#' Draws the dendrogram of a hierarchy from [cluster_groups()] with the
#' importance of every cluster: each branch is coloured by the importance of
#' the cluster below it, from grey (none) to dark red (the largest), the
#' height being the dissimilarity at which the cluster formed; with at most
#' 40 predictors each merged cluster's importance is also written at its
#' bar. Reading up a
#' branch shows at which level of grouping the forest's reliance appears:
#' a block whose members score little alone and much together is a block of
#' predictors that stand in for one another.
#'
#' With `k` or `h`, the plot shows one cut of the hierarchy: the dashed line
#' marks the cut, a box frames each of its clusters and the cluster's
#' importance is written above it.
#'
#' @param x A result of [group_importance()] computed with a hierarchy from
#'   [cluster_groups()] as `groups`.
#' @param k,h A cut of the hierarchy into `k` clusters or at the height `h`;
#'   by default none.
#' @param labels Whether to write the predictors' names under the leaves;
#'   by default when there are at most 80.
#' @param palette The colours from no importance to the largest, a vector
#'   of colours.
#' @param main,ylab Title and axis label.
#' @param ... Passed on to [graphics::plot.default()] when the frame is set
#'   up.
#'
#' A subset of the rows of such a result is drawn as bars by
#' [plot.quorvane_importance()], each merged cluster's bar named with its
#' members.
#'
#' @return The clusters drawn (all of them, or those of the cut) as rows of
#'   `x`, a data frame, invisibly.
#' @seealso [cluster_groups()], [cut_hierarchy()], [plot.quorvane_importance()]
#' @examplesIf requireNamespace("ranger", quietly = TRUE)
#' predictors <- mtcars[-1]
#' set.seed(1)
#' rf <- ranger::ranger(x = predictors, y = mtcars$mpg, num.trees = 200,
#'                      keep.inbag = TRUE, num.threads = 1)
#' imp <- group_importance(rf, predictors, mtcars$mpg, cluster_groups(predictors))
#' plot(imp)
#' plot(imp, k = 4)
#' @export
plot.quorvane_hierarchy_importance <- function(x, k = NULL, h = NULL, labels = NULL,
                                               palette = NULL, main = NULL,
                                               ylab = NULL, ...) {
  call <- environment()
  hierarchy <- attr(x, "hierarchy")
  table <- as.data.frame(x)
  row_of <- match(names(hierarchy$clusters), table$group)
  # A subset of the clusters is no longer a hierarchy: it is drawn as bars.
  if (is.null(hierarchy) || anyNA(row_of)) {
    if (!is.null(k) || !is.null(h)) {
      abort_quorvane("argument", "{.arg x} does not hold every cluster of its hierarchy, so it cannot be cut.",
                     call = call)
    }
    return(NextMethod())
  }
  tree <- hierarchy$hclust
  p <- length(tree$labels)
  importance <- table$importance[row_of]
  cut <- if (!is.null(k) || !is.null(h)) cut_nodes(hierarchy, k, h, call = call)
  if (is.null(labels)) labels <- p <= 80L
  if (is.null(palette)) {
    palette <- grDevices::colorRampPalette(c("grey78", "#F2B33D", "#D7301F", "#67000D"))(64)
  }
  if (is.null(main)) main <- "Grouped permutation importance over the hierarchy"
  if (is.null(ylab)) ylab <- "Dissimilarity (1 - dependence)"

  layout <- dendrogram_layout(tree)
  top <- max(0.05, tree$height)
  colour <- importance_colours(importance, palette)
  # With a cut, the clusters' importances go in a band above the branches.
  ceiling <- if (is.null(cut)) top * 1.08 else top * 1.22

  hold_device()
  fit_margins()
  bottom <- if (labels) {
    0.3 + max(graphics::strwidth(tree$labels, units = "inches", cex = leaf_label_size(p)))
  } else {
    0.6
  }
  legend_cex <- merge_label_size()
  fit_margins(bottom = bottom, left = 0.9,
              right = label_width("importance", legend_cex) + 0.3)
  graphics::plot.default(NA, xlim = c(0.5, p + 0.5), ylim = c(0, ceiling),
                         xaxt = "n", xaxs = "i", yaxs = "i", bty = "n", xlab = "", ylab = ylab,
                         main = "", yaxt = "n", ...)
  # The axis line reaches the highest branch, beyond the last round tick.
  ticks <- pretty(c(0, top))
  graphics::axis(2, at = ticks[ticks <= top * 1.04])
  graphics::axis(2, at = c(0, top * 1.04), labels = FALSE, lwd.ticks = 0)
  draw_branches(tree, layout, colour, top)
  if (labels) {
    graphics::axis(1, at = seq_len(p), labels = tree$labels[tree$order], las = 2,
                   tick = FALSE, line = -0.8, cex.axis = leaf_label_size(p))
  }
  draw_titles(main, paste0("branch colour: importance of the cluster below; mean rise in out-of-bag ",
                           result_measure(x), " over ", attr(x, "n_trees"),
                           " trees"))
  importance_legend(importance, palette, legend_cex)
  if (is.null(cut) && p <= 40L) label_merges(tree, layout, importance)
  if (is.null(cut)) return(invisible(table[row_of, , drop = FALSE]))
  draw_cut(hierarchy, cut, layout, importance, top, ceiling)
  invisible(table[row_of[cut], , drop = FALSE])
}

# Where every cluster sits: leaves at 1..p in dendrogram order, a merged
# cluster midway between its two parts, at its height.
dendrogram_layout <- function(tree) {
  p <- length(tree$labels)
  position <- numeric(2L * p - 1L)
  position[tree$order] <- seq_len(p)
  height <- c(rep(0, p), tree$height)
  node <- function(child) if (child < 0L) -child else p + child
  for (k in seq_len(p - 1L)) {
    position[p + k] <- mean(position[vapply(tree$merge[k, ], node, double(1))])
  }
  list(x = position, y = height, node = node)
}

# Each cluster is drawn as its stem, from its own height up to its parent's,
# and, for a merged cluster, the bar joining its two parts; both in the
# cluster's colour.
draw_branches <- function(tree, layout, colour, top) {
  segments <- branch_segments(tree, layout, top)
  graphics::segments(segments$x0, segments$y0, segments$x1, segments$y1,
                     col = colour[segments$node], lwd = 2.5, lend = 1)
}

# The segments of the dendrogram, each with the cluster whose colour it takes.
branch_segments <- function(tree, layout, top) {
  p <- length(tree$labels)
  merged <- seq_len(p - 1L)
  children <- t(vapply(merged, function(k) vapply(tree$merge[k, ], layout$node, double(1)),
                       double(2)))
  parent_height <- numeric(2L * p - 1L)
  parent_height[2L * p - 1L] <- top * 1.04
  parent_height[as.vector(children)] <- rep(tree$height, 2L)
  nodes <- seq_len(2L * p - 1L)
  data.frame(x0 = c(layout$x, layout$x[children[, 1]]), y0 = c(layout$y, tree$height),
             x1 = c(layout$x, layout$x[children[, 2]]), y1 = c(parent_height, tree$height),
             node = c(nodes, p + merged))
}

importance_colours <- function(importance, palette) {
  largest <- max(0, importance, na.rm = TRUE)
  share <- if (largest > 0) pmax(0, importance) / largest else rep(0, length(importance))
  share[!is.finite(share)] <- 0
  palette[1L + round(share * (length(palette) - 1L))]
}

importance_legend <- function(importance, palette, cex) {
  largest <- max(0, importance, na.rm = TRUE)
  steps <- c(0, 0.25, 0.5, 0.75, 1)
  graphics::legend(graphics::par("usr")[2], graphics::par("usr")[4], xpd = NA,
                   legend = format(signif(steps * largest, 2)),
                   fill = palette[1L + round(steps * (length(palette) - 1L))],
                   border = NA, bty = "n", title = "importance", cex = cex)
}

# Each merged cluster's importance, written under its bar between the two
# stems it joins, where it fits there and clear of the numbers already
# written (the most important clusters first); elsewhere the colour tells.
label_merges <- function(tree, layout, importance) {
  p <- length(tree$labels)
  cex <- merge_label_size()
  taken <- NULL
  for (k in order(importance[p + seq_len(p - 1L)], decreasing = TRUE)) {
    children <- vapply(tree$merge[k, ], layout$node, double(1))
    text <- importance_label(importance[p + k])
    width <- graphics::strwidth(text, cex = cex) * 1.15
    height <- graphics::strheight(text, cex = cex) * 1.4
    box <- c(mean(layout$x[children]) + c(-0.5, 0.5) * width,
             tree$height[k] - c(height, 0))
    gap <- abs(diff(layout$x[children]))
    below <- tree$height[k] - max(layout$y[children])
    overlaps <- !is.null(taken) && any(taken[, 1] < box[2] & taken[, 2] > box[1] &
                                         taken[, 3] < box[4] & taken[, 4] > box[3])
    if (width < gap && height < below && !overlaps) {
      graphics::text(mean(box[1:2]), mean(box[3:4]), text, cex = cex, col = "grey15")
      taken <- rbind(taken, box)
    }
  }
}

importance_label <- function(values) vapply(signif(values, 2), format, character(1))

# Numbers that stay readable: the usual size on a large device, smaller
# on a small one, never below 0.6.
merge_label_size <- function() max(0.7, min(0.85, graphics::par("din")[1] / 9))

leaf_label_size <- function(p) max(0.35, min(0.9, 30 / p))

# The cut: a dashed line at its height, a box around each cluster's leaves
# and the cluster's importance over its box in the band above the branches,
# where no branch runs.
draw_cut <- function(hierarchy, cut, layout, importance, top, ceiling) {
  cex <- merge_label_size()
  boxes <- cut_layout(hierarchy, cut, layout, importance, top, ceiling,
                      function(text) graphics::strwidth(text, cex = cex))
  graphics::abline(h = attr(boxes, "line_at"), lty = 2, col = "grey30")
  graphics::rect(boxes$left, -0.01 * top, boxes$right, boxes$top, border = "grey45", lty = 3)
  graphics::segments(boxes$left + 0.05, attr(boxes, "band"), boxes$right - 0.05,
                     attr(boxes, "band"), col = "grey45")
  graphics::text(boxes$centre, boxes$label_y, boxes$text, cex = cex, xpd = NA)
}

# Where a cut's parts go: each cluster's box, and its label centred over it
# in the band above the branches; labels wider than their box alternate
# between two rows of the band. `text_width` measures a label in the
# plot's x units.
cut_layout <- function(hierarchy, cut, layout, importance, top, ceiling, text_width) {
  tree <- hierarchy$hclust
  ordered_labels <- tree$labels[tree$order]
  tops <- layout$y[cut]
  line_at <- if (length(cut) == 1L) top * 1.02
             else (max(tops) + min(tree$height[tree$height > max(tops)], top * 1.02)) / 2
  spans <- t(vapply(cut, function(node) range(match(hierarchy$clusters[[node]], ordered_labels)),
                    double(2)))
  texts <- importance_label(importance[cut])
  crowded <- text_width(texts) > spans[, 2] - spans[, 1] + 0.9
  row <- ifelse(crowded & seq_along(cut) %% 2L == 0L, 2L, 1L)
  band <- top * 1.075
  boxes <- data.frame(left = spans[, 1] - 0.45, right = spans[, 2] + 0.45,
                      top = tops + 0.02 * top, centre = rowMeans(spans),
                      label_y = band + (ceiling - band) * c(0.3, 0.75)[row], text = texts,
                      stringsAsFactors = FALSE)
  structure(boxes, line_at = line_at, band = band)
}
