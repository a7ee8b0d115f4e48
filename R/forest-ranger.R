# Ranger forests: their trees read as node arrays, their levels, classes,
# node outputs and held-out cases.

#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.ranger <- function(object, data = NULL, ...) {  # nolint: object_name_linter. An S3 method.
  check_ranger_kind(object)
  forest <- object$forest
  read <- ranger_variables(forest, data)
  variables <- read$variables
  classes <- ranger_classes(forest)
  flat <- flatten_ranger_forest(forest$child.nodeIDs, forest$split.varIDs,
                                forest$split.values, object$inbag.counts,
                                variables$n_categories,
                                if (!is.null(classes)) as.double(classes$values))
  about <- list(
    labels = list(left = "object$forest$child.nodeIDs",
                  right = "object$forest$child.nodeIDs",
                  split_var = "object$forest$split.varIDs",
                  split_point = "object$forest$split.values",
                  value = "object$forest$split.values",
                  missing_left = "object$forest$child.nodeIDs",
                  inbag = "object$inbag.counts"),
    inputs = list(children = forest$child.nodeIDs,
                  split_var = forest$split.varIDs,
                  split_point = forest$split.values,
                  value = forest$split.values),
    inbag = object$inbag.counts, n_trees = length(forest$child.nodeIDs),
    variables = variables, classes = classes$values, ranger = TRUE
  )
  if (!is.null(flat$fault)) abort_forest_fault(flat, call = NULL, about = about)
  flat$split_point <- ranger_left_sets(flat, variables)
  converted <- new_quorvane_forest(flat, variables, classes$labels, "ranger")
  outputs <- ranger_node_outputs(forest, converted$tree_node_count)
  if (!is.null(outputs)) {
    converted <- with_node_outputs(converted, outputs, outputs$labels,
                                   "object$forest", call = NULL)
  }
  converted$late_left_levels <- late_left_levels(forest, variables)
  converted$missing_refused <- ranger_missing_rule(forest)
  converted$training_record <- ranger_training_record(object, classes, converted)
  held_out <- ranger_held_out(object, converted$training_record)
  if (!is.null(held_out)) converted$inbag <- holdout_inbag(converted$inbag, held_out)
  converted$levels_from_data <- read$from_data
  converted$unrecorded_levels <- read$unrecorded
  converted
}

# Why missing values in the data cannot be sent as the forest sends them, or
# NULL. A forest grown on data with missing values records at every split the
# daughter they go to (a third vector of child.nodeIDs). One grown on
# complete data records none: ranger 0.16 and later then send them left at
# every split, earlier versions refuse them, and the forest does not say
# which version grew it.
ranger_missing_rule <- function(forest) {
  if (all(lengths(forest$child.nodeIDs) >= 3L)) return(NULL)
  "The forest was grown on complete data and records no direction for missing values."
}

# The predictors of a ranger forest (`variables`: their names, the levels of
# factors and which factors are split by sets of levels), and which
# predictors' levels were read from the data or are not recorded (see
# ranger_levels()).
ranger_variables <- function(forest, data) {
  variable_names <- forest$independent.variable.names
  n_vars <- length(variable_names)
  if (!is.character(variable_names) || n_vars == 0L ||
      length(forest$is.ordered) != n_vars) {
    abort_quorvane("forest", c(
      "The ranger forest does not describe its predictors.",
      x = "{.code object$forest$independent.variable.names} and {.code object$forest$is.ordered} are missing or disagree."
    ), call = NULL)
  }
  read <- ranger_levels(forest, data, variable_names)
  given <- read$given
  factor_levels <- read$levels
  partition <- !as.logical(forest$is.ordered)
  categorical <- variable_names[given[partition[given] & lengths(factor_levels) >= 2L]]
  list(variables = forest_variables(variable_names, factor_levels, categorical,
                                    call = NULL),
       from_data = read$from_data, unrecorded = read$unrecorded)
}

check_ranger_kind <- function(object) {
  type <- object$treetype
  if (!is.character(type) || length(type) != 1L || is.null(ranger_forest_kind(type))) {
    abort_quorvane("unsupported", c(
      "Ranger forests of tree type {value_description(type)} are not supported.",
      i = ranger_supported_kinds()
    ), call = NULL)
  }
  if (!is.null(object$random.node.values) || isTRUE(object$call$quantreg)) {
    abort_quorvane("unsupported", c(
      "Quantile regression forests ({.code quantreg = TRUE}) are not supported.",
      i = ranger_supported_kinds()
    ), call = NULL)
  }
  if (is.null(object$forest)) {
    abort_quorvane("forest", c(
      "The ranger object holds no forest.",
      i = "Grow it with {.code write.forest = TRUE} (the default) and {.code keep.inbag = TRUE}."
    ), call = NULL)
  }
  if (is.null(object$inbag.counts)) {
    abort_quorvane("forest", c(
      "The ranger forest has no in-bag record, so its out-of-bag cases are unknown.",
      i = "Grow it with {.code keep.inbag = TRUE}."
    ), call = NULL)
  }
}

# The levels, in code order, of the predictors that have levels (at
# positions `given`), as the forest records them, named after them; the
# other predictors are numeric. Older ranger versions record none, except in
# "order" mode: then levels are read from the factor columns of `data`
# (listed in `from_data`), which factors split by sets of levels cannot do
# without, and the other predictors are listed in `unrecorded`: numeric, or
# factors split on their level codes, the forest does not say which.
ranger_levels <- function(forest, data, variable_names) {
  stored <- forest$covariate.levels
  partition <- !as.logical(forest$is.ordered)
  if (!is.null(stored)) {
    levels <- recorded_levels(stored, variable_names)
    given <- which(element_kinds(levels) != element_kind[["null"]])
    return(list(levels = levels[given], given = given, from_data = character(),
                unrecorded = character()))
  }
  at <- data_positions(data, variable_names)
  found <- if (!is.null(at)) which(!is.na(at)) else integer()
  # Numbers and logicals have no levels; only the other columns are looked at.
  other <- if (length(found) > 0L) {
    found[holds_levels(element_kinds(data)[at[found]])]
  } else {
    integer()
  }
  columns <- .subset(data, at[other])
  # Only the columns looked at can give levels.
  levels <- stats::setNames(lapply(columns, column_levels), variable_names[other])
  # Text in the data is not taken for a factor split on its codes: it may be
  # a numeric predictor stored as text.
  as_text <- vapply(columns, is.character, logical(1))
  levels[!partition[other] & as_text] <- list(NULL)
  kept <- !vapply(levels, is.null, logical(1))
  levels <- levels[kept]
  given <- other[kept]
  no_levels <- if (length(given) > 0L) replace(rep(TRUE, length(variable_names)), given, FALSE)
  unknown <- variable_names[if (is.null(no_levels)) partition else partition & no_levels]
  abort_if_found(unknown, "forest", c(
    "The ranger forest splits {.val {unknown}} by sets of levels but does not record {?its/their} levels.",
    i = if (is.null(data)) {
      "Pass the training data: {.code as_quorvane_forest(forest, data = <training data>)}."
    } else {
      "The training data given have no factor or character column for {.val {unknown}}."
    }
  ), call = NULL)
  list(levels = levels, given = given, from_data = variable_names[given],
       unrecorded = if (length(given) > 0L) variable_names[no_levels] else variable_names)
}

# The levels ranger records for each predictor, by name or else by
# position, as text; NULL for a predictor it records none for.
recorded_levels <- function(stored, variable_names) {
  stored <- as.list(stored)
  at <- if (is.null(names(stored))) {
    match(seq_along(variable_names), seq_along(stored))
  } else {
    # As stored[[name]] does, the first element of the name; none for "".
    match(variable_names, names(stored), incomparables = "")
  }
  recorded <- stored[at]
  given <- which(element_kinds(recorded) != element_kind[["null"]])
  levels <- vector("list", length(variable_names))
  levels[given] <- lapply(recorded[given], as.character)
  names(levels) <- variable_names
  levels
}

# The position in the data frame of each name's column, NA where it has
# none; NULL when no name has one, the data being no data frame or one
# without columns (as the columns of numeric data that can supply levels
# are).
data_positions <- function(data, variable_names) {
  if (!is.data.frame(data) || length(data) == 0L) return(NULL)
  if (identical(names(data), variable_names)) return(seq_along(variable_names))
  match(variable_names, names(data))
}

column_levels <- function(column) {
  if (is.factor(column)) return(levels(column))
  if (is.character(column)) return(levels(factor(column)))
  NULL
}

# The split points with ranger's sets of levels going right, at splits on
# factors split by sets of levels, turned into the sets going left.
ranger_left_sets <- function(flat, variables) {
  sets <- flat$category_splits$slot
  point <- flat$split_point
  point[sets] <- left_category_sets(point[sets],
                                    variables$n_categories[flat$split_var[sets]])
  point
}

# Ranger packs the levels going right into the bits of a double (level k at
# bit k - 1); here a set bit sends a level left, and only 32 bits are read:
# the later levels go right (see late_left_levels()).
left_category_sets <- function(right_sets, n_categories) {
  low_bits <- pmin(n_categories, 32L)
  (2^low_bits - 1) - right_sets %% 2^low_bits
}

# For each factor of more than 32 levels, the codes of the levels beyond the
# 32nd that some split sends left. Quorvane sends them right, so the forest
# can be used only on data in which they do not occur.
late_left_levels <- function(forest, variables) {
  wide <- which(variables$n_categories > 32L)
  late <- lapply(wide, function(v) {
    n_late <- variables$n_categories[v] - 32L
    goes_left <- logical(n_late)
    for (t in seq_along(forest$child.nodeIDs)) {
      nodes <- forest$child.nodeIDs[[t]]
      at <- (nodes[[1]] != 0 | nodes[[2]] != 0) & forest$split.varIDs[[t]] + 1 == v
      if (!any(at)) next
      high_right <- forest$split.values[[t]][at] %/% 2^32
      for (j in seq_len(n_late)) {
        goes_left[j] <- goes_left[j] || any((high_right %/% 2^(j - 1)) %% 2 == 0)
      }
    }
    32L + which(goes_left)
  })
  names(late) <- variables$names[wide]
  late[lengths(late) > 0L]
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

ranger_supported_kinds <- function() {
  paste("Supported: classification, regression, probability ({.code probability = TRUE})",
        "and right-censored survival forests (split rules {.val logrank}, {.val C},",
        "{.val maxstat} or {.val extratrees}), grown with {.code keep.inbag = TRUE}.")
}

# The node outputs that are not one value per node: class frequencies of a
# probability forest, cumulative hazards of a survival forest; NULL otherwise.
ranger_node_outputs <- function(forest, sizes) {
  ranger_forest_kind(forest$treetype)$ranger_outputs(forest, sizes)
}

# The held-out cases of a forest grown in holdout mode (a logical vector, one
# entry per case), NULL for a forest grown otherwise. Ranger never draws the
# held-out cases and predicts out of bag only them, so they are the cases it
# predicted; the case weights that define them are not kept. A survival
# forest records no prediction as a cumulative hazard of 0, which a
# predicted case may have too: there they are the cases no tree drew (with
# more than a few trees, a case of weight is drawn by some tree). When the
# call does not give `holdout` as a plain value (front ends and wrappers
# pass it in an expression or through `...`), the mode is read from the
# record: only in holdout mode are all predicted cases drawn by no tree
# while a case that some tree left out goes unpredicted.
ranger_held_out <- function(object, record) {
  setting <- object$call$holdout
  if (isFALSE(setting) || is.null(setting) && !passes_dots(object$call)) return(NULL)
  predicted <- ranger_predicted_cases(object, record)
  if (is.null(predicted)) {
    if (!isTRUE(setting)) return(NULL)
    abort_quorvane("forest", c(
      "The ranger forest was grown in holdout mode, but its out-of-bag predictions, which tell the held-out cases, are not recorded.",
      i = "Grow it with {.code oob.error = TRUE} (the default)."
    ), call = NULL)
  }
  counts <- object$inbag.counts
  drawn <- Reduce(`|`, lapply(counts, function(count) count > 0))
  left_out <- Reduce(`|`, lapply(counts, function(count) count == 0))
  if (!isTRUE(setting) && (any(predicted & drawn) || !any(!predicted & left_out))) {
    return(NULL)
  }
  if (any(predicted & drawn)) {
    abort_quorvane("forest", c(
      "The ranger forest was grown in holdout mode, but {sum(predicted & drawn)} case{?s} it predicted out of bag {?was/were} drawn by some tree.",
      x = "{.code object$predictions} and {.code object$inbag.counts} do not belong to one forest."
    ), call = NULL)
  }
  if (object$treetype == "Survival") !drawn else predicted
}

passes_dots <- function(call) {
  any(vapply(as.list(call)[-1], identical, logical(1), quote(...)))
}

# Which cases the forest predicted out of bag; NULL without a record.
ranger_predicted_cases <- function(object, record) {
  if (is.null(record)) return(NULL)
  predictions <- as.matrix(record$predictions)
  if (object$treetype == "Survival") return(predictions[, 1] > 0)
  stats::complete.cases(predictions)
}

# The in-bag record with every case that is not held out in the bag of
# every tree: only the held-out cases are out of bag.
holdout_inbag <- function(inbag, held_out) {
  inbag[!held_out & inbag == 0L] <- 1L
  inbag
}
