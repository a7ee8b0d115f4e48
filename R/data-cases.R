# The training data as the compiled core reads them.

# The same as a list of double columns, one per forest predictor; a double
# column of a data frame is passed on as it is, without a copy. Columns of
# `x` are matched by name (any order, others ignored); a matrix without
# column names must hold exactly the forest's predictors in order. Column
# types follow the forest: factor and character columns become level codes
# by the forest's levels, values it does not know become NA, read as
# missing values, which go where each split sends them; a predictor the forest splits as a number takes
# numbers only. A factor or text column of a predictor whose levels the
# forest does not record (older ranger versions) is coded by its own level
# positions, as ranger does. `kinds`, element_kinds() of a data frame `x`,
# saves a caller that has them another pass over the columns; `threads`
# look for missing values a forest refuses.
case_columns <- function(forest, x, arg = "x", call = parent.frame(), kinds = NULL,
                         threads = 1L) {
  if (!is.data.frame(x) && !(is.matrix(x) && (is.numeric(x) || is.logical(x) ||
                                              is.character(x)))) {
    abort_quorvane("data", c(
      "{.arg {arg}} must be a data frame or a matrix.",
      x = "It is {.obj_type_friendly {x}}."
    ), call = call)
  }
  positions <- predictor_columns(forest$variable_names, x, forest$data_hint,
                                 arg, call)
  n_cases <- nrow(forest$inbag)
  if (nrow(x) != n_cases) {
    abort_quorvane("data", c(
      "{.arg {arg}} must hold the {n_cases} cases the forest was grown on.",
      x = "It has {nrow(x)} row{?s}.",
      i = "The forest's in-bag record refers to the training cases, one row each, in the order used for growing."
    ), call = call)
  }
  columns <- predictor_column_list(forest, x, positions, arg, call, kinds)
  names(columns) <- forest$variable_names
  check_late_left_levels(forest, columns, arg, call)
  check_refused_missing(forest, columns, arg, call, threads)
  columns
}

# The predictors' columns of `x` (at `positions`) as doubles. The common
# case of wide data, a plain double column of a numeric predictor, passes as
# it is, all such columns in one step; only the others are looked at one by
# one.
predictor_column_list <- function(forest, x, positions, arg, call, kinds = NULL) {
  levels <- forest$variable_levels %||% vector("list", length(positions))
  numeric <- element_kinds(levels) == element_kind[["null"]]
  if (is.data.frame(x)) {
    kinds <- kinds %||% element_kinds(x)
    as_they_are <- numeric & kinds[positions] == element_kind[["bare_double"]]
    columns <- list_elements(x, positions)
  } else {
    as_they_are <- numeric & is.double(x)
    columns <- vector("list", length(positions))
    if (any(as_they_are)) columns[as_they_are] <- matrix_columns(x, positions[as_they_are])
  }
  looked_at <- which(!as_they_are)
  unrecorded <- forest$variable_names[looked_at] %in% forest$unrecorded_levels
  for (k in seq_along(looked_at)) {
    v <- looked_at[k]
    column <- if (is.data.frame(x)) .subset2(x, positions[v]) else x[, positions[v]]
    columns[[v]] <- if (unrecorded[k] && (is.factor(column) || is.character(column))) {
      as.double(as.integer(as.factor(column)))
    } else {
      predictor_values(column, levels[[v]], forest$variable_names[v], arg, call)
    }
  }
  columns
}

# Levels beyond the 32nd of a factor split by sets of levels go right at
# every split here; where the forest sends one left, no case may hold it.
check_late_left_levels <- function(forest, columns, arg, call) {
  for (name in names(forest$late_left_levels)) {
    late <- forest$late_left_levels[[name]]
    held <- intersect(late, columns[[name]])
    if (length(held) == 0L) next
    levels <- forest$variable_levels[[match(name, forest$variable_names)]]
    abort_quorvane("limit", c(
      "{.code {arg}${name}} holds {cli::qty(length(held))}{?a level/levels} beyond the 32nd of {.val {name}} that the forest sends to the left daughter, which Quorvane cannot represent: {.val {levels[held]}}.",
      i = "Drop unused levels before growing ({.code droplevels(data)}), merge rare levels, or grow the forest with {.code respect.unordered.factors = \"order\"}."
    ), call = call)
  }
}

# The predictors whose factor or text columns in `x` are coded by their own
# level positions, the forest recording no levels for them. `kinds` as for
# case_columns().
own_coded_predictors <- function(forest, x, kinds = NULL) {
  unrecorded <- forest$unrecorded_levels
  if (length(unrecorded) == 0L) return(character())
  if (!is.data.frame(x)) {
    return(if (is.character(x)) intersect(unrecorded, colnames(x)) else character())
  }
  # Only a column that is not plain numbers or logicals can be coded, and
  # wide data seldom have one.
  kinds <- kinds %||% element_kinds(x)
  maybe <- which(holds_levels(kinds))
  coded <- vapply(maybe, function(k) {
    column <- .subset2(x, k)
    is.factor(column) || is.character(column)
  }, logical(1))
  if (!any(coded)) return(character())
  intersect(unrecorded, names(x)[maybe[coded]])
}

# The columns of a data frame `x` that can supply the levels of factors a
# ranger forest does not record, as a data frame: factor, text and other
# classed columns; numbers and logicals have no levels, and wide data are
# mostly numbers, which the conversion then never looks at. `kinds`:
# element_kinds(x).
level_source_columns <- function(x, kinds) {
  if (!is.data.frame(x)) return(x)
  maybe <- which(holds_levels(kinds))
  structure(.subset(x, maybe), class = "data.frame", row.names = .set_row_names(nrow(x)))
}

# Positions in `x` of the forest's predictors: columns are matched by name
# (in any order, other columns ignored, each predictor exactly once), and
# without column names they must be the predictors in the forest's order.
predictor_columns <- function(variable_names, x, hint, arg, call) {
  predictor_match(variable_names, x, hint, arg, call)$positions
}

# The positions of the predictors in `x` (see predictor_columns()) and, for
# each column of `x`, the predictor it holds (1-based, NA for a column the
# forest does not use), from one match of the columns' names.
predictor_match <- function(variable_names, x, hint, arg, call) {
  columns <- colnames(x)
  n_vars <- length(variable_names)
  if (is.null(columns)) {
    if (ncol(x) != n_vars) {
      abort_quorvane("data", c(
        "{.arg {arg}} has no column names, so its columns must be the forest's {n_vars} predictor{?s} in order.",
        x = "It has {ncol(x)} column{?s}.",
        i = "Name the columns after the predictors: {.val {variable_names}}."
      ), call = call)
    }
    return(list(positions = seq_len(n_vars), variables = seq_len(n_vars)))
  }
  # Data of just the predictors, in the forest's order, need no matching.
  if (identical(columns, variable_names)) {
    return(list(positions = seq_len(n_vars), variables = seq_len(n_vars)))
  }
  variables <- match(columns, variable_names)
  found <- rev(which(!is.na(variables)))
  # Assigned last to first, the first column of a predictor's name holds it.
  positions <- rep(NA_integer_, n_vars)
  positions[variables[found]] <- found
  absent <- variable_names[is.na(positions)]
  abort_if_found(absent, "data", c(
    "{.arg {arg}} must hold every predictor of the forest.",
    x = "Missing column{?s}: {.val {absent}}.",
    i = hint
  ), call = call)
  repeated <- variable_names[tabulate(variables, n_vars) > 1L]
  abort_if_found(repeated, "data", c(
    "{.arg {arg}} must hold each predictor of the forest once.",
    x = "More than one column named {.val {repeated}}."
  ), call = call)
  list(positions = positions, variables = variables)
}

# One predictor's values as doubles: numbers as they are, factor levels as
# codes into the forest's `levels` (NULL: a predictor split as a number,
# which takes no text).
predictor_values <- function(column, levels, name, arg, call) {
  label <- paste0(arg, "$", name)
  if (!is.null(dim(column)) || !is.atomic(column)) {
    abort_quorvane("data", "{.code {label}} must be a vector, not {.obj_type_friendly {column}}.",
                   call = call)
  }
  if (is.factor(column) || is.character(column)) {
    if (is.null(levels)) {
      kind <- if (is.factor(column)) "a factor" else "text"
      abort_quorvane("data", c(
        "{.code {label}} holds {kind}, but the forest splits {.val {name}} as a number.",
        i = "Give {.val {name}} as the numbers the forest was grown on (for instance {.code as.numeric()} of numbers stored as text)."
      ), call = call)
    }
    text <- as.character(column)
    codes <- match(text, levels)
    unknown <- unique(text[is.na(codes) & !is.na(text)])
    if (length(unknown) > 0L) {
      cli::cli_warn(c(
        "{.code {label}} holds {?a level/levels} the forest does not know: {.val {unknown}}.",
        i = "Such values are read as missing values, which go where each split sends them."
      ), call = call)
    }
    return(as.double(codes))
  }
  if (!typeof(column) %in% c("double", "integer", "logical")) {
    abort_quorvane("data", "{.code {label}} must be numeric, a factor or text, not {.obj_type_friendly {column}}.",
                   call = call)
  }
  values <- as.double(column)
  if (!is.null(levels)) {
    bad <- !is.na(values) & (values != trunc(values) | values < 1 |
                               values > length(levels))
    if (any(bad)) {
      abort_quorvane("data", c(
        "{.code {label}} must hold the level codes 1 to {length(levels)} of factor {.val {name}}, or the levels themselves.",
        x = "It holds {.val {unique(values[bad])}}."
      ), call = call)
    }
  }
  values
}

# The observed responses as the compiled core reads them: class codes into
# the forest's classes, numbers for a regression forest, or times and
# event indicators for a survival forest.
response_vector <- function(forest, y, n, arg = "y", call = parent.frame()) {
  forest_kind(forest$type)$read_response(forest, y, n, arg, call)
}

# A plain vector of one response per case, none missing.
check_response_values <- function(y, n, arg, call) {
  if (!is.atomic(y) || is.null(y) || length(dim(y)) > 1L) {
    abort_quorvane("data", c(
      "{.arg {arg}} must be a vector of responses.",
      x = "It is {.obj_type_friendly {y}}."
    ), call = call)
  }
  if (length(y) != n) {
    abort_quorvane("data", c(
      "{.arg {arg}} must have one response per case.",
      x = "It has {length(y)} value{?s} for {n} case{?s}."
    ), call = call)
  }
  # anyNA() looks without a vector the size of `y`, which a million cases
  # would leave behind as garbage for the rest of the call.
  if (!anyNA(y)) return(invisible())
  abort_at_positions(which(is.na(y)), "{.arg {arg}} must not have missing values.",
                     "Missing", call = call)
}

# The forest variable (1-based) behind each column of `x`, NA for a column
# the forest does not use: the columns predictor_columns() finds, seen from
# the columns' side.
column_variables <- function(x, forest, arg = "x", call = parent.frame()) {
  predictor_match(forest$variable_names, x, forest$data_hint, arg, call)$variables
}

# "position 3" or "positions 2, 5, 9 and 3 more".
position_list <- function(at, shown = 5L) {
  listed <- paste(utils::head(at, shown), collapse = ", ")
  rest <- length(at) - shown
  paste0(if (length(at) == 1L) "position " else "positions ", listed,
         if (rest > 0L) paste0(" and ", rest, " more"))
}

# Stops when `at`, the positions of the values of `y` that break `rule`, is
# not empty. `fault` says what the values there are ("Missing") and `hint`
# what to do; both, like `rule`, are interpolated in the caller's frame.
abort_at_positions <- function(at, rule, fault, hint = NULL, call,
                               .envir = parent.frame()) {
  if (length(at) == 0L) return(invisible())
  abort_quorvane("data", c(rule, x = paste0(fault, " at ", position_list(at), "."), hint),
                 call = call, .envir = .envir)
}
