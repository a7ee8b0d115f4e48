# A plain R reference of conditional importance for regression forests
# with R's generator: in each tree the out-of-bag cases are cut into cells
# by every split on the conditioning variables (a numeric variable by how
# many of its distinct split points send the case right, a missing value by
# the count of the values that share its side at every split or, when none
# do, a cell after them; a categorical one
# by the side of each of its splits in preorder); the cells, in the
# lexicographic order of those keys, are shuffled one after another, each
# from its last case to its first with one runif() per case; the permuted
# cases walk the tree and the mean squared error's rise is summed in case
# and tree order. Uses the tree walk of helper-projected.R.

# The split nodes of a tree in depth-first preorder, left daughter first.
ref_preorder_splits <- function(tree) {
  order <- integer()
  visit <- function(node) {
    if (ref_is_terminal(tree$status[node])) return()
    order[length(order) + 1L] <<- node
    visit(tree$left[node])
    visit(tree$right[node])
  }
  visit(1L)
  order
}

# One key column per numeric conditioning variable the tree splits on and
# per split on a categorical one, for the cases `oob`.
ref_cell_keys <- function(tree, forest, cases, oob, conditioning) {
  splits <- ref_preorder_splits(tree)
  keys <- list()
  for (v in conditioning + 1L) {
    on_v <- splits[tree$var[splits] == v]
    if (length(on_v) == 0L) next
    right_of <- function(node) {
      vapply(oob, function(i) !ref_left_at(tree, node, cases[i, ], forest), logical(1))
    }
    if (forest$n_categories[v] == 1L) {
      cuts <- on_v[!duplicated(tree$point[on_v])]
      rank <- integer(length(oob))
      for (node in cuts) rank <- rank + right_of(node)
      rank[is.na(cases[oob, v])] <- ref_missing_rank(tree, on_v)
      keys[[length(keys) + 1L]] <- rank
    } else {
      for (node in on_v) keys[[length(keys) + 1L]] <- as.integer(right_of(node))
    }
  }
  keys
}

# The rank r whose values (above the r lowest distinct split points of the
# splits on_v, at or below the others) take a missing value's side at every
# split on_v, or one past the last rank.
ref_missing_rank <- function(tree, on_v) {
  cuts <- sort(unique(tree$point[on_v]))
  goes_right <- if (is.null(tree$missing_left)) rep(TRUE, length(on_v)) else
    tree$missing_left[on_v] != 1L
  for (r in 0:length(cuts)) {
    if (all(goes_right == (tree$point[on_v] %in% cuts[seq_len(r)]))) return(r)
  }
  length(cuts) + 1L
}

# The arrangement of the out-of-bag ordinals after the shuffles of the cells.
ref_cell_arrangement <- function(keys, n_oob) {
  arrangement <- seq_len(n_oob)
  if (length(keys) == 0L) keys <- list(integer(n_oob))
  sorted <- do.call(order, c(keys, list(seq_len(n_oob))))
  cell_of <- do.call(paste, c(lapply(keys, function(k) k[sorted]), sep = "/"))
  for (cell in unique(cell_of)) {
    member <- sorted[cell_of == cell]
    for (r in rev(seq_along(member))) {
      partner <- trunc(r * runif(1)) + 1
      kept <- arrangement[member[r]]
      arrangement[member[r]] <- arrangement[member[partner]]
      arrangement[member[partner]] <- kept
    }
  }
  arrangement
}

ref_squared_error <- function(prediction, response, oob) {
  s <- 0
  for (k in seq_along(oob)) {
    d <- response[oob[k]] - prediction[k]
    s <- s + d * d
  }
  s / length(oob)
}

# Importance and per-tree rises of every group; members and conditioning
# are lists of 0-based forest variables.
ref_conditional_importance <- function(forest, cases, response, members, conditioning) {
  totals <- rep(0, length(members))
  increase <- matrix(NaN, forest$n_trees, length(members))
  trees_with_oob <- 0L
  for (t in seq_len(forest$n_trees)) {
    tree <- ref_tree_nodes(forest, t)
    value_of <- function(leaf) forest$node_value[(t - 1L) * forest$node_capacity + leaf]
    oob <- which(forest$inbag[, t] == 0L)
    if (length(oob) == 0L) next
    trees_with_oob <- trees_with_oob + 1L
    leaf_of <- function(values) {
      path <- ref_path(tree, values, forest)
      path[length(path)]
    }
    baseline <- vapply(oob, function(i) value_of(leaf_of(cases[i, ])), numeric(1))
    baseline_error <- ref_squared_error(baseline, response, oob)
    for (g in seq_along(members)) {
      j <- members[[g]] + 1L
      keys <- ref_cell_keys(tree, forest, cases, oob, conditioning[[g]])
      arrangement <- ref_cell_arrangement(keys, length(oob))
      permuted <- vapply(seq_along(oob), function(k) {
        values <- cases[oob[k], ]
        values[j] <- cases[oob[arrangement[k]], j]
        value_of(leaf_of(values))
      }, numeric(1))
      increase[t, g] <- ref_squared_error(permuted, response, oob) - baseline_error
      totals[g] <- increase[t, g] + totals[g]
    }
  }
  list(importance = totals / trees_with_oob, tree_increase = increase)
}
