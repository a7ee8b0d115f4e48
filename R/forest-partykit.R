# partykit's conditional inference forests (cforest), read from their
# partynode trees. A tree predicts a case by the cases its leaf holds among
# the tree's in-bag cases, with their weights (`object$weights`: how often
# each case was drawn for the tree, 0 out of bag): their weighted mean
# response, or their weighted class shares. Which leaf an in-bag case is in
# is read from partykit itself (predict(type = "node")), so the leaf values
# do not depend on the reading of the splits that the training-data check
# then confirms.
#
# A factor split sends each level to a daughter; a level that no in-bag case
# at the node had has no daughter there, and partykit sends such a case at
# random, in the proportions of the node's cases (`prob`). Quorvane sends it
# to the daughter that most of them went to, so that every walk is the same.

#' @section partykit forests:
#' Conditional inference forests ([partykit::cforest()]) of a numeric
#' response (a regression forest, the mean squared error) or of a factor
#' (a probability forest, the mean of \eqn{(1 - \hat p)^2}) are read from
#' their trees: a leaf predicts by the tree's in-bag cases in it, weighted
#' by `object$weights` (a weight of 0 is out of bag), their mean or their
#' class shares. Numeric predictors and ordered factors are split on their
#' values or level codes, unordered factors by sets of levels. A level that
#' none of the in-bag cases at a split had goes, here, to the daughter most
#' of them went to; partykit sends it at random in their proportions. The
#' training-data check compares, for every case and tree, the terminal node
#' Quorvane reaches with the one `predict(object, type = "node")` gives on
#' the forest's data (`object$data`), leaving out the cases that meet such a
#' level on their way, and `y` with the recorded response. Forests grown
#' with case weights, on data with missing values, or on a survival or
#' multivariate response are refused; so are unordered factors of more than
#' 32 levels where a split sends a later level left.
#'
#' The importance is the mean rise over all trees, a tree that does not
#' split on a group adding its zero; `partykit::varimp()` averages a
#' variable's rises over the trees that split on it only, so where small
#' trees meet few of many predictors the two order the variables
#' differently.
#'
#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.cforest <- function(object, ...) {  # nolint: object_name_linter. An S3 method.
  check_cforest(object)
  data <- object$data
  response_at <- attr(object$terms, "response")
  response <- partykit_response(object$fitted[["(response)"]])
  predictors <- partykit_predictors(data, response_at)
  nodes <- stats::predict(object, newdata = data, type = "node")
  weights <- object$weights
  if (!is.list(weights) || length(weights) != length(object$nodes) ||
      length(nodes) != length(object$nodes)) {
    abort_quorvane("forest", c(
      "The cforest does not record one weight vector per tree.",
      x = "{.code object$weights} must hold, for each of its {length(object$nodes)} trees, the weights of the cases."
    ), call = NULL)
  }
  trees <- lapply(seq_along(object$nodes), function(t) {
    partykit_tree(object$nodes[[t]], predictors, nodes[[t]], weights[[t]], response, t)
  })
  per_tree <- function(name) lapply(trees, `[[`, name)
  converted <- adapter_forest(
    list(left = per_tree("left"), right = per_tree("right"),
         split_var = per_tree("split_var"), split_point = per_tree("split_point"),
         value = per_tree("value")),
    do.call(cbind, weights), "partykit", variable_names = predictors$names,
    class_levels = response$classes, factor_levels = predictors$levels,
    categorical = predictors$categorical
  )
  converted$training_record <- list(
    nodes = do.call(cbind, nodes), response = response$values,
    other_side = partykit_other_side(converted, per_tree("other_side"))
  )
  converted$missing_refused <- partykit_missing_rule()
  converted
}

partykit_missing_rule <- function() {
  "partykit sends them by surrogate splits, with the majority or at random in the proportions of each split ({.fn partykit::ctree_control}); Quorvane right at every split."
}

check_cforest <- function(object) {
  if (!requireNamespace("partykit", quietly = TRUE)) {
    abort_quorvane("unsupported", "Reading a cforest needs the partykit package, which is not installed.",
                   call = NULL)
  }
  if (!is.data.frame(object$data) || !is.list(object$nodes) || length(object$nodes) == 0L ||
      !is.data.frame(object$fitted)) {
    abort_quorvane("forest", c(
      "The cforest does not hold its trees and data.",
      x = "{.code object$nodes}, {.code object$data} and {.code object$fitted} must be its trees, its model frame and its fitted values."
    ), call = NULL)
  }
  case_weights <- object$fitted[["(weights)"]]
  if (!is.null(case_weights) && any(case_weights != 1)) {
    abort_quorvane("unsupported", c(
      "Forests grown by {.fn partykit::cforest} with case weights are not supported.",
      i = "Grow it without {.arg weights}."
    ), call = NULL)
  }
}

# The response as numbers, or as class codes into `classes`.
partykit_response <- function(y) {
  if (is.factor(y)) return(list(values = as.integer(y), classes = levels(y)))
  if (is.numeric(y) && is.null(dim(y)) && all(is.finite(y))) {
    return(list(values = as.double(y), classes = NULL))
  }
  abort_quorvane("unsupported", c(
    "Only cforests of a numeric or factor response are supported.",
    x = "The response is {.obj_type_friendly {y}}{if (inherits(y, 'Surv')) ' (survival)'}."
  ), call = NULL)
}

# The predictors, the columns of the model frame but the response's: numbers,
# ordered factors (split on their level codes) and unordered factors (split
# by sets of levels), complete.
partykit_predictors <- function(data, response_at) {
  names <- names(data)[-response_at]
  columns <- data[-response_at]
  kind <- vapply(columns, function(column) {
    if (is.ordered(column)) "ordered" else if (is.factor(column)) "factor" else if (is.numeric(column)) "numeric" else "other"
  }, character(1))
  other <- names[kind == "other"]
  abort_if_found(other, "unsupported", c(
    "The cforest has predictors that are neither numbers nor factors: {.val {other}}.",
    i = "Grow it on numeric and factor predictors."
  ), call = NULL)
  with_missing <- names[vapply(columns, anyNA, logical(1))]
  abort_if_found(with_missing, "unsupported", c(
    "The cforest was grown on data with missing values in {.val {with_missing}}, which Quorvane cannot send as partykit does.",
    x = partykit_missing_rule(),
    i = "Grow the forest on complete cases, or impute first."
  ), call = NULL)
  factors <- kind != "numeric"
  list(names = names, position = match(names(data), names),
       levels = lapply(columns[factors], levels),
       categorical = names[kind == "factor"], kind = stats::setNames(kind, names))
}

# One tree as the per-tree vectors of quorvane_forest(): nodes numbered by
# their partykit ids, and for every split on an unordered factor the set of
# levels going left when the levels without a daughter go the other way
# (`other_side`, for the training-data check).
partykit_tree <- function(root, predictors, leaf_of_case, weights, response, t) {
  nodes <- as.list(root)
  ids <- vapply(nodes, function(node) as.integer(node$id)[1], integer(1))
  n_nodes <- length(nodes)
  if (anyNA(ids) || !setequal(ids, seq_len(n_nodes))) {
    abort_tree_fault("cforest", t, "Its nodes must be numbered 1 to {n_nodes}.")
  }
  nodes[ids] <- nodes
  left <- right <- double(n_nodes)
  split_var <- split_point <- other_side <- rep(NA_real_, n_nodes)
  for (k in seq_len(n_nodes)) {
    split <- nodes[[k]]$split
    if (is.null(split)) next
    read <- partykit_split(split, nodes[[k]]$kids, predictors, t, k)
    left[k] <- read$kids[1]
    right[k] <- read$kids[2]
    split_var[k] <- read$var
    split_point[k] <- read$point
    other_side[k] <- read$other_side
  }
  list(left = left, right = right, split_var = split_var, split_point = split_point,
       value = partykit_leaf_values(leaf_of_case, weights, response, n_nodes, t),
       other_side = other_side)
}

# A binary split: the daughters (left first), the variable, and the split
# point or packed set of levels going left.
partykit_split <- function(split, kids, predictors, t, k) {
  var <- predictors$names[predictors$position[split$varid]]
  if (length(kids) != 2L || length(var) != 1L || is.na(var)) {
    abort_tree_fault("cforest", t, "Node {k} must split on a predictor into two daughters.")
  }
  kind <- predictors$kind[[var]]
  index <- split$index
  if (kind == "factor") {
    n_levels <- length(predictors$levels[[var]])
    if (length(index) != n_levels || !all(index %in% c(1, 2, NA))) {
      abort_tree_fault("cforest", t, "Node {k} must send each level of {.val {var}} to daughter 1 or 2.")
    }
    majority <- if (length(split$prob) == 2L && split$prob[2] > split$prob[1]) 2 else 1
    sides <- list(majority = replace(index, is.na(index), majority),
                  other = replace(index, is.na(index), 3 - majority))
    late <- lapply(sides, function(side) which(side == 1 & seq_along(side) > 32L))
    if (length(unlist(late)) > 0L) {
      abort_quorvane("limit", c(
        "Tree {t} of the cforest sends a level beyond the 32nd of {.val {var}} to the left daughter, which Quorvane cannot represent.",
        i = "Merge rare levels of {.val {var}}, or grow the forest on fewer levels."
      ), call = NULL)
    }
    packed <- vapply(sides, function(side) sum(2^(which(side == 1) - 1)), double(1))
    return(list(kids = kids, var = var, point = packed[["majority"]],
                other_side = packed[["other"]]))
  }
  breaks <- split$breaks
  if (length(breaks) != 1L || !is.numeric(breaks) || !isTRUE(split$right) ||
      !(is.null(index) || identical(as.integer(sort(index)), 1:2))) {
    abort_tree_fault("cforest", t, "Node {k} must split {.val {var}} at one break, lower values (at most the break) to one daughter.")
  }
  if (!is.null(index)) kids <- kids[order(index)]
  list(kids = kids, var = var, point = as.double(breaks), other_side = NA_real_)
}

# Leaf values from the tree's in-bag cases in each leaf, by their weights.
partykit_leaf_values <- function(leaf_of_case, weights, response, n_nodes, t) {
  if (!is.numeric(weights) || length(weights) != length(response$values) ||
      anyNA(weights) || any(weights < 0)) {
    abort_tree_fault("cforest", t, "Its weights must be one count of draws, 0 or more, per case.")
  }
  in_bag <- which(weights > 0)
  by_leaf <- split(in_bag, factor(leaf_of_case[in_bag], levels = seq_len(n_nodes)))
  classes <- response$classes
  n_outputs <- if (is.null(classes)) 1L else length(classes)
  value <- vapply(by_leaf, function(at) {
    if (length(at) == 0L) return(rep(NA_real_, n_outputs))
    w <- weights[at]
    if (is.null(classes)) return(sum(w * response$values[at]) / sum(w))
    vapply(seq_len(n_outputs), function(c) sum(w[response$values[at] == c]), double(1)) / sum(w)
  }, double(n_outputs), USE.NAMES = FALSE)
  if (is.null(classes)) value else matrix(value, nrow = n_nodes, ncol = n_outputs, byrow = TRUE)
}

# The split points, over the node slots, with the levels that have no
# daughter sent the other way; NULL when no split has such a level.
partykit_other_side <- function(forest, other_side) {
  slots <- unlist(lapply(seq_along(other_side), function(t) {
    (t - 1L) * forest$node_capacity + seq_along(other_side[[t]])
  }), use.names = FALSE)
  other <- unlist(other_side, use.names = FALSE)
  at <- !is.na(other)
  points <- forest$split_point
  if (!any(points[slots[at]] != other[at])) return(NULL)
  points[slots[at]] <- other[at]
  points
}
