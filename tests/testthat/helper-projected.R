# A plain R reference of projected importance, by its definition: every
# out-of-bag case sent down each tree, both ways at splits on the group; the
# training cases kept are the in-bag cases that reach the first split on the
# group and agree with the case at every other split it meets down to the
# deepest level at which some are left. Sums are formed in the engine's
# order (cases ascending, trees ascending) with plain loops.

# One tree's walk helpers over the converted forest's slots.
ref_tree_nodes <- function(forest, t) {
  slots <- (t - 1L) * forest$node_capacity + seq_len(forest$tree_node_count[t])
  list(left = forest$left_child[slots], right = forest$right_child[slots],
       status = forest$node_status[slots], point = forest$split_point[slots],
       var = forest$split_var[slots], missing_left = forest$missing_left[slots])
}

# A missing value goes where the split's direction says, else right.
ref_left_at <- function(tree, node, values, forest) {
  v <- tree$var[node]
  if (is.na(values[v]) && !is.null(tree$missing_left)) return(tree$missing_left[node] == 1L)
  ref_goes_left(values[v], tree$point[node], forest$n_categories[v], forest$max_categories)
}

# The nodes on case values' path from the root to its leaf.
ref_path <- function(tree, values, forest) {
  node <- 1L
  path <- node
  while (!ref_is_terminal(tree$status[node])) {
    node <- if (ref_left_at(tree, node, values, forest)) tree$left[node] else tree$right[node]
    path <- c(path, node)
  }
  path
}

# The splits off the group met below `start`, with the case's side and the
# depth below start.
ref_conditions <- function(tree, start, values, members, forest) {
  conditions <- list()
  visit <- function(node, depth) {
    if (ref_is_terminal(tree$status[node])) return()
    if (tree$var[node] %in% members) {
      visit(tree$left[node], depth + 1L)
      visit(tree$right[node], depth + 1L)
      return()
    }
    left <- ref_left_at(tree, node, values, forest)
    conditions[[length(conditions) + 1L]] <<- list(node = node, depth = depth, left = left)
    visit(if (left) tree$left[node] else tree$right[node], depth + 1L)
  }
  visit(start, 0L)
  conditions
}

ref_weighted_mean <- function(cases, weight, response, n_classes) {
  total <- 0
  sums <- rep(0, max(1L, n_classes))
  for (c in cases) {
    total <- total + weight[c]
    if (n_classes == 0L) sums[1] <- sums[1] + weight[c] * response[c] else
      sums[response[c]] <- sums[response[c]] + weight[c]
  }
  sums / total
}

ref_loss <- function(prediction, observed, n_classes) {
  miss <- if (n_classes == 0L) observed - prediction[1] else 1 - prediction[observed]
  miss * miss
}

# Importance, per-tree rises and standard deviation over cases of every
# group; `cases` the case matrix, `response` numbers or class codes.
ref_projected_importance <- function(forest, cases, response, members) {
  n_classes <- length(forest$class_levels)
  width <- max(1L, n_classes)
  n <- nrow(cases)
  n_trees <- forest$n_trees
  trees <- lapply(seq_len(n_trees), function(t) ref_tree_nodes(forest, t))
  paths <- lapply(seq_len(n_trees), function(t) {
    lapply(seq_len(n), function(i) ref_path(trees[[t]], cases[i, ], forest))
  })
  leaf_mean <- function(t, leaf) {
    bag <- forest$inbag[, t]
    reach <- which(bag > 0 & vapply(paths[[t]], function(p) p[length(p)] == leaf, logical(1)))
    ref_weighted_mean(reach, bag, response, n_classes)
  }
  base_sum <- matrix(0, n, width)
  trees_of <- integer(n)
  for (t in seq_len(n_trees)) {
    for (i in which(forest$inbag[, t] == 0L)) {
      base_sum[i, ] <- base_sum[i, ] + leaf_mean(t, paths[[t]][[i]][length(paths[[t]][[i]])])
      trees_of[i] <- trees_of[i] + 1L
    }
  }
  importance <- case_sd <- rep(NA_real_, length(members))
  increase <- matrix(NaN, n_trees, length(members))
  for (g in seq_along(members)) {
    j <- members[[g]] + 1L
    change <- matrix(0, n, width)
    for (t in seq_len(n_trees)) {
      tree <- trees[[t]]
      bag <- forest$inbag[, t]
      oob <- which(bag == 0L)
      if (length(oob) == 0L) next
      rise <- 0
      for (i in oob) {
        path <- paths[[t]][[i]]
        on_group <- path[!vapply(path, function(s) ref_is_terminal(tree$status[s]), logical(1)) &
                           tree$var[path] %in% j]
        if (length(on_group) == 0L) next
        start <- on_group[1]
        conditions <- ref_conditions(tree, start, cases[i, ], j, forest)
        reaches_start <- which(bag > 0 & vapply(paths[[t]], function(p) start %in% p, logical(1)))
        deepest <- if (length(conditions) > 0L) max(vapply(conditions, `[[`, 0L, "depth")) else 0L
        for (depth in seq(deepest, 0L)) {
          kept <- Filter(function(c) {
            all(vapply(conditions, function(k) {
              k$depth > depth || ref_left_at(tree, k$node, cases[c, ], forest) == k$left
            }, logical(1)))
          }, reaches_start)
          if (length(kept) > 0L) break
        }
        projected <- ref_weighted_mean(kept, bag, response, n_classes)
        base <- leaf_mean(t, path[length(path)])
        rise <- rise + (ref_loss(projected, response[i], n_classes) -
                          ref_loss(base, response[i], n_classes))
        change[i, ] <- change[i, ] + (projected - base)
      }
      increase[t, g] <- rise / length(oob)
    }
    case_rise <- c()
    for (i in which(trees_of > 0L)) {
      own <- base_sum[i, ] / trees_of[i]
      projected <- (base_sum[i, ] + change[i, ]) / trees_of[i]
      case_rise <- c(case_rise, ref_loss(projected, response[i], n_classes) -
                       ref_loss(own, response[i], n_classes))
    }
    total <- 0
    for (r in case_rise) total <- total + r
    importance[g] <- total / length(case_rise)
    squares <- 0
    for (r in case_rise) squares <- squares + (r - importance[g]) * (r - importance[g])
    case_sd[g] <- sqrt(squares / (length(case_rise) - 1))
  }
  list(importance = importance, case_sd = case_sd, tree_increase = increase,
       cases_used = sum(trees_of > 0L))
}
