# Conditional group importance: each group permuted, tree by tree, only
# among the out-of-bag cases that share a cell of the partition the tree's
# own splits on the group's conditioning variables cut (see the engine's
# cutIntoCells()). Here the conditioning variables are chosen and checked.

# The dependence at which a variable outside a group joins its conditioning
# variables by default.
default_conditioning_threshold <- 0.5

check_threshold <- function(threshold, call) {
  if (!is.numeric(threshold) || length(threshold) != 1L || is.na(threshold) ||
      threshold < 0 || threshold > 1) {
    abort_quorvane("argument", c(
      "{.arg threshold} must be a single number from 0 to 1.",
      x = "It is {value_description(threshold)}."
    ), call = call)
  }
}

# The conditioning variables of every group, as 0-based forest variables:
# those `conditioning` names for its group, and for the groups it does not
# name those outside the group whose dependence with it reaches `threshold`.
resolve_conditioning <- function(conditioning, threshold, x, forest, resolved, call) {
  check_threshold(threshold, call)
  variables <- column_variables(x, forest, call = call)
  given <- given_conditioning(conditioning, x, variables, resolved, call)
  chosen <- vapply(given, is.null, logical(1))
  if (any(chosen)) {
    given[chosen] <- dependent_variables(x, variables, resolved$members[chosen], threshold, call)
  }
  lapply(given, as.integer)
}

# The user's conditioning variables per group (NULL for a group not named),
# checked against the columns of `x` and the groups.
given_conditioning <- function(conditioning, x, variables, resolved, call) {
  given <- vector("list", length(resolved$names))
  if (is.null(conditioning) || (is.list(conditioning) && length(conditioning) == 0L)) {
    return(given)
  }
  named <- is.list(conditioning) && !is.data.frame(conditioning) &&
    !is.null(names(conditioning)) && !anyNA(names(conditioning)) &&
    all(names(conditioning) != "") && !anyDuplicated(names(conditioning))
  if (!named) {
    abort_quorvane("argument", c(
      "{.arg conditioning} must be a list with one uniquely named element per group it sets.",
      i = "For instance {.code conditioning = list(engine = c(\"wt\", \"qsec\"))}."
    ), call = call)
  }
  unknown <- setdiff(names(conditioning), resolved$names)
  if (length(unknown) > 0L) {
    abort_quorvane("argument", c(
      "{.arg conditioning} names groups that {.arg groups} does not hold.",
      x = "Unknown: {.val {unknown}}.",
      i = "The groups are {.val {resolved$names}}."
    ), call = call)
  }
  for (name in names(conditioning)) {
    g <- match(name, resolved$names)
    given[[g]] <- conditioning_variables(conditioning[[name]], name, x, variables,
                                         resolved$members[[g]], call)
  }
  given
}

# One group's conditioning columns (names or positions of `x`) as 0-based
# forest variables; none of them may be in the group or unused by the forest.
conditioning_variables <- function(columns, group, x, variables, members, call) {
  arg <- paste0("conditioning$", group)
  if (length(columns) == 0L && (is.null(columns) || is.atomic(columns))) return(integer())
  positions <- if (is.character(columns) && !anyNA(columns)) {
    match(columns, colnames(x))
  } else if (is.numeric(columns) && !anyNA(columns) && all(columns == round(columns))) {
    ifelse(columns >= 1 & columns <= ncol(x), columns, NA)
  } else {
    abort_quorvane("argument", c(
      "{.arg {arg}} must name columns of {.arg x}, by name or position.",
      x = "It is {value_description(columns)}."
    ), call = call)
  }
  if (anyNA(positions)) {
    abort_quorvane("argument", c(
      "{.arg {arg}} must name columns of {.arg x}.",
      x = "Not columns of {.arg x}: {.val {as.character(columns[is.na(positions)])}}."
    ), call = call)
  }
  labels <- column_labels(colnames(x), ncol(x))[positions]
  unused <- is.na(variables[positions])
  if (any(unused)) {
    abort_quorvane("argument", c(
      "{.arg {arg}} must name predictors of the forest.",
      x = "The forest does not use {.val {labels[unused]}}."
    ), call = call)
  }
  chosen <- unique(variables[positions] - 1L)
  inside <- chosen %in% members
  if (any(inside)) {
    abort_quorvane("argument", c(
      "{.arg {arg}} must name variables outside the group {.val {group}}.",
      x = "In the group: {.val {unique(labels[(variables[positions] - 1L) %in% members])}}."
    ), call = call)
  }
  chosen
}

# For each group (members as 0-based forest variables), the forest
# variables outside it whose dependence with it, the strongest dependence
# cluster_groups() measures between one of its members and the variable,
# reaches `threshold`; in the order of the forest's variables.
dependent_variables <- function(x, variables, members, threshold, call) {
  used <- which(!is.na(variables))
  if (length(used) < 2L) return(lapply(members, function(group) integer()))
  frame <- as.data.frame(x)[used]
  names(frame) <- column_labels(colnames(x), ncol(x))[used]
  columns <- clustering_columns(frame, call)
  forest_variable <- variables[used] - 1L
  needed <- sort(unique(unlist(members)))
  dependence <- member_dependence(columns, match(needed, forest_variable))
  dependence[is.na(dependence)] <- 0
  lapply(members, function(group) {
    rows <- match(group, needed)
    strongest <- if (length(rows) == 1L) dependence[rows, ] else
      apply(dependence[rows, , drop = FALSE], 2L, max)
    picked <- strongest >= threshold & !forest_variable %in% group
    sort(forest_variable[picked])
  })
}

# The dependence of the columns `rows` with every column, as
# dependence_matrix() measures it; for complete numeric columns only those
# rows of the correlations are computed, which keeps wide data cheap.
member_dependence <- function(columns, rows) {
  numeric <- !vapply(columns, is.factor, logical(1))
  if (all(numeric)) {
    values <- do.call(cbind, columns)
    if (all(is.finite(values))) {
      # Correlations as cross products of standardised columns, which BLAS
      # forms much faster than cor(); a constant column has none.
      standard <- scale(values)
      dependence <- abs(crossprod(standard[, rows, drop = FALSE], standard)) / (nrow(values) - 1)
      dependence[!is.finite(dependence)] <- NA_real_
      dependence[cbind(seq_along(rows), rows)] <- NA_real_
      return(dependence)
    }
  }
  dependence_matrix(columns, "pearson")[rows, , drop = FALSE]
}

# The result of group_importance() for the conditional method: that of the
# permutation method, marked as conditional and holding the conditioning
# variables of every group.
new_conditional_importance <- function(result, conditioning, x, forest, threshold) {
  variables <- column_variables(x, forest)
  labels <- column_labels(colnames(x), ncol(x))
  attr(result, "conditioning") <- stats::setNames(
    lapply(conditioning, function(v) labels[match(v + 1L, variables)]), result$group
  )
  attr(result, "threshold") <- threshold
  attr(result, "method") <- "conditional"
  result
}
