# The error measures beyond the two basic ones, on the R side: probability
# and survival forests, and classification forests with the error split by
# class. Each measure's inputs go to the engine as fields of the forest (or
# of the response), and its error components come back as columns of the
# per-tree increases.

# The forest with the fields the measures read besides the node arrays: the
# number of classes of a classification or probability forest.
measure_fields <- function(forest) {
  if (!is.null(forest$class_levels)) forest$n_classes <- length(forest$class_levels)
  forest
}

# The engine's result as permutation_means() returns it. With several error
# components per group (the error, then one per class), column
# (g - 1) * components + c of the per-tree increases holds component c of
# group g: the first component gives the importance and `tree_increase`, the
# others `class_increase` (trees x groups x classes).
split_components <- function(out, n_groups) {
  n_components <- length(out$sums) %/% max(1L, n_groups)
  first <- (seq_len(n_groups) - 1L) * n_components + 1L
  # One component per group is the whole matrix, passed on without a copy.
  if (n_components <= 1L) {
    return(list(importance = out$sums / out$trees_with_oob, trees_with_oob = out$trees_with_oob,
                tree_increase = out$tree_increase, class_increase = NULL))
  }
  per_class <- out$tree_increase[, -first, drop = FALSE]
  class_increase <- aperm(array(per_class, c(nrow(per_class), n_components - 1L, n_groups)),
                          c(1, 3, 2))
  list(importance = out$sums[first] / out$trees_with_oob, trees_with_oob = out$trees_with_oob,
       tree_increase = out$tree_increase[, first, drop = FALSE], class_increase = class_increase)
}

# The trees the averages are over: those with out-of-bag cases, and for a
# survival forest only those with a usable pair of them, the others having
# NaN rises.
counted_trees <- function(forest, increases) {
  with_oob <- out_of_bag_counts(forest) > 0L
  if (forest_kind(forest$type)$needs_pairs && ncol(increases) > 0L) {
    with_oob <- with_oob & !is.na(increases[, 1])
  }
  with_oob
}

# The columns importance_<level> and std_error_<level> from the per-tree,
# per-group, per-class increases. A classification tree without out-of-bag
# cases of a class has NaN there and is left out of that class's mean.
class_columns <- function(class_increase, forest, with_oob) {
  levels <- forest$class_levels
  columns <- list()
  for (c in seq_along(levels)) {
    per_tree <- class_increase[with_oob, , c, drop = FALSE]
    per_tree <- matrix(per_tree, nrow = sum(with_oob))
    n_trees <- colSums(!is.na(per_tree))
    means <- colSums(per_tree, na.rm = TRUE) / n_trees
    sds <- tree_sd(per_tree, rep(TRUE, nrow(per_tree)), na_rm = TRUE)
    columns[[paste0("importance_", levels[c])]] <- means
    columns[[paste0("std_error_", levels[c])]] <- sds / sqrt(n_trees)
  }
  as.data.frame(columns, check.names = FALSE, stringsAsFactors = FALSE)
}

subset_class_increase <- function(class_increase, groups) {
  if (is.null(class_increase)) return(NULL)
  class_increase[, groups, , drop = FALSE]
}

class_columns_note <- function(forest_type) {
  forest_kind(forest_type)$class_note
}

# The class levels of per-class columns: every suffix that names both an
# `importance_` and a `std_error_` column.
class_levels <- function(table) {
  columns <- names(table)
  suffixes <- sub("^importance_", "", grep("^importance_", columns, value = TRUE))
  suffixes[paste0("std_error_", suffixes) %in% columns]
}
