# A plain, slow R version of the native core, written for clarity, not speed.
# The tests compare it bit for bit with the compiled library. It mirrors the
# native routines and their argument names, so a list of native arguments can
# go to either. Every random draw is one runif(1), which for R's built-in
# generators returns exactly the value unif_rand() gives native code. No
# double sums use sum() or mean(), because R adds those in long double.

# --- Tree walk -------------------------------------------------------------

# Terminal node number reached by each row of `x` (a numeric matrix, cases in
# rows) in one tree. The other arguments hold one tree's per-slot vectors:
# slot s holds node number s, node 1 is the root and `length(status)` is the
# tree size. A walk that cannot go on (a split variable outside 1..ncol(x),
# a daughter outside 1..tree size, or more steps than the tree has nodes,
# which only a cycle allows) gives NA for that row. `missing_left`, one per
# node, says where a split sends a missing value (NA or NaN): left where it
# is 1; without it, right at every split.
ref_walk_tree <- function(x, left, right, status, split_point, split_var,
                          n_categories, max_categories, missing_left = NULL) {
  x <- as.matrix(x)
  storage.mode(x) <- "double"
  nodes <- rep(NA_integer_, nrow(x))
  for (i in seq_len(nrow(x))) {
    nodes[i] <- ref_walk_case(x[i, ], left, right, status, split_point,
                              split_var, n_categories, max_categories, missing_left)
  }
  nodes
}

ref_walk_case <- function(values, left, right, status, split_point, split_var,
                          n_categories, max_categories, missing_left = NULL) {
  tree_size <- length(status)
  node <- 1L
  for (step in seq_len(tree_size)) {
    if (ref_is_terminal(status[node])) return(as.integer(node))
    v <- split_var[node]
    if (is.na(v) || v < 1 || v > length(values)) return(NA_integer_)
    side_left <- if (is.na(values[v]) && !is.null(missing_left)) {
      missing_left[node] == 1
    } else {
      ref_goes_left(values[v], split_point[node], n_categories[v], max_categories)
    }
    daughter <- if (side_left) left[node] else right[node]
    if (is.na(daughter) || daughter < 1 || daughter > tree_size) {
      return(NA_integer_)
    }
    node <- daughter
  }
  NA_integer_
}

# -1 marks a terminal node; every other status, NA included, a split.
ref_is_terminal <- function(status) !is.na(status) && status == -1

# Numeric variables (one category) go left when value <= threshold, NaN on
# either side going right. Categorical ones read the category table: the
# truncated code must lie in 1..max_categories and its bit be set.
ref_goes_left <- function(value, split_point, n_categories, max_categories) {
  if (!is.na(n_categories) && n_categories == 1) {
    return(!is.na(value) && !is.na(split_point) && value <= split_point)
  }
  if (is.na(n_categories) || n_categories < 1) return(FALSE)
  code <- trunc(value)
  if (is.na(code) || code < 1 || code > max_categories) return(FALSE)
  ref_category_goes_left(split_point, code, max_categories)
}

# One entry of the category table: a row exists only when max_categories is
# above 1; it holds the bits of the packed set below max_categories (and
# below 32). A packed set outside 0 .. 2^32 - 1, or NaN, is the empty set; a
# fraction is dropped.
ref_category_goes_left <- function(split_point, code, max_categories) {
  if (max_categories <= 1) return(FALSE)
  bit <- code - 1
  if (bit >= 32 || bit >= max_categories) return(FALSE)
  packed <- if (!is.na(split_point) && split_point >= 0 && split_point < 2^32) {
    trunc(split_point)
  } else {
    0
  }
  (packed %/% 2^bit) %% 2 == 1
}

# --- Tree predictors -------------------------------------------------------

# nolint start: object_name_linter. The arguments are named as the native routines name theirs.
ref_case_matrix <- function(caseData, nCases, nVars) {
  matrix(caseData[seq_len(nCases * nVars)], nrow = nCases, ncol = nVars,
         byrow = TRUE)
}
# nolint end

# Copies the terminal node's output to each case in order, stopping at the
# first case whose walk could not finish: that case and the later ones keep
# what their outputs held.
ref_write_outputs <- function(nodes, node_output, predicted, terminal) {
  first_unfinished <- match(NA_integer_, nodes)
  finished <- if (is.na(first_unfinished)) {
    seq_along(nodes)
  } else {
    seq_len(first_unfinished - 1L)
  }
  predicted[finished] <- node_output[nodes[finished]]
  terminal[finished] <- nodes[finished]
  list(predicted = predicted, terminal = terminal)
}

# nolint start: object_name_linter. The arguments are named as the native routines name theirs.
ref_predict_class_tree <- function(caseData, nCases, nVars, childPairs,
                                   nodeStatus, splitPoint, splitVar,
                                   nodeClass, treeSize, nCategories,
                                   reservedCount, predictedClass,
                                   terminalNode, maxCategories) {
# nolint end
  unchanged <- list(predictedClass = predictedClass,
                    terminalNode = terminalNode)
  if (treeSize < 1 || nCases < 1) return(unchanged)
  slots <- seq_len(treeSize)
  nodes <- ref_walk_tree(ref_case_matrix(caseData, nCases, nVars),
                         childPairs[2L * slots - 1L], childPairs[2L * slots],
                         nodeStatus[slots], splitPoint[slots], splitVar[slots],
                         nCategories, maxCategories)
  out <- ref_write_outputs(nodes, nodeClass[slots], predictedClass,
                           terminalNode)
  list(predictedClass = out$predicted, terminalNode = out$terminal)
}

# nolint start: object_name_linter. The arguments are named as the native routines name theirs.
ref_predict_reg_tree <- function(caseData, nCases, nVars, leftChild,
                                 rightChild, nodeStatus, predictedValue,
                                 splitPoint, nodeValue, splitVar, treeSize,
                                 nCategories, maxCategories, terminalNode) {
# nolint end
  unchanged <- list(predictedValue = predictedValue,
                    terminalNode = terminalNode)
  if (treeSize < 1 || nCases < 1) return(unchanged)
  slots <- seq_len(treeSize)
  nodes <- ref_walk_tree(ref_case_matrix(caseData, nCases, nVars),
                         leftChild[slots], rightChild[slots],
                         nodeStatus[slots], splitPoint[slots], splitVar[slots],
                         nCategories, maxCategories)
  out <- ref_write_outputs(nodes, nodeValue[slots], predictedValue,
                           terminalNode)
  list(predictedValue = out$predicted, terminalNode = out$terminal)
}

# --- Block shuffle ---------------------------------------------------------

# Shuffles the rows `cases` of x in the columns `vars` as whole blocks, from
# the last block to the first, one runif(1) per block (taken even when the
# block is empty); the partner of block r (1-based) is trunc(r * u) + 1.
ref_permute_blocks <- function(x, cases, vars) {
  vars <- sort(vars)
  blocks <- x[cases, vars, drop = FALSE]
  for (r in rev(seq_along(cases))) {
    u <- runif(1)
    if (length(vars) == 0L) next
    partner <- trunc(r * u) + 1
    kept <- blocks[r, ]
    blocks[r, ] <- blocks[partner, ]
    blocks[partner, ] <- kept
  }
  x[cases, vars] <- blocks
  x
}

# --- Input faults ----------------------------------------------------------

# NULL for input the entry points accept, otherwise a short description of
# the first fault found. The entry points answer a fault with NaN in every
# importance entry, take no draw and leave caseData as it was.
ref_input_fault <- function(args, type = ref_forest_type(args)) {
  a <- args
  limit <- 2^31 - 1
  counts <- c(a$nCases, a$nVars, a$nTrees, a$nGroups, a$maxGroupSize,
              a$nodeCapacity)
  if (anyNA(counts) || any(counts < 0)) return("a negative count")
  if (a$nVars < 1) return("no variables")
  sizes <- a$groupSizes[seq_len(a$nGroups)]
  if (anyNA(sizes) || any(sizes < 0 | sizes > a$maxGroupSize)) {
    return("a group size outside 0 .. maxGroupSize")
  }
  member_offset <- cumsum(c(0, sizes))
  for (g in seq_len(a$nGroups)) {
    members <- a$groupMembers[member_offset[g] + seq_len(sizes[g])]
    if (anyNA(members) || any(members < 0 | members >= a$nVars)) {
      return("a member outside 0 .. nVars - 1")
    }
    if (anyDuplicated(members)) return("a member repeated within a group")
  }
  n_categories <- a$nCategories[seq_len(a$nVars)]
  if (anyNA(n_categories) || any(n_categories < 1)) {
    return("an nCategories entry below 1")
  }
  slot_arrays <- if (type == "classification") 2 else 1
  products <- c(as.double(a$nCases) * a$nVars,
                as.double(a$nCases) * a$maxGroupSize,
                as.double(a$nTrees) * a$nCases,
                slot_arrays * as.double(a$nTrees) * a$nodeCapacity)
  if (any(products > limit)) return("a size product beyond 2^31 - 1")
  for (t in seq_len(a$nTrees) - 1L) {
    size <- a$treeNodeCount[t + 1L]
    if (is.na(size) || size < 1 || size > a$nodeCapacity) {
      return("a tree size outside 1 .. nodeCapacity")
    }
    if (as.double(size) * a$maxCategories > limit) {
      return("a size product beyond 2^31 - 1")
    }
    fault <- ref_tree_fault(ref_tree_slots(a, type, t), a$nVars,
                            n_categories, a$maxCategories)
    if (!is.null(fault)) return(fault)
  }
  NULL
}

# Visits the nodes reachable from the root level by level, both daughters of
# every split, whatever the data. A DAG passes; a path longer than the tree
# has nodes can only come from a cycle.
ref_tree_fault <- function(tree, n_vars, n_categories, max_categories) {
  size <- length(tree$status)
  level <- 1L
  for (depth in seq_len(size)) {
    splits <- level[!vapply(tree$status[level], ref_is_terminal, logical(1))]
    if (length(splits) == 0L) return(NULL)
    vars <- tree$split_var[splits]
    if (anyNA(vars) || any(vars < 1 | vars > n_vars)) {
      return("a reachable split variable outside 1 .. nVars")
    }
    if (any(n_categories[vars] > 1 & n_categories[vars] > max_categories)) {
      return("a categorical split with more categories than maxCategories")
    }
    daughters <- c(tree$left[splits], tree$right[splits])
    if (anyNA(daughters) || any(daughters < 1 | daughters > size)) {
      return("a reachable daughter outside 1 .. treeSize")
    }
    level <- unique(daughters)
  }
  "a cycle"
}

ref_forest_type <- function(args) {
  if (is.null(args$childPairs)) "regression" else "classification"
}

# Tree t's (0-based) per-slot vectors, node number n in element n.
ref_tree_slots <- function(a, type, t) {
  size <- a$treeNodeCount[t + 1L]
  o <- t * a$nodeCapacity
  slots <- o + seq_len(size)
  if (type == "classification") {
    left <- a$childPairs[2 * o + 2L * seq_len(size) - 1L]
    right <- a$childPairs[2 * o + 2L * seq_len(size)]
    output <- a$nodeClass[slots]
  } else {
    left <- a$leftChild[slots]
    right <- a$rightChild[slots]
    output <- a$nodeValue[slots]
  }
  list(status = a$nodeStatus[slots], left = left, right = right,
       split_var = a$splitVar[slots], split_point = a$splitPoint[slots],
       output = output)
}

# --- Entry points ----------------------------------------------------------

# The importance vector as R_varImpGroup leaves it.
ref_var_imp_group <- function(args) ref_importance(args, "classification")

# The importance vector as R_varImpGroup_Reg leaves it.
ref_var_imp_group_reg <- function(args) ref_importance(args, "regression")

ref_importance <- function(a, type) {
  importance <- a$importance
  if (!is.null(ref_input_fault(a, type))) {
    importance[seq_len(max(0, a$nGroups, na.rm = TRUE))] <- NaN
    return(importance)
  }
  n <- a$nCases
  x <- ref_case_matrix(a$caseData, n, a$nVars)
  member_offset <- cumsum(c(0, a$groupSizes[seq_len(a$nGroups)]))
  totals <- rep(0, a$nGroups)
  trees_with_oob <- 0L
  for (t in seq_len(a$nTrees) - 1L) {
    predict_tree <- ref_tree_predictor(a, type, t)
    baseline <- predict_tree(x)
    oob <- which(a$inBag[t * n + seq_len(n)] == 0L)
    if (length(oob) == 0L) next
    trees_with_oob <- trees_with_oob + 1L
    error_of <- ref_error_function(type, a$response, oob)
    baseline_error <- error_of(baseline)
    for (g in seq_len(a$nGroups)) {
      members <- a$groupMembers[member_offset[g] + seq_len(a$groupSizes[g])]
      permuted <- ref_permute_blocks(x, oob, members + 1L)
      increase <- error_of(predict_tree(permuted)) - baseline_error
      totals[g] <- increase + totals[g]
    }
  }
  importance[seq_len(a$nGroups)] <- totals / trees_with_oob
  importance
}

# A function from a case matrix to tree t's predictions, through the
# reference predictors and the native argument order.
ref_tree_predictor <- function(a, type, t) {
  o <- t * a$nodeCapacity
  size <- a$treeNodeCount[t + 1L]
  slots <- o + seq_len(size)
  if (type == "classification") {
    pairs <- a$childPairs[2 * o + seq_len(2L * size)]
    function(x) {
      ref_predict_class_tree(
        as.vector(t(x)), a$nCases, a$nVars, pairs, a$nodeStatus[slots],
        a$splitPoint[slots], a$splitVar[slots], a$nodeClass[slots], size,
        a$nCategories, a$reservedCount, rep(NA_integer_, a$nCases),
        integer(a$nCases), a$maxCategories
      )$predictedClass
    }
  } else {
    function(x) {
      ref_predict_reg_tree(
        as.vector(t(x)), a$nCases, a$nVars, a$leftChild[slots],
        a$rightChild[slots], a$nodeStatus[slots], rep(NA_real_, a$nCases),
        a$splitPoint[slots], a$nodeValue[slots], a$splitVar[slots], size,
        a$nCategories, a$maxCategories, integer(a$nCases)
      )$predictedValue
    }
  }
}

# Error of a tree over its out-of-bag cases `oob`: the misclassification rate
# (class codes compared as ints, so NA matches NA) or the mean squared error
# summed in case order.
ref_error_function <- function(type, response, oob) {
  n_oob <- length(oob)
  if (type == "classification") {
    function(predicted) {
      p <- predicted[oob]
      r <- response[oob]
      correct <- sum((is.na(p) & is.na(r)) | (!is.na(p) & !is.na(r) & p == r))
      1 - (correct / n_oob)
    }
  } else {
    function(predicted) {
      s <- 0
      for (i in oob) {
        d <- response[i] - predicted[i]
        s <- s + d * d
      }
      s / n_oob
    }
  }
}

# Draws an accepted call takes: nGroups per out-of-bag case of every tree.
ref_draw_count <- function(args) {
  a <- args
  if (!is.null(ref_input_fault(a))) return(0)
  n_oob <- vapply(seq_len(a$nTrees) - 1L, function(t) {
    sum(a$inBag[t * a$nCases + seq_len(a$nCases)] == 0L, na.rm = TRUE)
  }, numeric(1))
  sum(a$nGroups * n_oob)
}
