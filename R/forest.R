#' Build a forest from the node arrays of any engine
#'
#' Describes a classification, regression, probability or survival forest,
#' tree by tree, the way
#' most engines expose their trees: for every node its two daughters, the
#' variable and the split point of a split, and the prediction of a terminal
#' node. Together with the in-bag record of the training cases this is all
#' [group_importance()] needs. Every input is checked, and the trees are
#' flattened into the node arrays the compiled core reads. For forests grown
#' by ranger use [as_quorvane_forest()] instead.
#'
#' Within a tree, nodes are numbered from 1, node 1 being the root; element
#' `n` of each per-tree vector describes node `n`. A node whose two daughters
#' are 0 is terminal; any other node is a split and must have both
#' daughters. Every node the root leads to must be reached exactly once: the
#' daughters form a tree, without cycles or shared nodes. Nodes the root does
#' not lead to are allowed (only their daughter numbers are checked), and so
#' are the entries that a node's kind does not use (`split_var` and
#' `split_point` at terminal nodes, `value` at splits), which may be `NA`.
#'
#' At a split on a numeric variable, a case goes to the left daughter when
#' its value is less than or equal to the split point and to the right
#' daughter otherwise; a missing value goes right. A factor variable is held
#' as its level codes (level `k` of `factor_levels` as the number `k`), and
#' unless it is `categorical` it is split numerically on those codes, as
#' engines that treat factors as ordered do. At a split on a categorical
#' variable the split point is the packed set of the categories that go left:
#' the sum of `2^(k - 1)` over their codes `k`. Only categories 1 to 32 can go
#' left; the others, missing values and levels the forest does not know
#' always go right.
#'
#' @param left,right Lists with one element per tree, each a vector of the
#'   node numbers of every node's left and right daughter (0 for none).
#' @param split_var A list with one element per tree: the variable each split
#'   node splits on, as a name from `variable_names` or as its position there.
#' @param split_point A list with one element per tree: each split node's
#'   threshold, or for a split on a `categorical` variable its packed set of
#'   categories going left.
#' @param value A list with one element per tree: each terminal node's
#'   prediction. For a regression forest a number; for a classification
#'   forest a class, given as one of `class_levels` or as its position there.
#'   For a probability forest a matrix with one row per node and one column
#'   per class of `class_levels`: each terminal node's class probabilities,
#'   from 0 to 1 and adding up to 1. For a survival forest a matrix with one
#'   row per node and one column per time of `time_grid`: each terminal
#'   node's cumulative hazard at those times, at least 0 and never falling.
#'   Rows of split nodes are not read and may be `NA`.
#' @param inbag How often each training case was drawn to grow each tree, 0
#'   for a case out of bag: a matrix with one row per case and one column per
#'   tree, or a list with one vector of counts per tree.
#' @param variable_names The names of the forest's predictors, in the order
#'   that variable positions in `split_var` refer to.
#' @param class_levels The class labels of a classification forest, in the
#'   order that class positions in `value` refer to; `NULL` (the default) for
#'   a regression forest.
#' @param factor_levels A named list with, for each factor predictor, its
#'   levels in code order. Data columns of these predictors are recoded by
#'   these levels; a predictor not named here is numeric.
#' @param categorical The names of the factor predictors that the forest
#'   splits by sets of categories; they need at least two levels in
#'   `factor_levels`.
#' @param engine A label for the engine that grew the forest, shown when the
#'   forest is printed.
#' @param time_grid For a survival forest, the increasing times at which
#'   `value` gives the cumulative hazards; `NULL` for other forests. A case's
#'   risk is the sum of its terminal node's cumulative hazard over the grid.
#'
#' @return A `quorvane_forest`: a list holding the forest as flat node arrays
#'   (`left_child`, `right_child`, `node_status`, `split_var`, `split_point`,
#'   and `node_class`, `node_value`, `node_probability` (a matrix, one row
#'   per slot) or `node_risk` (each terminal node's cumulative hazard summed
#'   over `time_grid`), with `node_capacity` slots per tree), the predictors
#'   (`variable_names`, `variable_levels`, `n_categories`, `max_categories`),
#'   `class_levels` for classification and probability forests,
#'   `time_grid` for survival forests, the `inbag`
#'   matrix and the forest's `type`, `n_trees`, `tree_node_count` and
#'   `engine`. Node numbers of nodes the root does not lead to are stored as
#'   terminal nodes.
#'
#' @seealso [as_quorvane_forest()] for ranger forests, [group_importance()].
#' @examples
#' # A survival stump: the cumulative hazard of each leaf at times 1, 2 and 5.
#' quorvane_forest(
#'   left = list(c(2, 0, 0)), right = list(c(3, 0, 0)),
#'   split_var = list(c(1, NA, NA)), split_point = list(c(60, NA, NA)),
#'   value = list(rbind(NA, c(0.05, 0.1, 0.3), c(0.2, 0.5, 1.1))),
#'   inbag = matrix(c(1, 0, 2, 0)), variable_names = "age",
#'   time_grid = c(1, 2, 5)
#' )
#'
#' # Two regression trees on a numeric predictor `dose` and a factor `site`.
#' # Tree 1 splits on dose at 2.5; tree 2 first sends the sites "north" and
#' # "west" (codes 1 and 3) left, then splits its left daughter on dose.
#' left  <- list(c(2, 0, 0), c(2, 4, 0, 0, 0))
#' right <- list(c(3, 0, 0), c(3, 5, 0, 0, 0))
#' split_var <- list(c("dose", NA, NA), c("site", "dose", NA, NA, NA))
#' split_point <- list(c(2.5, NA, NA), c(2^0 + 2^2, 1, NA, NA, NA))
#' value <- list(c(NA, 10, 20), c(NA, NA, 30, 5, 15))
#' inbag <- cbind(c(1, 0, 2, 1, 0, 1), c(0, 1, 1, 2, 1, 1))
#' forest <- quorvane_forest(left, right, split_var, split_point, value, inbag,
#'   variable_names = c("dose", "site"),
#'   factor_levels = list(site = c("north", "south", "west")),
#'   categorical = "site"
#' )
#' forest
#'
#' # A classification stump: one split, classes given by name.
#' quorvane_forest(
#'   left = list(c(2, 0, 0)), right = list(c(3, 0, 0)),
#'   split_var = list(c(1, NA, NA)), split_point = list(c(0.5, NA, NA)),
#'   value = list(c(NA, "healthy", "ill")), inbag = matrix(c(1, 1, 0, 1)),
#'   variable_names = "marker", class_levels = c("healthy", "ill")
#' )
#' @export
quorvane_forest <- function(left, right, split_var, split_point, value, inbag,
                            variable_names, class_levels = NULL,
                            factor_levels = list(), categorical = character(),
                            engine = "custom", time_grid = NULL) {
  call <- environment()
  absent <- c(left = missing(left), right = missing(right),
              split_var = missing(split_var), split_point = missing(split_point),
              value = missing(value), inbag = missing(inbag),
              variable_names = missing(variable_names))
  absent <- names(absent)[absent]
  if (length(absent) > 0L) {
    cli::cli_abort("{.arg {absent}} {?is/are} missing, with no default.",
                   call = call)
  }
  check_string(engine, "engine", call)
  variables <- forest_variables(variable_names, factor_levels, categorical,
                                call)
  classes <- forest_classes(class_levels, call)
  trees <- list(left = left, right = right, split_var = split_var,
                split_point = split_point, value = value)
  outputs <- node_output_form(trees, classes, time_grid, call)
  if (!is.null(outputs)) trees$value <- lapply(trees$left, function(v) rep(NA, length(v)))
  build_forest(
    trees = trees, inbag = inbag, variables = variables, class_levels = classes,
    engine = engine, call = call, outputs = outputs
  )
}

# NULL for one value per node; for probability and survival forests, whose
# nodes hold a row of a matrix, the matrices gathered by kind.
node_output_form <- function(trees, class_levels, time_grid, call) {
  value <- trees$value
  as_matrices <- is.list(value) && length(value) > 0L &&
    any(vapply(value, is.matrix, logical(1)))
  if (!is.null(time_grid)) {
    if (!is.null(class_levels)) {
      cli::cli_abort("Give either {.arg class_levels} or {.arg time_grid}, not both.",
                     call = call)
    }
    grid <- check_time_grid(time_grid, call)
    sizes <- node_counts(trees, call)
    return(survival_curves(value, sizes, grid, "value", call))
  }
  if (!as_matrices) return(NULL)
  if (is.null(class_levels)) {
    cli::cli_abort(c(
      "{.arg value} holds matrices, which need {.arg class_levels} (a probability forest) or {.arg time_grid} (a survival forest).",
      i = "For a regression forest give one number per node."
    ), call = call)
  }
  probability_rows(value, node_counts(trees, call), class_levels, "value", call)
}

# The number of nodes of each tree, as far as `left` tells.
node_counts <- function(trees, call) {
  if (!is.list(trees$left) || !is.list(trees$value) ||
      length(trees$value) != length(trees$left)) {
    cli::cli_abort(c(
      "{.arg left} and {.arg value} must be lists with one element per tree.",
      x = "They are {.obj_type_friendly {trees$left}} and {.obj_type_friendly {trees$value}}."
    ), call = call)
  }
  lengths(trees$left)
}

# Everything the forest knows about its predictors: names, the levels of
# factor predictors (NULL for numeric ones) and the number of categories of
# each (1 for a predictor split numerically).
forest_variables <- function(variable_names, factor_levels, categorical, call) {
  check_names_vector(variable_names, "variable_names", call)
  n_vars <- length(variable_names)
  levels <- vector("list", n_vars)
  names(levels) <- variable_names
  if (!is.list(factor_levels) || is.data.frame(factor_levels)) {
    cli::cli_abort(c(
      "{.arg factor_levels} must be a named list of level vectors.",
      x = "It is {.obj_type_friendly {factor_levels}}."
    ), call = call)
  }
  if (length(factor_levels) > 0L) {
    given <- names(factor_levels)
    if (is.null(given) || anyNA(given) || any(given == "")) {
      cli::cli_abort("Every element of {.arg factor_levels} must be named after a predictor.",
                     call = call)
    }
    unknown <- setdiff(given, variable_names)
    if (length(unknown) > 0L) {
      cli::cli_abort(c(
        "{.arg factor_levels} names predictors that are not in {.arg variable_names}.",
        x = "Unknown: {.val {unknown}}."
      ), call = call)
    }
    repeated <- unique(given[duplicated(given)])
    if (length(repeated) > 0L) {
      cli::cli_abort("{.arg factor_levels} gives the levels of {.val {repeated}} more than once.",
                     call = call)
    }
    for (name in given) {
      levels[[name]] <- level_vector(factor_levels[[name]], name, call)
    }
  }
  n_categories <- rep(1L, n_vars)
  categorical <- categorical_positions(categorical, variable_names, levels, call)
  n_categories[categorical] <- lengths(levels[categorical])
  list(names = variable_names, levels = levels, n_categories = n_categories)
}

level_vector <- function(levels, name, call) {
  if (is.factor(levels)) levels <- as.character(levels)
  if (!is.character(levels) || length(levels) == 0L || anyNA(levels) ||
      anyDuplicated(levels)) {
    cli::cli_abort(c(
      "{.code factor_levels${name}} must be a character vector of distinct, non-missing levels.",
      x = "It is {.obj_type_friendly {levels}}{if (anyDuplicated(levels)) ' with repeated levels'}."
    ), call = call)
  }
  levels
}

categorical_positions <- function(categorical, variable_names, levels, call) {
  if (length(categorical) == 0L) return(integer())
  if (!is.character(categorical) || anyNA(categorical)) {
    cli::cli_abort(c(
      "{.arg categorical} must be a character vector of predictor names.",
      x = "It is {.obj_type_friendly {categorical}}."
    ), call = call)
  }
  positions <- match(categorical, variable_names)
  if (anyNA(positions)) {
    cli::cli_abort(c(
      "{.arg categorical} names predictors that are not in {.arg variable_names}.",
      x = "Unknown: {.val {categorical[is.na(positions)]}}."
    ), call = call)
  }
  without <- categorical[vapply(levels[positions], length, integer(1)) < 2L]
  if (length(without) > 0L) {
    cli::cli_abort(c(
      "Every {.arg categorical} predictor needs at least two levels in {.arg factor_levels}.",
      x = "{.val {without}} {?has/have} fewer."
    ), call = call)
  }
  unique(positions)
}

forest_classes <- function(class_levels, call) {
  if (is.null(class_levels)) return(NULL)
  if (is.factor(class_levels)) class_levels <- as.character(class_levels)
  check_names_vector(class_levels, "class_levels", call)
  class_levels
}

check_names_vector <- function(names, arg, call) {
  if (!is.character(names) || length(names) == 0L || anyNA(names)) {
    cli::cli_abort(c(
      "{.arg {arg}} must be a non-empty character vector without missing values.",
      x = "It is {.obj_type_friendly {names}}."
    ), call = call)
  }
  repeated <- unique(names[duplicated(names)])
  if (length(repeated) > 0L) {
    cli::cli_abort(c(
      "{.arg {arg}} must not repeat a name.",
      x = "Repeated: {.val {repeated}}."
    ), call = call)
  }
}

check_string <- function(value, arg, call) {
  if (!is.character(value) || length(value) != 1L || is.na(value)) {
    cli::cli_abort(c(
      "{.arg {arg}} must be a single string.",
      x = "It is {.obj_type_friendly {value}}."
    ), call = call)
  }
}

# Checks the per-tree description of a forest and flattens it. `trees` holds
# the five per-tree lists; `labels` the names under which the caller knows
# them, for the messages.
build_forest <- function(trees, inbag, variables, class_levels, engine, call,
                         labels = NULL, outputs = NULL) {
  fields <- c("left", "right", "split_var", "split_point", "value")
  if (is.null(labels)) labels <- stats::setNames(as.list(fields), fields)
  labels$inbag <- labels$inbag %||% "inbag"
  nodes <- node_table(trees, labels, call)
  n_trees <- length(nodes$size)
  in_bag <- inbag_matrix(inbag, n_trees, labels$inbag, call)

  terminal <- node_kinds(nodes, labels, call)
  reached <- reached_nodes(nodes, terminal, labels, call)
  splits <- reached & !terminal
  leaves <- reached & terminal
  var <- split_variables(nodes$split_var, splits, nodes, variables$names,
                         labels$split_var, call)
  point <- split_points(nodes$split_point, var, splits, nodes,
                        variables, labels$split_point, call)
  type <- outputs$kind %||% (if (is.null(class_levels)) "regression" else "classification")
  if (type == "probability") {
    check_probability_leaves(outputs$rows, leaves, nodes, labels$value, call)
  } else if (type == "survival") {
    check_survival_leaves(outputs, leaves, nodes, labels$value, call)
  } else {
    leaf <- leaf_values(nodes$value, leaves, nodes, class_levels,
                        labels$value, call)
  }

  capacity <- max(nodes$size)
  check_native_limits(n_trees, capacity, nrow(in_bag),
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
  if (type == "classification") {
    forest$node_class <- spread(leaf, leaves, 0L)
    forest$class_levels <- class_levels
  } else if (type == "probability") {
    forest$node_probability <- probability_slots(outputs$rows, leaves, slot, n_slots)
    forest$class_levels <- class_levels
  } else if (type == "survival") {
    forest$node_risk <- spread(survival_risks(outputs), leaves, 0)
    forest$time_grid <- outputs$time_grid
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

`%||%` <- function(a, b) if (is.null(a)) b else a

# All trees' nodes in one table: for every node its tree, its node number and
# the five per-tree entries, concatenated tree after tree.
node_table <- function(trees, labels, call) {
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
    left = concatenate(trees$left, labels$left, "numeric", call),
    right = concatenate(trees$right, labels$right, "numeric", call),
    split_var = concatenate(trees$split_var, labels$split_var, "variable", call),
    split_point = concatenate(trees$split_point, labels$split_point, "numeric", call),
    value = concatenate(trees$value, labels$value, "value", call)
  )
}

# Concatenates per-tree vectors of one kind: "numeric", "variable" (numbers
# or names) or "value" (numbers or class labels). Vectors holding nothing but
# NA fit every kind.
concatenate <- function(per_tree, label, kind, call) {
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
node_kinds <- function(nodes, labels, call) {
  size <- nodes$size[nodes$tree]
  for (side in c("left", "right")) {
    daughter <- nodes[[side]]
    bad <- is.na(daughter) | daughter != trunc(daughter) |
      daughter < 0 | daughter > size
    if (any(bad)) {
      first <- which(bad)[[1]]
      abort_at_nodes(c(
        "{.arg {labels[[side]]}} must hold 0 or node numbers of the same tree.",
        x = "Tree {nodes$tree[first]} node {nodes$node[first]} holds {.val {daughter[first]}}, not a node of that tree (1 to {size[first]}){more_faults(bad)}."
      ), call)
    }
  }
  no_left <- nodes$left == 0
  no_right <- nodes$right == 0
  half <- xor(no_left, no_right)
  if (any(half)) {
    places <- node_places(nodes, half)
    abort_at_nodes(c(
      "A node must have two daughters or none.",
      x = "Only one daughter at {places}."
    ), call)
  }
  no_left & no_right
}

# Walks all trees from their roots, one level at a time, and returns which
# nodes are reached. A node reached twice means the daughters do not form a
# tree: a cycle, or a node shared by two splits.
reached_nodes <- function(nodes, terminal, labels, call) {
  first_slot <- cumsum(c(0L, nodes$size))[seq_along(nodes$size)]
  visits <- integer(length(nodes$node))
  frontier <- first_slot + 1L
  while (length(frontier) > 0L) {
    visits <- visits + tabulate(frontier, length(visits))
    twice <- visits > 1L
    if (any(twice)) {
      places <- node_places(nodes, twice)
      abort_at_nodes(c(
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
split_variables <- function(split_var, splits, nodes, variable_names, label,
                            call) {
  n_vars <- length(variable_names)
  if (is.character(split_var)) {
    var <- match(split_var, variable_names)
    bad <- splits & is.na(var)
    if (any(bad)) {
      unknown <- unique(split_var[bad])
      abort_at_nodes(c(
        "{.arg {label}} must name predictors in {.arg variable_names} at every split.",
        x = "{.val {unknown}} {?is/are} not among them, at {node_places(nodes, bad)}."
      ), call)
    }
  } else {
    var <- split_var
    bad <- splits & (is.na(var) | var != trunc(var) | var < 1 | var > n_vars)
    if (any(bad)) {
      first <- which(bad)[[1]]
      abort_at_nodes(c(
        "{.arg {label}} must give a variable from 1 to {n_vars} at every split.",
        x = "Tree {nodes$tree[first]} node {nodes$node[first]} holds {.val {var[first]}}{more_faults(bad)}."
      ), call)
    }
  }
  var[!splits] <- 0L
  as.integer(var)
}

# Thresholds of numeric splits and packed category sets of categorical ones.
split_points <- function(split_point, var, splits, nodes, variables, label,
                         call) {
  missing_point <- splits & is.na(split_point)
  if (any(missing_point)) {
    abort_at_nodes(c(
      "{.arg {label}} must not be missing at a split.",
      x = "Missing at {node_places(nodes, missing_point)}."
    ), call)
  }
  n_categories <- rep(1L, length(var))
  n_categories[splits] <- variables$n_categories[var[splits]]
  categorical <- splits & n_categories > 1L
  if (any(categorical)) {
    check_packed_sets(split_point, categorical, n_categories, var, nodes,
                      variables$names, label, call)
  }
  split_point[!splits] <- 0
  as.double(split_point)
}

check_packed_sets <- function(split_point, categorical, n_categories, var,
                              nodes, variable_names, label, call) {
  packed <- split_point
  not_set <- categorical & (packed != trunc(packed) | packed < 0 |
                              packed > 2^32 - 1)
  if (any(not_set)) {
    first <- which(not_set)[[1]]
    abort_at_nodes(c(
      "{.arg {label}} must hold a packed category set, a whole number from 0 to 2^32 - 1, at every split on a categorical variable.",
      x = "Tree {nodes$tree[first]} node {nodes$node[first]} holds {.val {packed[first]}}{more_faults(not_set)}.",
      i = "Category k goes left when bit k - 1 is set: the set is the sum of 2^(k - 1) over the categories going left."
    ), call)
  }
  beyond <- categorical & packed >= 2^pmin(n_categories, 32L)
  if (any(beyond)) {
    first <- which(beyond)[[1]]
    abort_at_nodes(c(
      "{.arg {label}} sends a category a variable does not have to the left.",
      x = "Tree {nodes$tree[first]} node {nodes$node[first]} holds {.val {packed[first]}}, which sets a bit above the {n_categories[first]} categories of {.val {variable_names[var[first]]}}{more_faults(beyond)}."
    ), call)
  }
}

# Predictions of the terminal nodes the walk can reach: class positions into
# `class_levels` for classification, numbers for regression.
leaf_values <- function(value, leaves, nodes, class_levels, label, call) {
  if (is.null(class_levels)) {
    if (is.character(value)) {
      cli::cli_abort(c(
        "{.arg {label}} must hold numbers in a regression forest.",
        x = "It holds text; give {.arg class_levels} for a classification forest."
      ), call = call)
    }
    bad <- leaves & !is.finite(value)
    if (any(bad)) {
      abort_at_nodes(c(
        "{.arg {label}} must be a finite number at every terminal node.",
        x = "Missing or infinite at {node_places(nodes, bad)}."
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
      abort_at_nodes(c(
        "{.arg {label}} must give a class from {.arg class_levels} at every terminal node.",
        x = "{.val {unique(value[bad])}} {?is/are} not among them, at {node_places(nodes, bad)}."
      ), call)
    }
  } else {
    code <- value
    bad <- leaves & (is.na(code) | code != trunc(code) | code < 1 | code > n_classes)
    if (any(bad)) {
      first <- which(bad)[[1]]
      abort_at_nodes(c(
        "{.arg {label}} must give a class from 1 to {n_classes} at every terminal node.",
        x = "Tree {nodes$tree[first]} node {nodes$node[first]} holds {.val {code[first]}}{more_faults(bad)}."
      ), call)
    }
  }
  code[!leaves] <- 0L
  as.integer(code)
}

# The in-bag counts as an integer matrix, cases in rows and trees in columns.
inbag_matrix <- function(inbag, n_trees, label, call) {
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
      x = "Case {where[1]} of tree {where[2]} holds {.val {inbag[where[1], where[2]]}}{more_faults(bad)}."
    ), call = call)
  }
  storage.mode(inbag) <- "integer"
  dimnames(inbag) <- NULL
  inbag
}

# The compiled core indexes its arrays with 32-bit ints.
check_native_limits <- function(n_trees, capacity, n_cases, max_categories,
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

abort_at_nodes <- function(message, call) {
  cli::cli_abort(message, call = call, .envir = parent.frame())
}

# "tree 1 node 4, tree 2 node 7, and 3 more" for the flagged nodes.
node_places <- function(nodes, flagged, shown = 3L) {
  which_flagged <- which(flagged)
  places <- paste("tree", nodes$tree[which_flagged], "node",
                  nodes$node[which_flagged])
  if (length(places) > shown) {
    places <- c(places[seq_len(shown)],
                paste(length(places) - shown, "more"))
  }
  paste(places, collapse = ", ")
}

more_faults <- function(flagged) {
  extra <- sum(flagged) - 1L
  if (extra > 0L) paste0(" (and ", extra, " more)") else ""
}

#' @export
format.quorvane_forest <- function(x, ...) {
  kinds <- variable_kinds(x)
  node_range <- range(x$tree_node_count)
  nodes <- if (node_range[1] == node_range[2]) {
    format(node_range[1])
  } else {
    paste(node_range, collapse = " to ")
  }
  oob <- mean(colSums(x$inbag == 0L))
  lines <- c(
    sprintf("<quorvane_forest> %s forest of %d tree%s (%s)", x$type, x$n_trees,
            if (x$n_trees == 1L) "" else "s", x$engine),
    sprintf("  predictors: %d%s", length(x$variable_names), kinds),
    sprintf("  nodes per tree: %s", nodes),
    sprintf("  cases: %d, out of bag per tree: %s on average", nrow(x$inbag),
            format(round(oob, 1)))
  )
  if (x$type == "survival") {
    grid <- x$time_grid
    lines <- c(lines, sprintf("  time grid: %d time%s from %s to %s", length(grid),
                              if (length(grid) == 1L) "" else "s", format(min(grid)),
                              format(max(grid))))
  }
  if (x$type %in% c("classification", "probability")) {
    classes <- x$class_levels
    shown <- if (length(classes) > 6L) {
      paste0(paste(classes[1:5], collapse = ", "), ", ...")
    } else {
      paste(classes, collapse = ", ")
    }
    lines <- c(lines, sprintf("  classes: %d (%s)", length(classes), shown))
  }
  lines
}

variable_kinds <- function(forest) {
  factors <- !vapply(forest$variable_levels, is.null, logical(1))
  categorical <- forest$n_categories > 1L
  if (!any(factors)) return("")
  sprintf(" (%d factor%s, %d split by category sets)", sum(factors),
          if (sum(factors) == 1L) "" else "s", sum(categorical))
}

#' @export
print.quorvane_forest <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}
