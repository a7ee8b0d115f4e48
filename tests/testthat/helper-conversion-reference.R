# The conversion as it was written in R, node table by node table: a slow,
# independent reference that the native conversion must equal bit for bit,
# and whose error messages it must repeat. Only the reading of the per-tree
# lists is here; the package's own functions read the variables, levels and
# classes.

`%||%` <- function(a, b) if (is.null(a)) b else a

ref_ranger_forest <- function(object, data = NULL) {
  check_ranger_kind(object)
  forest <- object$forest
  ref_check_ranger_trees(forest)
  read <- ranger_variables(forest, data)
  variables <- read$variables
  trees <- ref_ranger_trees(forest, variables)
  trees$missing_left <- ref_ranger_missing_left(forest, variables)
  classes <- ranger_classes(forest)
  if (!is.null(classes)) trees$value <- lapply(trees$value, match, classes$values)

  converted <- ref_build_forest(
    trees = trees, inbag = object$inbag.counts, variables = variables,
    class_levels = classes$labels, engine = "ranger", call = NULL,
    labels = list(left = "object$forest$child.nodeIDs",
                  right = "object$forest$child.nodeIDs",
                  split_var = "object$forest$split.varIDs",
                  split_point = "object$forest$split.values",
                  value = "object$forest$split.values",
                  inbag = "object$inbag.counts")
  )
  converted$late_left_levels <- late_left_levels(forest, variables)
  if (!all(lengths(forest$child.nodeIDs) >= 3L)) {
    converted$missing_refused <- "The forest was grown on complete data and records no direction for missing values."
  }
  converted$training_record <- ranger_training_record(object, classes, converted)
  converted$levels_from_data <- read$from_data
  converted$unrecorded_levels <- read$unrecorded
  converted
}

# The per-tree arrays must agree with each other before they are read node by
# node.
ref_check_ranger_trees <- function(forest) {
  children <- forest$child.nodeIDs
  per_tree <- list(children, forest$split.varIDs, forest$split.values)
  n_trees <- lengths(per_tree)
  well_formed <- all(vapply(per_tree, is.list, logical(1))) &&
    all(n_trees == n_trees[1]) && n_trees[1] > 0L &&
    all(vapply(seq_len(n_trees[1]), function(t) {
      nodes <- children[[t]]
      sizes <- c(lengths(nodes), length(forest$split.varIDs[[t]]),
                 length(forest$split.values[[t]]))
      is.list(nodes) && length(nodes) >= 2L && all(sizes == sizes[1])
    }, logical(1)))
  if (!well_formed) {
    cli::cli_abort(c(
      "The ranger forest's trees are incomplete.",
      x = "{.code object$forest$child.nodeIDs}, {.code split.varIDs} and {.code split.values} must describe the same trees and nodes."
    ), call = NULL)
  }
}

# Recent ranger versions store a third daughter per node, the one taking
# missing values, when the training data had any; 0 where a split learned
# none: ranger then sends them left at a numeric split and with the first
# level at a split by levels (whose bits mark the levels going right). Per
# tree, 1 where a split sends them left, or NULL for a forest without.
ref_ranger_missing_left <- function(forest, variables) {
  children <- forest$child.nodeIDs
  if (!any(lengths(children) >= 3L)) return(NULL)
  lapply(seq_along(children), function(t) {
    nodes <- children[[t]]
    if (length(nodes) < 3L) return(double(length(nodes[[1]])))
    side <- nodes[[3]]
    if (any(side != 0 & side != nodes[[1]] & side != nodes[[2]])) {
      cli::cli_abort("A ranger daughter for missing values is neither daughter.", call = NULL)
    }
    by_levels <- variables$n_categories[forest$split.varIDs[[t]] + 1] > 1L
    first_right <- by_levels & forest$split.values[[t]] %% 2 == 1
    as.double(side == nodes[[1]] | side == 0 & !first_right)
  })
}

# Ranger's trees as the per-tree lists of quorvane_forest(): node numbers
# from 1 instead of 0, split variables from 1, and the partitions of factor
# splits turned around, since ranger's bits mark the levels that go right.
ref_ranger_trees <- function(forest, variables) {
  trees <- lapply(seq_along(forest$child.nodeIDs), function(t) {
    left <- as.double(forest$child.nodeIDs[[t]][[1]])
    right <- as.double(forest$child.nodeIDs[[t]][[2]])
    split <- left != 0 | right != 0
    var <- ifelse(split, forest$split.varIDs[[t]] + 1, NA)
    values <- forest$split.values[[t]]
    point <- ifelse(split, values, NA)
    value <- ifelse(split, NA, values)
    n_categories <- rep(1L, length(var))
    n_categories[split] <- variables$n_categories[var[split]]
    sets <- split & n_categories > 1L
    if (any(sets)) {
      point[sets] <- left_category_sets(point[sets], n_categories[sets])
    }
    list(left = left + (left != 0), right = right + (right != 0),
         split_var = var, split_point = point, value = value)
  })
  fields <- c("left", "right", "split_var", "split_point", "value")
  stats::setNames(lapply(fields, function(f) lapply(trees, `[[`, f)), fields)
}

# quorvane_forest() given every argument.
ref_quorvane_forest <- function(left, right, split_var, split_point, value, inbag,
                                variable_names, class_levels = NULL,
                                factor_levels = list(), categorical = character(),
                                engine = "custom", missing_left = NULL) {
  call <- environment()
  variables <- forest_variables(variable_names, factor_levels, categorical,
                                call)
  classes <- forest_classes(class_levels, call)
  trees <- list(left = left, right = right, split_var = split_var,
                split_point = split_point, value = value)
  trees$missing_left <- missing_left
  ref_build_forest(
    trees = trees,
    inbag = inbag, variables = variables, class_levels = classes,
    engine = engine, call = call
  )
}

# Checks the per-tree description of a forest and flattens it. `trees` holds
# the five per-tree lists; `labels` the names under which the caller knows
# them, for the messages.
ref_build_forest <- function(trees, inbag, variables, class_levels, engine, call,
                         labels = NULL) {
  fields <- c("left", "right", "split_var", "split_point", "value")
  if (is.null(labels)) labels <- stats::setNames(as.list(fields), fields)
  labels$inbag <- labels$inbag %||% "inbag"
  nodes <- ref_node_table(trees, labels, call)
  n_trees <- length(nodes$size)
  in_bag <- ref_inbag_matrix(inbag, n_trees, labels$inbag, call)

  terminal <- ref_node_kinds(nodes, labels, call)
  reached <- ref_reached_nodes(nodes, terminal, labels, call)
  splits <- reached & !terminal
  leaves <- reached & terminal
  var <- ref_split_variables(nodes$split_var, splits, nodes, variables$names,
                         labels$split_var, call)
  point <- ref_split_points(nodes$split_point, var, splits, nodes,
                        variables, labels$split_point, call)
  type <- if (is.null(class_levels)) "regression" else "classification"
  leaf <- ref_leaf_values(nodes$value, leaves, nodes, class_levels,
                      labels$value, call)

  capacity <- max(nodes$size)
  ref_check_native_limits(n_trees, capacity, nrow(in_bag),
                      max(variables$n_categories), labels$inbag, call)
  slot <- (nodes$tree - 1L) * capacity + nodes$node
  n_slots <- n_trees * capacity
  spread <- function(values, keep, empty) {
    out <- rep(empty, n_slots)
    out[slot[keep]] <- values[keep]
    out
  }
  forest <- list(
    type = type,
    variable_names = variables$names,
    n_trees = n_trees,
    node_capacity = capacity,
    tree_node_count = nodes$size,
    left_child = as.integer(spread(nodes$left, splits, 0L)),
    right_child = as.integer(spread(nodes$right, splits, 0L)),
    node_status = spread(rep(1L, length(slot)), splits, -1L),
    split_var = spread(var, splits, 0L),
    split_point = spread(point, splits, 0)
  )
  if (!is.null(trees$missing_left)) {
    sides <- as.integer(unlist(trees$missing_left, use.names = FALSE))
    if (any(sides[splits] %in% 1L)) forest$missing_left <- spread(sides, splits, 0L)
  }
  if (type == "classification") {
    forest$node_class <- spread(leaf, leaves, 0L)
    forest$class_levels <- class_levels
  } else {
    forest$node_value <- spread(leaf, leaves, 0)
  }
  forest$n_categories <- variables$n_categories
  forest$max_categories <- max(variables$n_categories)
  forest$variable_levels <- unname(variables$levels)
  forest$inbag <- in_bag
  forest$engine <- engine
  structure(forest, class = "quorvane_forest")
}

# All trees' nodes in one table: for every node its tree, its node number and
# the five per-tree entries, concatenated tree after tree.
ref_node_table <- function(trees, labels, call) {
  for (field in names(trees)) {
    per_tree <- trees[[field]]
    if (!is.list(per_tree) || is.data.frame(per_tree) ||
        !all(vapply(per_tree, is.atomic, logical(1)))) {
      cli::cli_abort(c(
        "{.arg {labels[[field]]}} must be a list with one vector per tree.",
        x = "It is {.obj_type_friendly {per_tree}}."
      ), call = call)
    }
  }
  n_trees <- lengths(trees)
  if (n_trees[[1]] == 0L) {
    cli::cli_abort("{.arg {labels$left}} must describe at least one tree.",
                   call = call)
  }
  if (any(n_trees != n_trees[[1]])) {
    cli::cli_abort(c(
      "{.arg {unlist(labels[names(trees)])}} must describe the same number of trees.",
      x = "They describe {n_trees} trees."
    ), call = call)
  }
  size <- lengths(trees$left)
  empty <- which(size == 0L)
  if (length(empty) > 0L) {
    cli::cli_abort(c(
      "Every tree needs at least one node (its root).",
      x = "{.arg {labels$left}} has no nodes for tree{?s} {empty}."
    ), call = call)
  }
  for (field in names(trees)[-1]) {
    differ <- which(lengths(trees[[field]]) != size)
    if (length(differ) > 0L) {
      t <- differ[[1]]
      cli::cli_abort(c(
        "{.arg {labels[[field]]}} must have one entry per node of each tree.",
        x = "Tree {t} has {size[[t]]} node{?s} in {.arg {labels$left}} but {length(trees[[field]][[t]])} entr{?y/ies} in {.arg {labels[[field]]}}{if (length(differ) > 1) paste0(' (and ', length(differ) - 1, ' more trees differ)')}."
      ), call = call)
    }
  }
  list(
    size = as.integer(size),
    tree = rep(seq_along(size), size),
    node = sequence(size),
    left = ref_concatenate(trees$left, labels$left, "numeric", call),
    right = ref_concatenate(trees$right, labels$right, "numeric", call),
    split_var = ref_concatenate(trees$split_var, labels$split_var, "variable", call),
    split_point = ref_concatenate(trees$split_point, labels$split_point, "numeric", call),
    value = ref_concatenate(trees$value, labels$value, "value", call)
  )
}

# Concatenates per-tree vectors of one kind: "numeric", "variable" (numbers
# or names) or "value" (numbers or class labels). Vectors holding nothing but
# NA fit every kind.
ref_concatenate <- function(per_tree, label, kind, call) {
  per_tree <- lapply(per_tree, function(v) if (is.factor(v)) as.character(v) else v)
  all_missing <- vapply(per_tree, function(v) is.logical(v) && all(is.na(v)), logical(1))
  numeric <- vapply(per_tree, is.numeric, logical(1))
  character <- vapply(per_tree, is.character, logical(1))
  allowed <- numeric | all_missing | (kind != "numeric" & character)
  if (!all(allowed)) {
    t <- which(!allowed)[[1]]
    wanted <- switch(kind, numeric = "numbers",
                     variable = "variable names or positions",
                     value = "numbers or class labels")
    cli::cli_abort(c(
      "{.arg {label}} must hold {wanted}.",
      x = "Tree {t} holds {.obj_type_friendly {per_tree[[t]]}}."
    ), call = call)
  }
  text <- character & !all_missing
  if (any(text)) {
    numbers <- numeric & !all_missing
    if (any(numbers)) {
      cli::cli_abort(c(
        "{.arg {label}} must hold either names or positions, not both.",
        x = "Tree {which(numbers)[1]} holds numbers, tree {which(text)[1]} text."
      ), call = call)
    }
    unlist(lapply(per_tree, as.character), use.names = FALSE)
  } else {
    as.double(unlist(per_tree, use.names = FALSE))
  }
}

# Which nodes are terminal (both daughters 0), after checking that every
# daughter is 0 or a node of its tree and that no split lacks a daughter.
ref_node_kinds <- function(nodes, labels, call) {
  size <- nodes$size[nodes$tree]
  for (side in c("left", "right")) {
    daughter <- nodes[[side]]
    bad <- is.na(daughter) | daughter != trunc(daughter) |
      daughter < 0 | daughter > size
    if (any(bad)) {
      first <- which(bad)[[1]]
      ref_abort_at_nodes(c(
        "{.arg {labels[[side]]}} must hold 0 or node numbers of the same tree.",
        x = "Tree {nodes$tree[first]} node {nodes$node[first]} holds {.val {daughter[first]}}, not a node of that tree (1 to {size[first]}){ref_more_faults(bad)}."
      ), call)
    }
  }
  no_left <- nodes$left == 0
  no_right <- nodes$right == 0
  half <- xor(no_left, no_right)
  if (any(half)) {
    places <- ref_node_places(nodes, half)
    ref_abort_at_nodes(c(
      "A node must have two daughters or none.",
      x = "Only one daughter at {places}."
    ), call)
  }
  no_left & no_right
}

# Walks all trees from their roots, one level at a time, and returns which
# nodes are reached. A node reached twice means the daughters do not form a
# tree: a cycle, or a node shared by two splits.
ref_reached_nodes <- function(nodes, terminal, labels, call) {
  first_slot <- cumsum(c(0L, nodes$size))[seq_along(nodes$size)]
  visits <- integer(length(nodes$node))
  frontier <- first_slot + 1L
  while (length(frontier) > 0L) {
    visits <- visits + tabulate(frontier, length(visits))
    twice <- visits > 1L
    if (any(twice)) {
      places <- ref_node_places(nodes, twice)
      ref_abort_at_nodes(c(
        "The daughters in {.arg {labels$left}} and {.arg {labels$right}} must form trees.",
        x = "Reached more than once from the root (a cycle or a shared daughter): {places}."
      ), call)
    }
    splits <- frontier[!terminal[frontier]]
    offset <- first_slot[nodes$tree[splits]]
    frontier <- as.integer(c(offset + nodes$left[splits],
                             offset + nodes$right[splits]))
  }
  visits == 1L
}

# Split variables as 1-based positions, checked at the splits the walk can
# reach.
ref_split_variables <- function(split_var, splits, nodes, variable_names, label,
                            call) {
  n_vars <- length(variable_names)
  if (is.character(split_var)) {
    var <- match(split_var, variable_names)
    bad <- splits & is.na(var)
    if (any(bad)) {
      unknown <- unique(split_var[bad])
      ref_abort_at_nodes(c(
        "{.arg {label}} must name predictors in {.arg variable_names} at every split.",
        x = "{.val {unknown}} {?is/are} not among them, at {ref_node_places(nodes, bad)}."
      ), call)
    }
  } else {
    var <- split_var
    bad <- splits & (is.na(var) | var != trunc(var) | var < 1 | var > n_vars)
    if (any(bad)) {
      first <- which(bad)[[1]]
      ref_abort_at_nodes(c(
        "{.arg {label}} must give a variable from 1 to {n_vars} at every split.",
        x = "Tree {nodes$tree[first]} node {nodes$node[first]} holds {.val {var[first]}}{ref_more_faults(bad)}."
      ), call)
    }
  }
  var[!splits] <- 0L
  as.integer(var)
}

# Thresholds of numeric splits and packed category sets of categorical ones.
ref_split_points <- function(split_point, var, splits, nodes, variables, label,
                         call) {
  missing_point <- splits & is.na(split_point)
  if (any(missing_point)) {
    ref_abort_at_nodes(c(
      "{.arg {label}} must not be missing at a split.",
      x = "Missing at {ref_node_places(nodes, missing_point)}."
    ), call)
  }
  n_categories <- rep(1L, length(var))
  n_categories[splits] <- variables$n_categories[var[splits]]
  categorical <- splits & n_categories > 1L
  if (any(categorical)) {
    ref_check_packed_sets(split_point, categorical, n_categories, var, nodes,
                      variables$names, label, call)
  }
  split_point[!splits] <- 0
  as.double(split_point)
}

ref_check_packed_sets <- function(split_point, categorical, n_categories, var,
                              nodes, variable_names, label, call) {
  packed <- split_point
  not_set <- categorical & (packed != trunc(packed) | packed < 0 |
                              packed > 2^32 - 1)
  if (any(not_set)) {
    first <- which(not_set)[[1]]
    ref_abort_at_nodes(c(
      "{.arg {label}} must hold a packed category set, a whole number from 0 to 2^32 - 1, at every split on a categorical variable.",
      x = "Tree {nodes$tree[first]} node {nodes$node[first]} holds {.val {packed[first]}}{ref_more_faults(not_set)}.",
      i = "Category k goes left when bit k - 1 is set: the set is the sum of 2^(k - 1) over the categories going left."
    ), call)
  }
  beyond <- categorical & packed >= 2^pmin(n_categories, 32L)
  if (any(beyond)) {
    first <- which(beyond)[[1]]
    ref_abort_at_nodes(c(
      "{.arg {label}} sends a category a variable does not have to the left.",
      x = "Tree {nodes$tree[first]} node {nodes$node[first]} holds {.val {packed[first]}}, which sets a bit above the {n_categories[first]} categories of {.val {variable_names[var[first]]}}{ref_more_faults(beyond)}."
    ), call)
  }
}

# Predictions of the terminal nodes the walk can reach: class positions into
# `class_levels` for classification, numbers for regression.
ref_leaf_values <- function(value, leaves, nodes, class_levels, label, call) {
  if (is.null(class_levels)) {
    if (is.character(value)) {
      cli::cli_abort(c(
        "{.arg {label}} must hold numbers in a regression forest.",
        x = "It holds text; give {.arg class_levels} for a classification forest."
      ), call = call)
    }
    bad <- leaves & !is.finite(value)
    if (any(bad)) {
      ref_abort_at_nodes(c(
        "{.arg {label}} must be a finite number at every terminal node.",
        x = "Missing or infinite at {ref_node_places(nodes, bad)}."
      ), call)
    }
    value[!leaves] <- 0
    return(as.double(value))
  }
  n_classes <- length(class_levels)
  if (is.character(value)) {
    code <- match(value, class_levels)
    bad <- leaves & is.na(code)
    if (any(bad)) {
      ref_abort_at_nodes(c(
        "{.arg {label}} must give a class from {.arg class_levels} at every terminal node.",
        x = "{.val {unique(value[bad])}} {?is/are} not among them, at {ref_node_places(nodes, bad)}."
      ), call)
    }
  } else {
    code <- value
    bad <- leaves & (is.na(code) | code != trunc(code) | code < 1 | code > n_classes)
    if (any(bad)) {
      first <- which(bad)[[1]]
      ref_abort_at_nodes(c(
        "{.arg {label}} must give a class from 1 to {n_classes} at every terminal node.",
        x = "Tree {nodes$tree[first]} node {nodes$node[first]} holds {.val {code[first]}}{ref_more_faults(bad)}."
      ), call)
    }
  }
  code[!leaves] <- 0L
  as.integer(code)
}

# The in-bag counts as an integer matrix, cases in rows and trees in columns.
ref_inbag_matrix <- function(inbag, n_trees, label, call) {
  if (is.list(inbag) && !is.data.frame(inbag)) {
    counts <- lengths(inbag)
    if (length(inbag) != n_trees || any(counts != counts[1]) ||
        !all(vapply(inbag, function(v) is.numeric(v) || is.logical(v), logical(1)))) {
      cli::cli_abort(c(
        "{.arg {label}} given as a list must hold one numeric vector of counts per tree, all of the same length.",
        x = if (length(unique(counts)) > 1L) {
          "Its elements have different lengths: {unique(counts)}."
        } else {
          "It holds {length(inbag)} element{?s} for {n_trees} tree{?s}."
        }
      ), call = call)
    }
    inbag <- matrix(unlist(inbag, use.names = FALSE), ncol = n_trees)
  }
  if (!is.matrix(inbag) || !(is.numeric(inbag) || is.logical(inbag))) {
    cli::cli_abort(c(
      "{.arg {label}} must be a numeric matrix with one row per case and one column per tree.",
      x = "It is {.obj_type_friendly {inbag}}."
    ), call = call)
  }
  if (ncol(inbag) != n_trees || nrow(inbag) == 0L) {
    cli::cli_abort(c(
      "{.arg {label}} must have one column per tree and at least one row.",
      x = "It has {ncol(inbag)} column{?s} and {nrow(inbag)} row{?s} for {n_trees} tree{?s}."
    ), call = call)
  }
  bad <- is.na(inbag) | inbag < 0 | inbag != trunc(inbag) |
    inbag > .Machine$integer.max
  if (any(bad)) {
    where <- which(bad, arr.ind = TRUE)[1, ]
    cli::cli_abort(c(
      "{.arg {label}} must hold whole numbers of draws, 0 or more.",
      x = "Case {where[1]} of tree {where[2]} holds {.val {inbag[where[1], where[2]]}}{ref_more_faults(bad)}."
    ), call = call)
  }
  storage.mode(inbag) <- "integer"
  dimnames(inbag) <- NULL
  inbag
}

# The compiled core indexes its arrays with 32-bit ints.
ref_check_native_limits <- function(n_trees, capacity, n_cases, max_categories,
                                label, call) {
  limit <- .Machine$integer.max
  if (2 * as.double(n_trees) * capacity > limit ||
      as.double(n_trees) * n_cases > limit ||
      as.double(capacity) * max_categories > limit) {
    cli::cli_abort(c(
      "The forest is too large for the compiled core.",
      x = "{n_trees} trees of up to {capacity} nodes, {n_cases} cases in {.arg {label}}.",
      i = "Twice the trees times the largest tree, and the trees times the cases, must stay below 2^31."
    ), call = call)
  }
}

ref_abort_at_nodes <- function(message, call) {
  cli::cli_abort(message, call = call, .envir = parent.frame())
}

# "tree 1 node 4, tree 2 node 7, and 3 more" for the flagged nodes.
ref_node_places <- function(nodes, flagged, shown = 3L) {
  which_flagged <- which(flagged)
  places <- paste("tree", nodes$tree[which_flagged], "node",
                  nodes$node[which_flagged])
  if (length(places) > shown) {
    places <- c(places[seq_len(shown)],
                paste(length(places) - shown, "more"))
  }
  paste(places, collapse = ", ")
}

ref_more_faults <- function(flagged) {
  extra <- sum(flagged) - 1L
  if (extra > 0L) paste0(" (and ", extra, " more)") else ""
}
