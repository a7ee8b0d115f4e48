#' Groups of predictors from a hierarchical clustering by dependence
#'
#' Clusters the columns of `x` by how strongly they depend on one another,
#' and returns the whole hierarchy: every single predictor and every cluster
#' formed on the way to the one cluster of all. Given as `groups` to
#' [group_importance()], every cluster of the hierarchy becomes a group, so
#' one call measures the forest's reliance at every level of grouping, from
#' single predictors to blocks of dependent ones, and
#' [plot()][plot.quorvane_hierarchy_importance] draws the dendrogram with
#' each cluster's importance.
#'
#' The dissimilarity of two columns is one minus their dependence, a number
#' from 0 (dependent) to 1 (no dependence seen):
#' * two numeric columns: the absolute Pearson correlation, or with
#'   `method = "spearman"` the absolute rank correlation;
#' * a categorical column (factor, character or logical) and a numeric one:
#'   the correlation ratio, the square root of the share of the numeric
#'   column's variance that lies between the categories (of its ranks with
#'   `method = "spearman"`);
#' * two categorical columns: Cramer's V.
#'
#' All three are 0 for independent columns and 1 for one column determined
#' by the other, and agree where they meet: for a two-level factor the
#' correlation ratio is the absolute correlation with its 0/1 coding, and for
#' two two-level factors Cramer's V is that of their codings. Each pair uses
#' the cases where both columns are observed (an infinite number counts as
#' not observed, except in ranks). A constant column has no
#' measurable dependence and is set apart at dissimilarity 1, with a
#' warning.
#'
#' @param x The predictors: a data frame or a matrix with column names,
#'   holding only the columns to cluster (for [group_importance()], columns
#'   the forest uses). Its columns are those [group_importance()] takes:
#'   numbers of any class (dates and times count as their numbers), logicals,
#'   factors or text.
#' @param method The correlation of numeric columns: `"pearson"` or
#'   `"spearman"`.
#' @param linkage The agglomeration method of [stats::hclust()], `"average"`
#'   by default.
#'
#' @return A `quorvane_clusters` object, a list of
#'   * `hclust`: the [stats::hclust()] tree, labelled with the column names;
#'   * `clusters`: a named list of the columns of every cluster, first the
#'     single columns (named after themselves), then the clusters in the
#'     order they were merged, `"cluster 1"` to `"cluster p-1"` (the last one
#'     holds all columns);
#'   * `height`: the dissimilarity at which each cluster was formed (0 for
#'     the single columns);
#'   * `dependence`: the matrix of pairwise dependences;
#'   * `method`, `linkage`.
#'
#' @seealso [cut_hierarchy()] for the clusters at one level,
#'   [group_importance()], [plot.quorvane_hierarchy_importance()].
#' @examplesIf requireNamespace("ranger", quietly = TRUE)
#' predictors <- mtcars[-1]
#' hierarchy <- cluster_groups(predictors)
#' hierarchy
#' cut_hierarchy(hierarchy, k = 3)
#'
#' set.seed(1)
#' rf <- ranger::ranger(x = predictors, y = mtcars$mpg, num.trees = 200,
#'                      keep.inbag = TRUE, num.threads = 1)
#' imp <- group_importance(rf, predictors, mtcars$mpg, hierarchy)
#' plot(imp)
#' plot(imp, k = 3)
#' @export
cluster_groups <- function(x, method = c("pearson", "spearman"), linkage = "average") {
  call <- environment()
  method <- check_choice(method, c("pearson", "spearman"), "method", call)
  linkages <- c("average", "complete", "single", "ward.D2", "ward.D",
                "mcquitty", "median", "centroid")
  if (!is.character(linkage) || length(linkage) != 1L || !linkage %in% linkages) {
    abort_quorvane("argument", c(
      "{.arg linkage} must be one of {.or {.val {linkages}}}.",
      x = "It is {value_description(linkage)}."
    ), call = call)
  }
  columns <- clustering_columns(x, call)
  dependence <- dependence_matrix(columns, method)
  unmeasured <- colnames(dependence)[colSums(is.na(dependence)) == ncol(dependence)]
  if (length(unmeasured) > 0L) {
    cli::cli_warn(c(
      "{length(unmeasured)} column{?s} of {.arg x} show{?s/} no measurable dependence and join{?s/} the hierarchy last: {.val {unmeasured}}.",
      i = "A constant column, or one never observed together with the others, has no correlation."
    ), call = call)
  }
  warn_unmeasured_pairs(dependence, unmeasured, call)
  dependence[is.na(dependence)] <- 0
  diag(dependence) <- 1
  tree <- stats::hclust(stats::as.dist(1 - dependence), method = linkage)
  new_clusters(tree, dependence, method, linkage)
}

# Pairs of columns whose dependence could not be measured (never observed
# together, or numbers beyond what a correlation can square) are taken as
# independent; the columns without any measured dependence have had their
# own warning.
warn_unmeasured_pairs <- function(dependence, unmeasured, call) {
  measured <- !colnames(dependence) %in% unmeasured
  among <- dependence[measured, measured, drop = FALSE]
  pairs <- which(is.na(among) & upper.tri(among), arr.ind = TRUE)
  if (nrow(pairs) == 0L) return(invisible())
  names <- colnames(among)
  shown <- paste(names[pairs[, 1]], names[pairs[, 2]], sep = " and ")
  cli::cli_warn(c(
    "The dependence of {nrow(pairs)} pair{?s} of columns of {.arg x} cannot be measured; {?it counts/they count} as none: {.val {shown}}.",
    i = "Such columns are never observed together, or hold numbers too large to square."
  ), call = call)
}

# The columns of `x` as a list of numeric vectors and factors, taking what
# group_importance() takes: numbers of any class (dates and times as their
# numbers), logicals, factors and text.
clustering_columns <- function(x, call) {
  if (!is.data.frame(x) && !(is.matrix(x) && (is.numeric(x) || is.logical(x) ||
                                              is.character(x)))) {
    abort_quorvane("data", c(
      "{.arg x} must be a data frame or a matrix.",
      x = "It is {.obj_type_friendly {x}}."
    ), call = call)
  }
  names <- colnames(x)
  if (ncol(x) < 2L) {
    abort_quorvane("data", "{.arg x} must have at least two columns to cluster.", call = call)
  }
  if (is.null(names) || anyNA(names) || any(names == "") || anyDuplicated(names)) {
    abort_quorvane("data", c(
      "{.arg x} must have unique, non-empty column names.",
      i = "The names become the names of the groups."
    ), call = call)
  }
  if (nrow(x) < 3L) {
    abort_quorvane("data", "{.arg x} must have at least three rows to measure dependence.",
                   call = call)
  }
  columns <- lapply(seq_len(ncol(x)), function(j) if (is.data.frame(x)) x[[j]] else x[, j])
  names(columns) <- names
  usable <- vapply(columns, function(v) {
    is.null(dim(v)) && typeof(v) %in% c("double", "integer", "logical", "character")
  }, logical(1))
  if (!all(usable)) {
    abort_quorvane("data", c(
      "The columns of {.arg x} must be numeric, factors, character or logical vectors.",
      x = "Not so: {.val {names[!usable]}}."
    ), call = call)
  }
  lapply(columns, function(v) {
    if (is.factor(v) || is.character(v) || is.logical(v)) factor(v) else as.double(unclass(v))
  })
}

# Pairwise dependence of the columns, NA where it cannot be measured.
dependence_matrix <- function(columns, method) {
  categorical <- vapply(columns, is.factor, logical(1))
  if (method == "spearman") {
    columns[!categorical] <- lapply(columns[!categorical], rank, na.last = "keep")
  }
  # An infinite value has no finite distance to the mean: it counts as not
  # observed, as a missing value does.
  columns[!categorical] <- lapply(columns[!categorical], function(v) replace(v, is.infinite(v), NA))
  p <- length(columns)
  dependence <- matrix(NA_real_, p, p, dimnames = list(names(columns), names(columns)))
  numeric_columns <- which(!categorical)
  if (length(numeric_columns) > 1L) {
    values <- do.call(cbind, columns[numeric_columns])
    correlation <- suppressWarnings(stats::cor(values, use = "pairwise.complete.obs"))
    dependence[numeric_columns, numeric_columns] <- abs(correlation)
  }
  for (i in which(categorical)) {
    for (j in seq_len(p)[-i]) {
      if (categorical[j] && j < i) next
      value <- if (categorical[j]) cramers_v(columns[[i]], columns[[j]])
               else correlation_ratio(columns[[i]], columns[[j]])
      dependence[i, j] <- dependence[j, i] <- value
    }
  }
  diag(dependence) <- NA_real_
  dependence
}

# The square root of the share of the variance of `value` between the
# categories of `category`.
correlation_ratio <- function(category, value) {
  seen <- !is.na(category) & !is.na(value)
  category <- droplevels(category[seen])
  value <- value[seen]
  total <- sum((value - mean(value))^2)
  if (nlevels(category) < 2L || total <= 0) return(NA_real_)
  means <- tapply(value, category, mean)
  counts <- tabulate(category, nlevels(category))
  between <- sum(counts * (means - mean(value))^2)
  sqrt(min(1, between / total))
}

cramers_v <- function(a, b) {
  seen <- !is.na(a) & !is.na(b)
  counts <- table(droplevels(a[seen]), droplevels(b[seen]))
  smaller <- min(dim(counts))
  if (smaller < 2L) return(NA_real_)
  n <- sum(counts)
  expected <- outer(rowSums(counts), colSums(counts)) / n
  chi_squared <- sum((counts - expected)^2 / expected)
  sqrt(min(1, chi_squared / (n * (smaller - 1L))))
}

new_clusters <- function(tree, dependence, method, linkage) {
  labels <- tree$labels
  p <- length(labels)
  merged <- vector("list", p - 1L)
  for (k in seq_len(p - 1L)) {
    sides <- lapply(tree$merge[k, ], function(child) {
      if (child < 0L) -child else merged[[child]]
    })
    merged[[k]] <- sort(unlist(sides))
  }
  clusters <- c(as.list(labels), lapply(merged, function(at) labels[at]))
  names(clusters) <- c(labels, paste("cluster", seq_len(p - 1L)))
  structure(
    list(hclust = tree, clusters = clusters,
         height = stats::setNames(c(rep(0, p), tree$height), names(clusters)),
         dependence = dependence, method = method, linkage = linkage),
    class = "quorvane_clusters"
  )
}

#' @export
print.quorvane_clusters <- function(x, ...) {
  p <- length(x$hclust$labels)
  measure <- if (x$method == "pearson") "Pearson correlation" else "Spearman correlation"
  cat(sprintf("Hierarchy of %d predictors, %s linkage of 1 - dependence (|%s| for numeric pairs)\n",
              p, x$linkage, measure))
  cat(sprintf("%d clusters: %d single predictors and %d merged clusters\n",
              length(x$clusters), p, p - 1L))
  invisible(x)
}

#' The clusters of a hierarchy at one level
#'
#' Cuts a hierarchy from [cluster_groups()] into `k` clusters, or at the
#' height `h`, and returns those clusters as groups for
#' [group_importance()] and the other functions that take groups. Their names
#' are the names the clusters have in the whole hierarchy, so they match the
#' rows of a [group_importance()] result computed on it.
#'
#' @param hierarchy A `quorvane_clusters` object from [cluster_groups()].
#' @param k The number of clusters.
#' @param h The height to cut at, a dissimilarity between 0 and 1; give `k`
#'   or `h`.
#' @return A named list of column names, one element per cluster, in the
#'   order of the dendrogram from left to right.
#' @seealso [cluster_groups()]
#' @export
cut_hierarchy <- function(hierarchy, k = NULL, h = NULL) {
  nodes <- cut_nodes(hierarchy, k, h, call = environment())
  hierarchy$clusters[nodes]
}

# The positions in `hierarchy$clusters` of the clusters at a cut, left to
# right. Cutting undoes the last merges: the k - 1 last ones, or those above
# the height h.
cut_nodes <- function(hierarchy, k, h, call) {
  if (!inherits(hierarchy, "quorvane_clusters")) {
    abort_quorvane("argument", c(
      "{.arg hierarchy} must be a hierarchy from {.fn cluster_groups}.",
      x = "It is {.obj_type_friendly {hierarchy}}."
    ), call = call)
  }
  tree <- hierarchy$hclust
  p <- length(tree$labels)
  if (is.null(k) == is.null(h)) {
    abort_quorvane("argument", "Give exactly one of {.arg k} and {.arg h}.", call = call)
  }
  if (!is.null(k)) {
    if (!is.numeric(k) || length(k) != 1L || is.na(k) || k < 1 || k > p || k != trunc(k)) {
      abort_quorvane("argument", "{.arg k} must be a whole number from 1 to {p}, the number of predictors.",
                     call = call)
    }
    n_undone <- k - 1L
  } else {
    if (!is.numeric(h) || length(h) != 1L || is.na(h)) {
      abort_quorvane("argument", "{.arg h} must be a single number.", call = call)
    }
    n_undone <- sum(tree$height > h)
  }
  if (n_undone == 0L) return(2L * p - 1L)
  undone <- seq.int(p - n_undone, p - 1L)
  children <- as.vector(t(tree$merge[undone, , drop = FALSE]))
  children <- children[!children %in% undone]
  nodes <- ifelse(children < 0L, -children, p + children)
  leftmost <- vapply(nodes, function(node) {
    min(match(hierarchy$clusters[[node]], tree$labels[tree$order]))
  }, integer(1))
  nodes[order(leftmost)]
}

# A group_importance() result on a hierarchy: the height of each cluster as a
# column, and the hierarchy kept for the dendrogram.
with_hierarchy <- function(result, hierarchy) {
  result$height <- unname(hierarchy$height[result$group])
  attr(result, "hierarchy") <- hierarchy
  class(result) <- c("quorvane_hierarchy_importance", class(result))
  result
}
