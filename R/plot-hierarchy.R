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
#' [plot.quorvane_importance()].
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

  hold_device()
  bottom <- if (labels) {
    0.3 + max(graphics::strwidth(tree$labels, units = "inches", cex = leaf_label_size(p)))
  } else {
    0.6
  }
  graphics::par(mai = c(bottom, 0.9, 0.9, 1.6))
  graphics::plot.default(NA, xlim = c(0.5, p + 0.5), ylim = c(0, top * 1.08),
                         xaxt = "n", xaxs = "i", bty = "n", xlab = "", ylab = ylab,
                         main = "", ...)
  draw_branches(tree, layout, colour, top)
  if (labels) {
    graphics::axis(1, at = seq_len(p), labels = tree$labels[tree$order], las = 2,
                   tick = FALSE, line = -0.8, cex.axis = leaf_label_size(p))
  }
  graphics::title(main = main, line = 2.2)
  trees <- attr(x, "n_trees")
  graphics::mtext(paste0("branch colour: importance of the cluster below (mean rise in out-of-bag ",
                         error_measure(attr(x, "forest_type")), " over ", trees, " trees)"),
                  side = 3, line = 0.6, cex = 0.8)
  importance_legend(importance, palette)
  if (is.null(cut) && p <= 40L) label_merges(layout, importance, p)
  if (is.null(cut)) return(invisible(table[row_of, , drop = FALSE]))
  draw_cut(hierarchy, cut, layout, importance, top)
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
  p <- length(tree$labels)
  parent_height <- numeric(2L * p - 1L)
  parent_height[2L * p - 1L] <- top * 1.04
  for (k in seq_len(p - 1L)) {
    children <- vapply(tree$merge[k, ], layout$node, double(1))
    parent_height[children] <- tree$height[k]
  }
  graphics::segments(layout$x, layout$y, layout$x, parent_height, col = colour, lwd = 2.5,
                     lend = 1)
  for (k in seq_len(p - 1L)) {
    children <- vapply(tree$merge[k, ], layout$node, double(1))
    graphics::segments(layout$x[children[1]], tree$height[k], layout$x[children[2]],
                       tree$height[k], col = colour[p + k], lwd = 2.5, lend = 1)
  }
}

importance_colours <- function(importance, palette) {
  largest <- max(0, importance, na.rm = TRUE)
  share <- if (largest > 0) pmax(0, importance) / largest else rep(0, length(importance))
  share[!is.finite(share)] <- 0
  palette[1L + round(share * (length(palette) - 1L))]
}

importance_legend <- function(importance, palette) {
  largest <- max(0, importance, na.rm = TRUE)
  steps <- c(0, 0.25, 0.5, 0.75, 1)
  graphics::legend(graphics::par("usr")[2], graphics::par("usr")[4], xpd = NA,
                   legend = format(signif(steps * largest, 2)),
                   fill = palette[1L + round(steps * (length(palette) - 1L))],
                   border = NA, bty = "n", title = "importance", cex = 0.8)
}

# Each merged cluster's importance, written at its bar.
label_merges <- function(layout, importance, p) {
  merged <- p + seq_len(p - 1L)
  graphics::text(layout$x[merged], layout$y[merged], format(signif(importance[merged], 2)),
                 pos = 3, offset = 0.25, cex = 0.65, col = "grey15")
}

leaf_label_size <- function(p) max(0.35, min(0.9, 30 / p))

# The cut: a dashed line at its height, a box around each cluster's leaves
# and the cluster's importance above it.
draw_cut <- function(hierarchy, cut, layout, importance, top) {
  tree <- hierarchy$hclust
  ordered_labels <- tree$labels[tree$order]
  tops <- layout$y[cut]
  line_at <- if (length(cut) == 1L) top * 1.02
             else (max(tops) + min(tree$height[tree$height > max(tops)], top * 1.02)) / 2
  graphics::abline(h = line_at, lty = 2, col = "grey30")
  for (i in seq_along(cut)) {
    span <- range(match(hierarchy$clusters[[cut[i]]], ordered_labels))
    graphics::rect(span[1] - 0.45, -0.01 * top, span[2] + 0.45, tops[i] + 0.02 * top,
                   border = "grey45", lty = 3)
    graphics::text(layout$x[cut[i]], tops[i] + 0.02 * top,
                   format(signif(importance[cut[i]], 2)), pos = 3, cex = 0.75, xpd = NA)
  }
}
