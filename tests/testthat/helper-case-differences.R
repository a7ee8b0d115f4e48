# A plain version of the per-case out-of-bag loss differences: tree after
# tree, every out-of-bag case's loss with each group permuted (R's generator,
# as ref_forest_importance() draws it) minus its loss without, added to the
# sums of its block of 16 trees, and each finished block added to the totals.
ref_case_differences <- function(forest, cases, response, members, brier = NULL,
                                 block_trees = 16L) {
  n_cases <- nrow(cases)
  total <- block <- matrix(0, n_cases, length(members))
  trees <- integer(n_cases)
  for (t in seq_len(forest$n_trees)) {
    slots <- (t - 1L) * forest$node_capacity + seq_len(forest$tree_node_count[t])
    walk <- function(x) {
      ref_walk_tree(x, forest$left_child[slots], forest$right_child[slots],
                    forest$node_status[slots], forest$split_point[slots],
                    forest$split_var[slots], forest$n_categories, forest$max_categories)
    }
    oob <- which(forest$inbag[, t] == 0L)
    if (length(oob) > 0L) {
      trees[oob] <- trees[oob] + 1L
      oob_response <- ref_subset_response(response, oob)
      baseline <- ref_case_losses(forest, slots, walk(cases)[oob], oob_response, brier)
      for (g in seq_along(members)) {
        permuted <- ref_permute_blocks(cases, oob, members[[g]])
        losses <- ref_case_losses(forest, slots, walk(permuted)[oob], oob_response, brier)
        block[oob, g] <- block[oob, g] + (losses - baseline)
      }
    }
    if (t %% block_trees == 0L || t == forest$n_trees) {
      total <- total + block
      block[] <- 0
    }
  }
  list(means = total / trees, trees = trees)
}

# Each case's loss at the leaf it reaches: squared error, 1 when
# misclassified, (1 - p)^2 for the probability of its class, or its
# integrated Brier score with `brier` (see ref_brier_inputs()).
ref_case_losses <- function(forest, slots, leaves, response, brier = NULL) {
  switch(forest$type,
    regression = {
      d <- response - forest$node_value[slots][leaves]
      d * d
    },
    classification = as.double(forest$node_class[slots][leaves] != response),
    probability = {
      p <- forest$node_probability[slots, , drop = FALSE][leaves, , drop = FALSE]
      miss <- 1 - p[cbind(seq_along(response), response)]
      miss * miss
    },
    survival = {
      survival <- brier$node_survival[slots, , drop = FALSE][leaves, , drop = FALSE]
      vapply(seq_along(leaves), function(i) {
        ref_brier_error(response$time[i], response$event_weight[i],
                        survival[i, , drop = FALSE], brier)
      }, double(1))
    }
  )
}
