# Flattens a forest grown by ranger (with keep.inbag = TRUE) into the node
# arrays of a "quorvane_forest". ranger stores each tree as 0-based daughter
# IDs, a 0-based variable ID and a split value per node; a node whose
# daughters are both 0 is a leaf and holds its prediction in the split value.
# At a partition split the value packs the factor codes that go RIGHT, so the
# left set is its complement among the factor's codes.
bench_ranger_forest <- function(rf, x) {
  f <- rf$forest
  n_trees <- as.integer(f$num.trees)
  variable_names <- f$independent.variable.names
  partition <- !f$is.ordered
  n_categories <- vapply(seq_along(variable_names), function(v) {
    if (partition[v]) length(levels(x[[variable_names[v]]])) else 1L
  }, integer(1))
  classification <- f$treetype == "Classification"
  sizes <- lengths(f$split.varIDs)
  capacity <- max(sizes)
  slot <- function(t) (t - 1L) * capacity + seq_len(sizes[t])
  total <- n_trees * capacity
  left <- right <- split_var <- integer(total)
  status <- rep(-1L, total)
  split_point <- output <- double(total)
  for (t in seq_len(n_trees)) {
    s <- slot(t)
    l <- f$child.nodeIDs[[t]][[1]]
    r <- f$child.nodeIDs[[t]][[2]]
    value <- f$split.values[[t]]
    var <- as.integer(f$split.varIDs[[t]]) + 1L
    split <- !(l == 0 & r == 0)
    left[s] <- as.integer(ifelse(split, l + 1, 0))
    right[s] <- as.integer(ifelse(split, r + 1, 0))
    status[s] <- ifelse(split, 1L, -1L)
    split_var[s] <- as.integer(ifelse(split, var, 0))
    point <- value
    categorical <- split & partition[pmax(var, 1L)]
    for (k in which(categorical)) {
      all_codes <- 2^n_categories[var[k]] - 1
      point[k] <- all_codes - value[k]
    }
    split_point[s] <- ifelse(split, point, 0)
    output[s] <- ifelse(split, 0, value)
  }
  forest <- list(
    type = if (classification) "classification" else "regression",
    variable_names = variable_names,
    n_trees = n_trees,
    node_capacity = as.integer(capacity),
    tree_node_count = as.integer(sizes),
    left_child = left,
    right_child = right,
    node_status = status,
    split_var = split_var,
    split_point = split_point,
    n_categories = n_categories,
    max_categories = max(n_categories),
    variable_levels = lapply(variable_names, function(v) levels(x[[v]])),
    inbag = matrix(as.integer(unlist(rf$inbag.counts)), ncol = n_trees),
    engine = "ranger"
  )
  if (classification) {
    # A leaf holds the 1-based code of its class among the levels.
    forest$class_levels <- f$levels
    forest$node_class <- ifelse(status == -1L, as.integer(output), 0L)
  } else {
    forest$node_value <- output
  }
  forest
}

# The training cases as the numeric matrix the native routines read: the
# forest's variables in its order, factors as their level codes.
bench_case_matrix <- function(forest, x) {
  m <- vapply(forest$variable_names, function(v) as.double(x[[v]]), double(nrow(x)))
  matrix(m, nrow = nrow(x), dimnames = list(NULL, forest$variable_names))
}
