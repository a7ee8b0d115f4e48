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
  outputs <- node_output_form(list(left = left, value = value), classes, time_grid, call)
  # Matrices of node outputs are checked apart; the node arrays are built
  # as those of a regression forest.
  output_classes <- classes
  if (!is.null(outputs)) {
    value <- lapply(left, function(v) double(length(v)))
    classes <- NULL
  }
  var_positions <- text_positions(split_var, variables$names, "split_var", call)
  value_positions <- text_positions(value, classes, "value", call)
  flat <- .Call(quorvane_plain_forest, left, right, var_positions, split_point,
                value_positions, inbag, variables$n_categories,
                if (!is.null(classes)) as.double(seq_along(classes)),
                conversion_threads())
  if (!is.null(flat$fault)) {
    inputs <- list(left = left, right = right, split_var = split_var,
                   split_point = split_point, value = value)
    abort_forest_fault(flat, call = call, about = list(
      labels = c(stats::setNames(as.list(names(inputs)), names(inputs)),
                 inbag = "inbag"),
      inputs = inputs, inbag = inbag, n_trees = length(left),
      variables = variables, classes = classes, ranger = FALSE,
      names = c(split_var = !identical(var_positions, split_var),
                value = !identical(value_positions, value))
    ))
  }
  forest <- new_quorvane_forest(flat, variables, classes, engine)
  if (is.null(outputs)) forest else with_node_outputs(forest, outputs, output_classes, "value", call)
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

# The forest object around the node arrays that quorvane_plain_forest() and
# quorvane_ranger_forest() flatten: `flat` is their result.
new_quorvane_forest <- function(flat, variables, class_levels, engine) {
  type <- if (is.null(class_levels)) "regression" else "classification"
  forest <- list(
    type = type,
    variable_names = variables$names,
    n_trees = length(flat$tree_node_count),
    node_capacity = flat$node_capacity,
    tree_node_count = flat$tree_node_count,
    left_child = flat$left_child,
    right_child = flat$right_child,
    node_status = flat$node_status,
    split_var = flat$split_var,
    split_point = flat$split_point
  )
  if (type == "classification") {
    forest$node_class <- flat$node_class
    forest$class_levels <- class_levels
  } else {
    forest$node_value <- flat$node_value
  }
  forest$n_categories <- variables$n_categories
  forest$max_categories <- max(variables$n_categories)
  forest$variable_levels <- unname(variables$levels)
  forest$inbag <- flat$inbag
  forest$engine <- engine
  structure(forest, class = "quorvane_forest")
}

# Per-tree vectors of names (text or factors) as positions in `table`, NA for
# a name not in it; vectors of numbers are left as they are. With `table`
# NULL (a regression forest's values) text is refused.
text_positions <- function(per_tree, table, label, call) {
  if (!is.list(per_tree) || is.data.frame(per_tree)) return(per_tree)
  text <- vapply(per_tree, function(v) is.character(v) || is.factor(v), logical(1))
  if (!any(text)) return(per_tree)
  numbers <- vapply(per_tree, is.numeric, logical(1))
  if (any(numbers)) {
    cli::cli_abort(c(
      "{.arg {label}} must hold either names or positions, not both.",
      x = "Tree {which(numbers)[1]} holds numbers, tree {which(text)[1]} text."
    ), call = call)
  }
  if (is.null(table)) {
    cli::cli_abort(c(
      "{.arg {label}} must hold numbers in a regression forest.",
      x = "It holds text; give {.arg class_levels} for a classification forest."
    ), call = call)
  }
  per_tree[text] <- lapply(per_tree[text], function(v) match(as.character(v), table))
  per_tree
}

# Turns the fault that the native check reports into its error. `about`
# holds what the messages name: the fields' `labels`, the per-tree `inputs`
# and `inbag` as given, `n_trees`, `variables`, the class `classes` (labels
# for a plain forest, the values of ranger's terminal nodes for ranger),
# which fields were given as `names`, and whether the forest is `ranger`'s.
abort_forest_fault <- function(fault, about, call) {
  labels <- about$labels
  label <- labels[[fault$field %||% "left"]]
  count <- as.integer(fault$count)
  t <- fault$tree[1]
  n <- fault$node[1]
  value <- fault$value
  more <- more_faults(count)
  places <- node_places(fault)
  message <- switch(fault$fault,
    ranger_incomplete = c(
      "The ranger forest's trees are incomplete.",
      x = "{.code object$forest$child.nodeIDs}, {.code split.varIDs} and {.code split.values} must describe the same trees and nodes."
    ),
    not_list = c(
      "{.arg {label}} must be a list with one vector per tree.",
      x = "It is {.obj_type_friendly {about$inputs[[fault$field]]}}."
    ),
    no_trees = "{.arg {labels$left}} must describe at least one tree.",
    tree_counts = c(
      "{.arg {unlist(labels[names(about$inputs)])}} must describe the same number of trees.",
      x = "They describe {lengths(about$inputs)} trees."
    ),
    empty_tree = c(
      "Every tree needs at least one node (its root).",
      x = "{.arg {labels$left}} has no nodes for tree{?s} {fault$tree}."
    ),
    node_counts = c(
      "{.arg {label}} must have one entry per node of each tree.",
      x = "Tree {t} has {length(about$inputs$left[[t]])} node{?s} in {.arg {labels$left}} but {length(about$inputs[[fault$field]][[t]])} entr{?y/ies} in {.arg {label}}{if (count > 1) paste0(' (and ', count - 1, ' more trees differ)')}."
    ),
    type = c(
      "{.arg {label}} must hold {wanted_values(fault$field, about$ranger)}.",
      x = "Tree {t} holds {.obj_type_friendly {tree_vector(fault, about)}}."
    ),
    missing_sides = c(
      "The ranger forest was grown on data with missing values and sends them left at {as.integer(fault$details[1])} split{?s}.",
      x = "Quorvane sends missing values right at every split, so it would not predict as the forest does.",
      i = "Grow the forest on complete cases (for instance {.code na.omit(data)}) or impute the missing values first."
    ),
    inbag_list = c(
      "{.arg {labels$inbag}} given as a list must hold one numeric vector of counts per tree, all of the same length.",
      x = if (length(unique(lengths(about$inbag))) > 1L) {
        "Its elements have different lengths: {unique(lengths(about$inbag))}."
      } else {
        "It holds {length(about$inbag)} element{?s} for {about$n_trees} tree{?s}."
      }
    ),
    inbag_type = c(
      "{.arg {labels$inbag}} must be a numeric matrix with one row per case and one column per tree.",
      x = "It is {.obj_type_friendly {about$inbag}}."
    ),
    inbag_dims = c(
      "{.arg {labels$inbag}} must have one column per tree and at least one row.",
      x = "It has {as.integer(fault$details[1])} column{?s} and {as.integer(fault$details[2])} row{?s} for {about$n_trees} tree{?s}."
    ),
    inbag_values = c(
      "{.arg {labels$inbag}} must hold whole numbers of draws, 0 or more.",
      x = "Case {n} of tree {t} holds {.val {value}}{more}."
    ),
    daughter = c(
      "{.arg {label}} must hold 0 or node numbers of the same tree.",
      x = "Tree {t} node {n} holds {.val {value}}, not a node of that tree (1 to {as.integer(fault$details[1])}){more}."
    ),
    one_daughter = c(
      "A node must have two daughters or none.",
      x = "Only one daughter at {places}."
    ),
    cycle = c(
      "The daughters in {.arg {labels$left}} and {.arg {labels$right}} must form trees.",
      x = "Reached more than once from the root (a cycle or a shared daughter): {places}."
    ),
    split_var = if (isTRUE(about$names[["split_var"]])) c(
      "{.arg {label}} must name predictors in {.arg variable_names} at every split.",
      x = "{.val {given_at(about$inputs$split_var, fault)}} {?is/are} not among them, at {places}."
    ) else c(
      "{.arg {label}} must give a variable from 1 to {length(about$variables$names)} at every split.",
      x = "Tree {t} node {n} holds {.val {value}}{more}."
    ),
    split_point_missing = c(
      "{.arg {label}} must not be missing at a split.",
      x = "Missing at {places}."
    ),
    category_set = c(
      "{.arg {label}} must hold a packed category set, a whole number from 0 to 2^32 - 1, at every split on a categorical variable.",
      x = "Tree {t} node {n} holds {.val {value}}{more}.",
      i = "Category k goes left when bit k - 1 is set: the set is the sum of 2^(k - 1) over the categories going left."
    ),
    category_beyond = c(
      "{.arg {label}} sends a category a variable does not have to the left.",
      x = "Tree {t} node {n} holds {.val {value}}, which sets a bit above the {as.integer(fault$details[2])} categories of {.val {about$variables$names[fault$details[1]]}}{more}."
    ),
    right_set = c(
      "{.arg {label}} must hold the set of levels going right at every split by sets of levels: a whole number from 0 to 2^k - 1 for a factor of k levels.",
      x = "Tree {t} node {n} holds {.val {value}} at a split on {.val {about$variables$names[fault$details[1]]}}, which has {as.integer(fault$details[2])} levels{more}."
    ),
    leaf_value = c(
      "{.arg {label}} must be a finite number at every terminal node.",
      x = "Missing or infinite at {places}."
    ),
    leaf_class = if (about$ranger) c(
      "{.arg {label}} must give one of the forest's classes at every terminal node.",
      x = "Tree {t} node {n} holds {.val {value}}, which is none of {.val {about$classes}}{more}."
    ) else if (isTRUE(about$names[["value"]])) c(
      "{.arg {label}} must give a class from {.arg class_levels} at every terminal node.",
      x = "{.val {given_at(about$inputs$value, fault)}} {?is/are} not among them, at {places}."
    ) else c(
      "{.arg {label}} must give a class from 1 to {length(about$classes)} at every terminal node.",
      x = "Tree {t} node {n} holds {.val {value}}{more}."
    ),
    too_large = c(
      "The forest is too large for the compiled core.",
      x = "{as.integer(fault$details[1])} trees of up to {as.integer(fault$details[2])} nodes, {as.integer(value)} cases in {.arg {labels$inbag}}.",
      i = "Twice the trees times the largest tree, and the trees times the cases, must stay below 2^31."
    )
  )
  cli::cli_abort(message, call = call)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Threads for flattening a forest: the option Quorvane.threads when set,
# else every core (0); at most 2 under R CMD check, as CRAN asks.
conversion_threads <- function() {
  threads <- getOption("Quorvane.threads", 0L)
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) || threads < 0) {
    threads <- 0L
  }
  threads <- as.integer(min(threads, .Machine$integer.max))
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(limit) && !identical(toupper(limit), "FALSE")) {
    threads <- if (threads == 0L) 2L else min(threads, 2L)
  }
  threads
}

wanted_values <- function(field, ranger) {
  if (ranger) return("numbers")
  switch(field, split_var = "variable names or positions",
         value = "numbers or class labels", "numbers")
}

# The per-tree vector a fault of kind "type" is about, factors described as
# the text they stand for.
tree_vector <- function(fault, about) {
  t <- fault$tree[1]
  v <- if (about$ranger && fault$field %in% c("left", "right")) {
    about$inputs$children[[t]][[fault$details[1]]]
  } else {
    about$inputs[[fault$field]][[t]]
  }
  if (is.factor(v)) as.character(v) else v
}

# What the per-tree vectors hold at every place of the fault.
given_at <- function(per_tree, fault) {
  unique(as.character(unlist(Map(function(t, n) per_tree[[t]][n], fault$tree, fault$node),
                             use.names = FALSE)))
}

# "tree 1 node 4, tree 2 node 7, tree 3 node 1, 3 more" for the faults' places.
node_places <- function(fault, shown = 3L) {
  places <- paste("tree", fault$tree, "node", fault$node)
  count <- as.integer(fault$count)
  if (count > shown) {
    places <- c(places[seq_len(shown)], paste(count - shown, "more"))
  }
  paste(places, collapse = ", ")
}

more_faults <- function(count) {
  extra <- count - 1L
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
