# The native calls of the error measures beyond the two basic ones:
# probability and survival forests, and classification forests with the
# error split by class.

# What the terminal nodes of trees in `slots` hold, as the native routine of
# the forest's type takes it: values, class probabilities (one row of
# classes per slot, slot after slot) or risks.
node_outputs <- function(forest, slots) {
  switch(forest$type,
    regression = list(nodeValue = as.double(forest$node_value[slots])),
    probability = list(
      nodeProbability = as.vector(t(forest$node_probability[slots, , drop = FALSE])),
      nClasses = as.integer(length(forest$class_levels))
    ),
    survival = list(nodeRisk = as.double(forest$node_risk[slots]))
  )
}

permute_chunk_measure <- function(forest, case_args, slice, count, sums,
                                  trees_with_oob, by_class) {
  n_groups <- case_args$nGroups
  n_classes <- as.integer(length(forest$class_levels))
  response <- if (forest$type == "survival") {
    list(time = case_args$response$time, event = case_args$response$event)
  } else {
    list(response = case_args$response)
  }
  group_args <- list(
    nGroups = n_groups, groupSizes = case_args$groupSizes,
    maxGroupSize = case_args$maxGroupSize,
    groupMembers = case_args$groupMembers, inBag = slice$inBag,
    nodeCapacity = slice$nodeCapacity, firstTree = 0L,
    treeCount = as.integer(count), treesWithOOB = trees_with_oob,
    treeIncrease = double(n_groups * count)
  )
  class_args <- list(classIncrease = double(if (by_class) n_groups * n_classes * count else 1L))
  args <- c(
    list(importance = sums, caseData = case_args$caseData), response,
    list(nCases = case_args$nCases, nVars = case_args$nVars, nTrees = as.integer(count)),
    slice$nodes,
    list(treeNodeCount = slice$treeNodeCount, nCategories = case_args$nCategories,
         maxCategories = case_args$maxCategories),
    group_args,
    switch(forest$type,
      classification = c(list(nClasses = n_classes), class_args),
      probability = c(list(byClass = as.integer(by_class)), class_args),
      survival = list()
    ),
    list(status = 0L)
  )
  routine <- switch(forest$type,
    classification = "R_varImpGroupTrees_ByClass",
    probability = "R_varImpGroupTrees_Prob",
    survival = "R_varImpGroupTrees_Surv"
  )
  out <- do.call(".C", c(list(routine), args, list(NAOK = TRUE, PACKAGE = "Quorvane")))
  if (out$status != 0L) native_failure(out$status)
  out[c("importance", "treesWithOOB", "treeIncrease", if (by_class) "classIncrease")]
}

check_by_class <- function(forest, call) {
  if (!forest$type %in% c("classification", "probability")) {
    cli::cli_abort(c(
      "{.arg by_class} needs a classification or probability forest.",
      x = "The forest is a {forest$type} forest."
    ), call = call)
  }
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
    sds <- vapply(seq_len(ncol(per_tree)), function(g) stats::sd(per_tree[, g], na.rm = TRUE),
                  double(1))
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
  if (identical(forest_type, "probability")) {
    "Per class (importance_<class>): each class's share of that rise"
  } else {
    "Per class (importance_<class>): the rise among each class's out-of-bag cases"
  }
}
