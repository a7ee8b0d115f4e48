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
#' daughter otherwise; a missing value goes right (see `missing_left`). A factor variable is held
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
#' @param missing_left `NULL` (the default: missing values go right at every
#'   split) or a list with one element per tree: for each split node whether
#'   a missing value goes left (`TRUE` or 1) or right (`FALSE` or 0); entries
#'   of terminal nodes are not read and may be `NA`. A missing value (`NA` or
#'   `NaN`) in the data then goes where its split says, at numeric and
#'   categorical splits alike.
#'
#' @return A `quorvane_forest`: a list holding the forest as flat node arrays
#'   (`left_child`, `right_child`, `node_status`, `split_var`, `split_point`,
#'   and `node_class`, `node_value`, `node_probability` (a matrix, one row
#'   per slot) or `node_risk` (each terminal node's cumulative hazard summed
#'   over `time_grid`), with `node_capacity` slots per tree), the predictors
#'   (`variable_names`, `variable_levels`, `n_categories`, `max_categories`),
#'   `class_levels` for classification and probability forests,
#'   `time_grid` for survival forests, `missing_left` (1 where a split sends
#'   missing values left, 0 elsewhere; only when some split does), the `inbag`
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
                            engine = "custom", time_grid = NULL, missing_left = NULL) {
  call <- environment()
  absent <- c(left = missing(left), right = missing(right),
              split_var = missing(split_var), split_point = missing(split_point),
              value = missing(value), inbag = missing(inbag),
              variable_names = missing(variable_names))
  absent <- names(absent)[absent]
  abort_if_found(absent, "argument", "{.arg {absent}} {?is/are} missing, with no default.",
                 call = call)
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
  flat <- flatten_plain_forest(left, right, var_positions, split_point, value_positions,
                               missing_left, inbag, variables$n_categories,
                               if (!is.null(classes)) as.double(seq_along(classes)))
  inputs <- list(left = left, right = right, split_var = split_var,
                 split_point = split_point, value = value)
  if (!is.null(missing_left)) inputs$missing_left <- missing_left
  about <- list(
    labels = c(stats::setNames(as.list(names(inputs)), names(inputs)), inbag = "inbag"),
    inputs = inputs, inbag = inbag, n_trees = length(left),
    variables = variables, classes = classes, ranger = FALSE,
    names = c(split_var = !identical(var_positions, split_var),
              value = !identical(value_positions, value))
  )
  if (!is.null(flat$fault)) abort_forest_fault(flat, call = call, about = about)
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
      abort_quorvane("argument", "Give either {.arg class_levels} or {.arg time_grid}, not both.",
                     call = call)
    }
    grid <- check_time_grid(time_grid, call)
    sizes <- node_counts(trees, call)
    return(survival_curves(value, sizes, grid, "value", call))
  }
  if (!as_matrices) return(NULL)
  if (is.null(class_levels)) {
    abort_quorvane("forest", c(
      "{.arg value} holds matrices, which need {.arg class_levels} (a probability forest) or {.arg time_grid} (a survival forest).",
      i = "For a regression forest give one number per node."
    ), call = call)
  }
  probability_rows(value, node_counts(trees, call), class_levels, "value", call)
}

# The forest object around the node arrays that flatten_plain_forest() and
# flatten_ranger_forest() give: `flat` is their result.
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
  # Directions that all say right are the walks' default, which costs nothing.
  if (any(flat$missing_left == 1L)) forest$missing_left <- flat$missing_left
  kind <- forest_kind(type)
  forest[[kind$leaf]] <- flat[[kind$leaf]]
  if (kind$classes) forest$class_levels <- class_levels
  forest$n_categories <- variables$n_categories
  forest$max_categories <- max(variables$n_categories)
  forest$variable_levels <- unname(variables$levels)
  forest$inbag <- flat$inbag
  forest$engine <- engine
  structure(forest, class = "quorvane_forest")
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
  oob <- mean(out_of_bag_counts(x))
  lines <- c(
    sprintf("<quorvane_forest> %s forest of %d tree%s (%s)", x$type, x$n_trees,
            if (x$n_trees == 1L) "" else "s", x$engine),
    sprintf("  predictors: %d%s", length(x$variable_names), kinds),
    sprintf("  nodes per tree: %s", nodes),
    sprintf("  cases: %d, out of bag per tree: %s on average", nrow(x$inbag),
            format(round(oob, 1)))
  )
  if (!is.null(x$time_grid)) {
    grid <- x$time_grid
    lines <- c(lines, sprintf("  time grid: %d time%s from %s to %s", length(grid),
                              if (length(grid) == 1L) "" else "s", format(min(grid)),
                              format(max(grid))))
  }
  if (forest_kind(x$type)$classes) {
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
