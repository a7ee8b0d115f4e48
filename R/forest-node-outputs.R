# Forests whose terminal nodes hold more than one value: class probabilities
# (probability forests) or a cumulative-hazard curve (survival forests). The
# node arrays are built as those of a regression forest; the outputs, one
# row per node of each tree, are then checked at the terminal nodes the
# walk can reach and spread over the node slots, as the kind's entry does
# (`at`: the terminal nodes reached, each node's tree and number, its slot,
# and the number of slots).
with_node_outputs <- function(forest, outputs, class_levels, label, call) {
  sizes <- forest$tree_node_count
  tree <- rep(seq_along(sizes), sizes)
  nodes <- list(tree = tree, node = sequence(sizes))
  slot <- (tree - 1L) * forest$node_capacity + nodes$node
  leaves <- reached_leaves(forest)[slot]
  n_slots <- length(forest$node_status)
  forest$type <- outputs$kind
  forest$node_value <- NULL
  at <- list(leaves = leaves, nodes = nodes, slot = slot, n_slots = n_slots)
  forest_kind(outputs$kind)$spread_outputs(forest, outputs, class_levels, at, label, call)
}

# Which node slots are terminal nodes that the root leads to, found level
# by level over all trees at once.
reached_leaves <- function(forest) {
  capacity <- forest$node_capacity
  reached <- logical(length(forest$node_status))
  frontier <- (seq_len(forest$n_trees) - 1L) * capacity + 1L
  while (length(frontier) > 0L) {
    reached[frontier] <- TRUE
    split <- frontier[forest$node_status[frontier] != -1L]
    offset <- ((split - 1L) %/% capacity) * capacity
    frontier <- c(offset + forest$left_child[split], offset + forest$right_child[split])
  }
  reached & forest$node_status == -1L
}

# The places of the flagged nodes, as node_places() reads them.
leaf_fault <- function(nodes, flagged) {
  at <- which(flagged)
  list(tree = nodes$tree[at], node = nodes$node[at], count = length(at))
}
