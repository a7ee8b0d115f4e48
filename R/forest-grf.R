# grf forests, read tree by tree through grf::get_tree(). A tree predicts a
# case by the samples its leaf keeps: their mean response in a regression
# forest, their class shares in a probability forest. grf's out-of-bag
# prediction of a case is the average of that over the trees that did not
# draw it, which is what the engine computes from the in-bag record.
#
# Which samples a tree drew: `drawn_samples`, all of them. An honest tree
# splits on one half of them and fills its leaves with the other, so the
# samples in a leaf are only some of those drawn, and a sample of the
# splitting half is in the bag although no leaf holds it. With clusters,
# grf draws whole clusters and then samples in them; the samples drawn are
# again `drawn_samples`. Either way grf's out-of-bag cases of a tree are the
# samples it did not draw, and so are Quorvane's.

#' @section grf forests:
#' Regression forests ([grf::regression_forest()]) and probability forests
#' ([grf::probability_forest()]) are read tree by tree through
#' [grf::get_tree()]. A tree predicts a case by the samples its leaf keeps:
#' their mean response, or their class shares; grf's out-of-bag prediction
#' is the average of that over the trees that did not draw the case, and
#' the training-data check compares with it (`object$predictions`, or
#' `predict(object)` when the forest was grown without them). A tree's
#' out-of-bag cases are the samples it did not draw (`drawn_samples`): with
#' honesty both halves, the one the tree split on and the one that fills
#' its leaves, are in its bag, and with clusters the samples grf drew from
#' the clusters it drew. The errors are those of ranger's forests of the
#' same kind: the mean squared error, the mean of \eqn{(1 - \hat p)^2}.
#'
#' Missing values go where grf sends them: at every split to the side it
#' learned (`send_missing_left`), and at a split that separates missing
#' values from the others (a missing `split_value`) every other value goes
#' right.
#'
#' Refused: forests grown with `sample.weights` (grf then pools the
#' weighted samples of all trees instead of averaging the trees), and with
#' `honesty.prune.leaves = FALSE` when a leaf is left without samples. Survival,
#' quantile and local
#' linear forests predict from the samples of all trees pooled, so a tree
#' has no prediction of its own; causal, instrumental and other forests
#' estimate a target no case has observed; all are refused with the reason.
#'
#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.grf <- function(object, ...) {  # nolint: object_name_linter. An S3 method.
  kind <- grf_kind(object)
  check_grf_forest(object)
  response <- grf_response(object, kind)
  n_trees <- grf_tree_count(object)
  trees <- lapply(seq_len(n_trees), function(t) {
    grf_tree(grf::get_tree(object, t), response, t)
  })
  per_tree <- function(name) lapply(trees, `[[`, name)
  inbag <- grf_inbag(per_tree("drawn"), length(response$values))
  converted <- adapter_forest(
    list(left = per_tree("left"), right = per_tree("right"),
         split_var = per_tree("split_var"), split_point = per_tree("split_point"),
         value = per_tree("value")),
    inbag, "grf", variable_names = grf_variable_names(object),
    class_levels = response$classes, missing_left = per_tree("missing_left")
  )
  converted$training_record <- grf_training_record(object, response)
  converted
}

# The kind of forest, from its class: grf forests of other kinds are refused
# with the reason.
grf_kind <- function(object) {
  kind <- class(object)[1]
  if (kind %in% c("regression_forest", "probability_forest")) return(kind)
  unobserved <- c(
    causal_forest = "a treatment effect", instrumental_forest = "a local treatment effect",
    multi_arm_causal_forest = "treatment effects", causal_survival_forest = "a treatment effect",
    lm_forest = "the coefficients of a local linear model"
  )
  reason <- if (kind %in% names(unobserved)) {
    paste0("It estimates ", unobserved[[kind]], ", which no case has observed, so there is no error to measure the rise of.")
  } else {
    switch(kind,
      survival_forest = "It predicts from the samples of all trees pooled (forest weights), so a tree has no prediction of its own whose error could rise.",
      quantile_forest = "It predicts quantiles from the samples of all trees pooled, so a tree has no prediction of its own whose error could rise.",
      ll_regression_forest = "It corrects its predictions by a local linear regression on the samples of all trees pooled, so a tree has no prediction of its own.",
      boosted_regression_forest = "It is a sequence of forests, each fitted to the errors of the ones before.",
      multi_regression_forest = "It predicts several responses at once.",
      "Quorvane does not know this kind of grf forest."
    )
  }
  abort_quorvane("unsupported", c(
    "grf forests of class {.cls {kind}} are not supported.",
    x = reason,
    i = "Supported grf forests: {.fn grf::regression_forest} and {.fn grf::probability_forest}, grown without {.arg sample.weights}."
  ), call = NULL)
}

check_grf_forest <- function(object) {
  if (!requireNamespace("grf", quietly = TRUE)) {
    abort_quorvane("unsupported", "Reading a grf forest needs the grf package, which is not installed.",
                   call = NULL)
  }
  if (!is.null(object$sample.weights)) {
    abort_quorvane("unsupported", c(
      "grf forests grown with {.arg sample.weights} are not supported.",
      x = "grf then predicts from the weighted samples of all trees pooled, not by averaging each tree's weighted leaf means."
    ), call = NULL)
  }
}

grf_tree_count <- function(object) {
  n_trees <- object[["_num_trees"]]
  if (!is.numeric(n_trees) || length(n_trees) != 1L || !is.finite(n_trees) || n_trees < 1) {
    abort_quorvane("forest", c(
      "The grf forest does not say how many trees it has.",
      x = "{.code object[[\"_num_trees\"]]} must be a positive whole number."
    ), call = NULL)
  }
  as.integer(n_trees)
}

# The observed response the forest was grown on: numbers for regression,
# class codes into `classes` for a probability forest.
grf_response <- function(object, kind) {
  y <- object$Y.orig
  if (kind == "probability_forest") {
    if (!is.factor(y) || !identical(levels(y), as.character(object$class.names))) {
      abort_quorvane("forest", c(
        "The grf probability forest does not record its classes.",
        x = "{.code object$Y.orig} must be a factor with the levels {.code object$class.names}."
      ), call = NULL)
    }
    return(list(values = as.integer(y), classes = levels(y)))
  }
  if (!is.numeric(y) || !is.null(dim(y)) && NCOL(y) != 1L || !all(is.finite(y))) {
    abort_quorvane("forest", c(
      "The grf regression forest does not record its response.",
      x = "{.code object$Y.orig} must hold one finite number per sample."
    ), call = NULL)
  }
  list(values = as.double(y), classes = NULL)
}

grf_variable_names <- function(object) {
  names <- colnames(object$X.orig)
  if (is.null(names)) names <- paste0("X.", seq_len(NCOL(object$X.orig)))
  names
}

# One tree as the per-tree vectors of quorvane_forest(), with the samples
# it drew. Fields are read for all nodes at once: a tree of a large forest
# has thousands.
grf_tree <- function(tree, response, t) {
  nodes <- tree$nodes
  if (!is.list(nodes) || length(nodes) == 0L) abort_tree_fault("grf forest", t, "It has no nodes.")
  n_nodes <- length(nodes)
  is_leaf <- grf_node_field(nodes, "is_leaf", t, is.logical)
  splits <- which(!is_leaf)
  left <- right <- double(n_nodes)
  split_var <- split_point <- rep(NA_real_, n_nodes)
  missing_left <- rep(NA, n_nodes)
  left_child <- grf_node_field(nodes[splits], "left_child", t)
  right_child <- grf_node_field(nodes[splits], "right_child", t)
  split_var[splits] <- grf_node_field(nodes[splits], "split_variable", t)
  point <- grf_node_field(nodes[splits], "split_value", t, allow_missing = TRUE)
  send_left <- grf_node_field(nodes[splits], "send_missing_left", t, is.logical)
  # A split without a value sends every value that is not missing right,
  # infinite ones too: as the split at Inf, all values go to the daughter
  # read as left, here grf's right one, and missing values to the other.
  by_missing <- is.na(point)
  left[splits] <- ifelse(by_missing, right_child, left_child)
  right[splits] <- ifelse(by_missing, left_child, right_child)
  split_point[splits] <- replace(point, by_missing, Inf)
  missing_left[splits] <- send_left != by_missing
  samples <- lapply(nodes[is_leaf], `[[`, "samples")
  n_cases <- length(response$values)
  list(left = left, right = right, split_var = split_var, split_point = split_point,
       missing_left = missing_left,
       value = grf_leaf_values(samples, which(is_leaf), n_nodes, response, t),
       drawn = grf_samples(tree$drawn_samples, n_cases, t, "drawn_samples"))
}

# One value of each node's field, of the kind `is_kind` tests for.
grf_node_field <- function(nodes, name, t, is_kind = is.numeric, allow_missing = FALSE) {
  values <- unlist(lapply(nodes, `[[`, name), use.names = FALSE)
  if (!is_kind(values) || length(values) != length(nodes) || !allow_missing && anyNA(values)) {
    abort_tree_fault("grf forest", t, "Its nodes must each have one value as {.field {name}}.")
  }
  values
}

# The leaf values: the mean response of a leaf's samples, or for a
# probability forest a matrix with the class shares of the leaf's samples
# in its rows (rows of splits NA).
grf_leaf_values <- function(samples, leaves, n_nodes, response, t) {
  sizes <- lengths(samples)
  if (any(sizes == 0L)) {
    abort_quorvane("unsupported", c(
      "Tree {t} of the grf forest has leaves without samples, which predict nothing.",
      i = "Grow the forest with {.code honesty.prune.leaves = TRUE} (the default)."
    ), call = NULL)
  }
  in_leaves <- grf_samples(unlist(samples, use.names = FALSE), length(response$values), t,
                           "samples")
  leaf <- rep.int(seq_along(samples), sizes)
  if (is.null(response$classes)) {
    value <- rep(NA_real_, n_nodes)
    value[leaves] <- rowsum(response$values[in_leaves], leaf, reorder = FALSE)[, 1] / sizes
    return(value)
  }
  n_classes <- length(response$classes)
  counts <- tabulate((leaf - 1L) * n_classes + response$values[in_leaves],
                     length(samples) * n_classes)
  value <- matrix(NA_real_, nrow = n_nodes, ncol = n_classes)
  value[leaves, ] <- matrix(counts, ncol = n_classes, byrow = TRUE) / sizes
  value
}

# Sample numbers of the tree, checked to be the forest's samples.
grf_samples <- function(samples, n_cases, t, name) {
  if (!is.numeric(samples) || anyNA(samples) || any(samples < 1 | samples > n_cases) ||
      any(samples != round(samples))) {
    abort_tree_fault("grf forest", t, "Its {.field {name}} must be sample numbers from 1 to {n_cases}.")
  }
  as.integer(samples)
}

# A case drawn by a tree is in its bag once: grf draws without replacement.
grf_inbag <- function(drawn, n_cases) {
  inbag <- matrix(0L, nrow = n_cases, ncol = length(drawn))
  inbag[cbind(unlist(drawn, use.names = FALSE), rep(seq_along(drawn), lengths(drawn)))] <- 1L
  inbag
}

# grf's own out-of-bag predictions (kept in the object, or computed by
# predict() when the forest was grown without them) and their error against
# the recorded response, for the training-data check: the mean squared error,
# or for a probability forest the mean of (1 - p)^2.
grf_training_record <- function(object, response) {
  predictions <- object$predictions
  if (is.null(predictions)) predictions <- stats::predict(object)$predictions
  predictions <- unname(as.matrix(predictions))
  predicted <- stats::complete.cases(predictions)
  if (!any(predicted)) return(NULL)
  observed <- response$values[predicted]
  if (is.null(response$classes)) {
    predictions <- predictions[, 1]
    error <- mean((observed - predictions[predicted])^2)
  } else {
    p <- predictions[predicted, , drop = FALSE][cbind(seq_along(observed), observed)]
    error <- mean((1 - p)^2)
  }
  list(predictions = predictions, error = error)
}
