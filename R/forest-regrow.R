# Growing forests again: for the permutation test, on permuted responses,
# and for the selection path, on fewer predictors. A grower is a
# function(x, y) returning a forest grown on the columns of x.

# The grower the user gave, or one that regrows the ranger forest inside
# `forest` (itself, or the fit inside a front end's model) the way it was
# grown.
forest_grower <- function(grow, forest, call) {
  if (!is.null(grow)) {
    if (!is.function(grow)) {
      abort_quorvane("argument", c(
        "{.arg grow} must be {.code NULL} or a function of {.code x} and {.code y} returning a forest.",
        x = "It is {.obj_type_friendly {grow}}."
      ), call = call)
    }
    return(grow)
  }
  inner <- front_end_fit(forest)
  if (!inherits(inner$fit, "ranger")) {
    abort_quorvane("argument", c(
      "{.arg grow} is needed: only forests grown by ranger can be regrown without it.",
      x = "{.arg forest} holds {.obj_type_friendly {inner$fit}}.",
      i = "Give a {.code function(x, y)} that grows a forest, with its in-bag record, the way {.arg forest} was grown."
    ), call = call)
  }
  ranger_grower(inner$fit, call, inner$case_weights)
}

# The responses with the cases in a random order: the rows of a survival
# response (a Surv object or a matrix of times and statuses), not its cells.
permuted_cases <- function(y) {
  order <- sample.int(NROW(y))
  if (length(dim(y)) == 2L) y[order, , drop = FALSE] else y[order]
}

# Settings a ranger object does not record in every version, carried over
# from its call when they were given there as plain values.
ranger_call_settings <- c(
  "sample.fraction", "max.depth", "num.random.splits", "alpha", "minprop",
  "regularization.factor", "regularization.usedepth", "min.bucket", "num.threads",
  "save.memory", "holdout", "quantreg"
)

# Arguments whose values depend on the cases or variables and so cannot be
# carried over to other responses or fewer predictors by name alone.
ranger_uncarried <- c(
  "class.weights", "split.select.weights",
  "always.split.variables", "inbag"
)

# A function(x, y) growing a ranger forest with the settings of `forest`,
# its in-bag record kept. The seed of every regrown forest is drawn from
# R's generator, so set.seed() reproduces the forests, whatever the number
# of threads. Case weights (those a front end kept, `front_end_weights`, or
# the values in the forest's call) stay with their cases: the rows of `x`
# are the training cases, in their order.
ranger_grower <- function(forest, call, front_end_weights = NULL) {
  original <- as.list(forest$call)[-1]
  given <- names(original)
  literal <- function(name) {
    value <- original[[name]]
    is.atomic(value) && length(value) == 1L
  }
  settings <- list(
    num.trees = forest$num.trees,
    min.node.size = forest$min.node.size,
    splitrule = forest$splitrule,
    replace = forest$replace
  )
  factor_mode <- ranger_factor_mode(forest$forest, original)
  settings$respect.unordered.factors <- factor_mode
  settings <- c(settings, ranger_forest_kind(forest$treetype)$regrow_settings)
  for (name in ranger_call_settings) {
    recorded <- forest[[name]]
    if (!is.null(recorded)) settings[[name]] <- recorded
    else if (name %in% given && literal(name)) settings[[name]] <- original[[name]]
  }
  case_weights <- if ("case.weights" %in% given) {
    ranger_case_weights(forest, original, front_end_weights)
  }
  if (!is.null(case_weights)) settings$case.weights <- quote(case_weights)
  lost <- c(intersect(given, ranger_uncarried),
            if ("case.weights" %in% given && is.null(case_weights)) "case.weights",
            setdiff(intersect(given, ranger_call_settings), names(settings)),
            if (is.null(factor_mode)) "respect.unordered.factors")
  if (length(lost) > 0L) {
    cli::cli_warn(c(
      "The forest's {.arg {lost}} setting{?s} cannot be carried over to the regrown forests.",
      i = "Pass {.arg grow} to grow them exactly as {.arg forest} was grown."
    ), call = call)
  }
  mtry_given <- "mtry" %in% given
  predictors <- forest$forest$independent.variable.names
  class_levels <- forest$forest$levels
  function(x, y) {
    used <- intersect(predictors, colnames(x))
    # ranger's own default mtry follows the number of predictors; a chosen
    # one is kept, as far as the predictors allow.
    mtry <- if (mtry_given) min(forest$mtry, length(used))
    # The data enter the call by name, so that the regrown forest's call
    # stays short.
    grown <- as.call(c(list(quote(ranger::ranger), x = quote(x), y = quote(y)),
                       list(mtry = mtry, keep.inbag = TRUE, write.forest = TRUE,
                            importance = "none", verbose = FALSE, seed = draw_seed()),
                       settings))
    x <- keep_columns(x, used)
    y <- ranger_response(y, class_levels)
    eval(grown)
  }
}

# The case weights a forest was grown with, when they can be had: kept by
# the front end, or given as values in the forest's call (as mlr3 gives
# them); NULL otherwise.
ranger_case_weights <- function(forest, original, front_end_weights) {
  weights <- front_end_weights
  if (is.null(weights)) weights <- original$case.weights
  if (is.atomic(weights)) weights <- as.vector(unclass(weights))
  if (!is.numeric(weights) || length(weights) != forest$num.samples) return(NULL)
  as.double(weights)
}

# Ranger grows classes from a factor, not from text: class labels given as
# text become a factor with the forest's own classes, in its order.
ranger_response <- function(y, class_levels) {
  if (!is.character(y)) return(y)
  if (is.character(class_levels) && all(y %in% class_levels)) {
    return(factor(y, levels = class_levels))
  }
  factor(y)
}

# The columns `names` of a matrix or of any data frame (a tibble, a
# data.table) as a plain data frame, which ranger and indexing by name treat
# alike.
keep_columns <- function(x, names) {
  if (is.data.frame(x)) return(as.data.frame(x)[names])
  x[, names, drop = FALSE]
}

# How the forest treated unordered factors. "partition" forests split
# factors by sets, which ranger records as unordered variables; "order" and
# "ignore" look alike in the trees of recent ranger versions, so the call
# tells them apart (without the argument, ranger ignores the order). NULL
# when the call gives it as an expression that cannot be read.
ranger_factor_mode <- function(trees, original) {
  if (!all(as.logical(trees$is.ordered))) return("partition")
  given <- original$respect.unordered.factors
  if (is.null(given)) return("ignore")
  if (!is.atomic(given) || length(given) != 1L) return(NULL)
  if (isTRUE(given)) return("order")
  if (isFALSE(given)) return("ignore")
  given
}

draw_seed <- function() sample.int(.Machine$integer.max, 1L)
