#' Read a fitted forest as a Quorvane forest
#'
#' Converts a fitted forest into the node arrays that [group_importance()]
#' works on (see [quorvane_forest()]). [group_importance()] calls it itself,
#' so calling it directly is needed only to convert once and reuse the
#' result, to inspect it, or to give `data` for older ranger forests.
#'
#' The trees are checked and flattened in compiled code, tree by tree on
#' all cores, or on `getOption("Quorvane.threads")` threads when that option
#' is set (at most 2 under `R CMD check`); the result does not depend on the
#' number of threads.
#'
#' @section Ranger forests:
#' The forest must be a classification or regression forest grown with
#' `keep.inbag = TRUE` (the in-bag record tells which cases each tree did not
#' see) and `write.forest = TRUE`. Probability and survival forests are not
#' supported.
#'
#' The trees are read from `object$forest` and every tree predicts every case
#' as ranger's own [predict()][ranger::predict.ranger] does:
#' * numeric predictors: a case goes left when its value is at most the
#'   split value;
#' * factor predictors grown with `respect.unordered.factors = "ignore"` or
#'   `"order"` are split numerically on their level codes. In `"order"` mode
#'   ranger sorts the levels once before growing and stores that order in
#'   `object$forest$covariate.levels`; the data are recoded in that order;
#' * factor predictors grown with `"partition"` are split by sets of levels.
#'   Quorvane can send only the first 32 levels of a factor to the left
#'   daughter; a forest with a split that sends a later level left is refused
#'   (grow it with `respect.unordered.factors = "order"`).
#'
#' Older ranger versions (0.14, for instance) record the levels of factor
#' predictors only in `"order"` mode. For their factors split in `"partition"`
#' mode, pass the training data as `data` so the levels can be read from it;
#' for factors in `"ignore"` mode, `data` is optional: without it, a factor
#' column is coded by its own level positions, as ranger does.
#'
#' Missing values: Quorvane sends a missing value (and a level the forest
#' does not know) right at every split. Recent ranger versions learn where
#' missing values go when the training data have them; such a forest is
#' refused, unless ranger sends them right everywhere as well. Grow it on
#' complete cases or impute first.
#'
#' @param object The forest: a `ranger` object or a `quorvane_forest`, which
#'   is returned unchanged.
#' @param data For ranger forests, the training data (a data frame), read only
#'   for the levels of factor predictors that the forest does not record.
#' @param ... Passed on to the methods.
#'
#' @return A `quorvane_forest`, as described in [quorvane_forest()].
#' @seealso [quorvane_forest()], [group_importance()].
#' @examplesIf requireNamespace("ranger", quietly = TRUE)
#' rf <- ranger::ranger(Species ~ ., data = iris, num.trees = 20,
#'                      keep.inbag = TRUE, num.threads = 1, seed = 1)
#' forest <- as_quorvane_forest(rf)
#' forest
#'
#' # A factor predictor split by sets of levels.
#' warpbreaks_rf <- ranger::ranger(breaks ~ wool + tension, data = warpbreaks,
#'                                 num.trees = 20, keep.inbag = TRUE,
#'                                 respect.unordered.factors = "partition",
#'                                 num.threads = 1, seed = 1)
#' as_quorvane_forest(warpbreaks_rf, data = warpbreaks)
#' @export
as_quorvane_forest <- function(object, ...) {
  UseMethod("as_quorvane_forest")
}

#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.quorvane_forest <- function(object, ...) {
  object
}

#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.default <- function(object, ...) {
  cli::cli_abort(c(
    "Can't read {.obj_type_friendly {object}} as a forest.",
    i = "Give a forest grown by {.fn ranger::ranger} with {.code keep.inbag = TRUE}, or one built by {.fn quorvane_forest}."
  ), call = NULL)
}

#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.ranger <- function(object, data = NULL, ...) {
  check_ranger_kind(object)
  forest <- object$forest
  variables <- ranger_variables(forest, data)
  classes <- ranger_classes(forest)
  flat <- .Call(quorvane_ranger_forest, forest$child.nodeIDs,
                forest$split.varIDs, forest$split.values, object$inbag.counts,
                variables$n_categories,
                if (!is.null(classes)) as.double(classes$values),
                conversion_threads())
  if (!is.null(flat$fault)) {
    abort_forest_fault(flat, call = NULL, about = list(
      labels = list(left = "object$forest$child.nodeIDs",
                    right = "object$forest$child.nodeIDs",
                    split_var = "object$forest$split.varIDs",
                    split_point = "object$forest$split.values",
                    value = "object$forest$split.values",
                    inbag = "object$inbag.counts"),
      inputs = list(children = forest$child.nodeIDs,
                    split_var = forest$split.varIDs,
                    split_point = forest$split.values,
                    value = forest$split.values),
      inbag = object$inbag.counts, n_trees = length(forest$child.nodeIDs),
      variables = variables, classes = classes$values, ranger = TRUE
    ))
  }
  flat$split_point <- ranger_left_sets(flat, variables)
  new_quorvane_forest(flat, variables, classes$labels, "ranger")
}

# The predictors of a ranger forest: their names, the levels of factors and
# which factors are split by sets of levels.
ranger_variables <- function(forest, data) {
  variable_names <- forest$independent.variable.names
  n_vars <- length(variable_names)
  if (!is.character(variable_names) || n_vars == 0L ||
      length(forest$is.ordered) != n_vars) {
    cli::cli_abort(c(
      "The ranger forest does not describe its predictors.",
      x = "{.code object$forest$independent.variable.names} and {.code object$forest$is.ordered} are missing or disagree."
    ), call = NULL)
  }
  levels <- ranger_levels(forest, data, variable_names)
  partition <- !as.logical(forest$is.ordered)
  categorical <- variable_names[partition & lengths(levels) >= 2L]
  factor_levels <- levels[!vapply(levels, is.null, logical(1))]
  forest_variables(variable_names, factor_levels, categorical, call = NULL)
}

check_ranger_kind <- function(object) {
  type <- object$treetype
  if (identical(type, "Probability estimation")) {
    cli::cli_abort(c(
      "Probability forests are not supported.",
      i = "Grow a classification forest ({.code probability = FALSE}, the default) with {.code keep.inbag = TRUE}: its error is the misclassification rate."
    ), call = NULL)
  }
  if (identical(type, "Survival")) {
    cli::cli_abort(c(
      "Survival forests are not supported.",
      i = "Only classification and regression forests have the out-of-bag error that the importance is measured by."
    ), call = NULL)
  }
  if (!identical(type, "Classification") && !identical(type, "Regression")) {
    cli::cli_abort("The ranger forest has an unknown tree type {.val {type}}.",
                   call = NULL)
  }
  if (is.null(object$forest)) {
    cli::cli_abort(c(
      "The ranger object holds no forest.",
      i = "Grow it with {.code write.forest = TRUE} (the default) and {.code keep.inbag = TRUE}."
    ), call = NULL)
  }
  if (is.null(object$inbag.counts)) {
    cli::cli_abort(c(
      "The ranger forest has no in-bag record, so its out-of-bag cases are unknown.",
      i = "Grow it with {.code keep.inbag = TRUE}."
    ), call = NULL)
  }
}

# The levels of each predictor, in code order: those the forest records,
# else those of the factor or character column of `data`; NULL for numeric
# predictors. Factors split by sets of levels cannot do without them.
ranger_levels <- function(forest, data, variable_names) {
  stored <- forest$covariate.levels
  levels <- lapply(seq_along(variable_names), function(v) {
    recorded <- if (is.null(names(stored))) {
      if (v <= length(stored)) stored[[v]]
    } else {
      stored[[variable_names[v]]]
    }
    if (!is.null(recorded)) return(as.character(recorded))
    data_levels(data, variable_names[v])
  })
  names(levels) <- variable_names
  partition <- !as.logical(forest$is.ordered)
  unknown <- variable_names[partition & vapply(levels, is.null, logical(1))]
  if (length(unknown) > 0L) {
    cli::cli_abort(c(
      "The ranger forest splits {.val {unknown}} by sets of levels but does not record {?its/their} levels.",
      i = if (is.null(data)) {
        "Pass the training data: {.code as_quorvane_forest(forest, data = <training data>)}."
      } else {
        "The training data given have no factor or character column for {.val {unknown}}."
      }
    ), call = NULL)
  }
  levels
}

data_levels <- function(data, name) {
  if (!is.data.frame(data) || !name %in% names(data)) return(NULL)
  column <- data[[name]]
  if (is.factor(column)) return(levels(column))
  if (is.character(column)) return(levels(factor(column)))
  NULL
}

# The split points with ranger's sets of levels going right, at splits on
# factors split by sets of levels, turned into the sets going left, tree by
# tree.
ranger_left_sets <- function(flat, variables) {
  sets <- flat$category_splits
  point <- flat$split_point
  var <- flat$split_var[sets$slot]
  for (at in split(seq_along(sets$slot), sets$tree)) {
    slots <- sets$slot[at]
    point[slots] <- left_category_sets(point[slots], variables$n_categories[var[at]],
                                       variables$names[var[at]], sets$tree[at[1]],
                                       sets$node[at])
  }
  point
}

# Ranger packs the levels going right into the bits of a double (level k at
# bit k - 1); here a set bit sends a level left, and only 32 bits are read.
left_category_sets <- function(right_sets, n_categories, names, tree, nodes) {
  low_bits <- pmin(n_categories, 32L)
  high_bits <- n_categories - low_bits
  high_right <- (right_sets %/% 2^32) %% 2^high_bits
  late_left <- high_right != 2^high_bits - 1
  if (any(late_left)) {
    first <- which(late_left)[[1]]
    cli::cli_abort(c(
      "The ranger forest sends a level beyond the 32nd of a factor to the left daughter, which Quorvane cannot represent.",
      x = "Tree {tree}, node {nodes[first] - 1} (ranger's numbering) splits {.val {names[first]}}, which has {n_categories[first]} levels.",
      i = "Grow the forest with {.code respect.unordered.factors = \"order\"}, or merge rare levels of {.val {names[first]}}."
    ), call = NULL)
  }
  (2^low_bits - 1) - right_sets %% 2^low_bits
}

# Class labels and the values by which ranger's terminal nodes refer to
# them: positions into forest$levels for a factor response, the response
# values themselves for a numeric response grown with classification = TRUE.
ranger_classes <- function(forest) {
  if (forest$treetype != "Classification") return(NULL)
  if (!is.null(forest$levels)) {
    return(list(labels = as.character(forest$levels),
                values = seq_along(forest$levels)))
  }
  values <- sort(unique(as.double(forest$class.values)))
  list(labels = as.character(values), values = values)
}
