# The result of group_importance(): a data frame of one row per group with
# the per-tree rises as attributes, and its print, subset and conversion
# methods.

new_group_importance <- function(forest, resolved, computed, call, conf_level = 0.95,
                                 measure = NULL, threads = 1L) {
  increases <- named_columns(computed$tree_increase, resolved$names)
  oob_counts <- out_of_bag_counts(forest)
  with_oob <- counted_trees(forest, increases)
  n_variables <- resolved$sizes %||% lengths(resolved$members)
  std_error <- tree_sd(increases, with_oob, threads = threads) / sqrt(sum(with_oob))
  interval <- tree_intervals(computed$importance, std_error, sum(with_oob), conf_level)
  # The columns are plain unnamed vectors of one length, which is all that
  # data.frame() would check, at a cost that grows with the groups.
  result <- structure(list(
    group = resolved$names,
    n_variables = n_variables,
    importance = computed$importance,
    importance_per_variable = computed$importance / n_variables,
    std_error = std_error,
    conf_low = interval$low,
    conf_high = interval$high
  ), class = "data.frame", row.names = .set_row_names(length(n_variables)))
  class_increase <- computed$class_increase
  if (!is.null(class_increase)) {
    dimnames(class_increase) <- list(NULL, resolved$names, forest$class_levels)
    result <- cbind(result, class_columns(class_increase, forest, with_oob))
  }
  structure(
    result,
    class = c("quorvane_importance", "data.frame"),
    tree_increase = increases,
    class_increase = class_increase,
    members = stats::setNames(resolved$columns, resolved$names),
    forest_type = forest$type,
    measure = measure,
    n_trees = computed$trees_with_oob,
    n_trees_total = forest$n_trees,
    n_cases = nrow(forest$inbag),
    oob_cases = mean(oob_counts),
    conf_level = conf_level,
    call = call
  )
}

# `increases` with its columns named after the groups. The engine names
# them already; naming them again would copy the matrix, 48 MB for 20,000
# groups and 300 trees.
named_columns <- function(increases, names) {
  if (identical(colnames(increases), names)) return(increases)
  colnames(increases) <- names
  increases
}

# The error measure as a phrase; `measure` is one of survival_measures for
# a survival forest (Harrell's concordance by default).
error_measure <- function(forest_type, measure = NULL) {
  forest_kind(forest_type)$measure_label(measure)
}

#' Print and convert grouped permutation importance
#'
#' `print()` shows the groups as a table (the lines of `format()`) under a
#' header naming the forest type, the number of trees the averages are
#' over, the number of groups and the error measure. The table fits the
#' console width
#' (`getOption("width")`): every row starts with the group's name, all its
#' numbers are shown with `digits` significant digits in one notation, the
#' interval as `[low, high]`, and the group's members follow as far as they
#' fit. Columns that do not fit are left out, in this order: the importance
#' per variable, the standard error (the interval shows it too), the
#' members (shortened first), the number of variables; a line below names
#' them. An importance split by
#' class is followed by a table of the per-class importances, one column
#' per class, in blocks that each repeat the group names. Rows keep their order unless `sort =
#' TRUE`.
#'
#' `as.data.frame()` gives the plain data frame, groups in their order in
#' `x`, with the column `members`, a list holding each group's columns.
#' A subset of rows (`x[rows, ]`) keeps the class and the attributes of the
#' groups it keeps; a subset of columns gives a plain data frame of those
#' columns, and rows that repeat a group, or `rbind()` of results, a plain
#' data frame with `members`, since the attributes of one result would not
#' describe the rows of another.
#'
#' @param x A `quorvane_importance` object from [group_importance()].
#' @param n The number of groups to print, the first ones (the most
#'   important ones with `sort = TRUE`); by default all of up to 40 groups
#'   and the first 20 of more.
#' @param sort Whether to print the groups by decreasing importance rather
#'   than in their order in `x`.
#' @param digits The significant digits of the numbers.
#' @param row.names,optional Not used: the rows are numbered.
#' @param ... Not used.
#' @return `print()` returns `x` invisibly; `format()` the printed lines, a
#'   character vector; `as.data.frame()` a data frame.
#' @examplesIf requireNamespace("ranger", quietly = TRUE)
#' set.seed(1)
#' rf <- ranger::ranger(Species ~ ., data = iris, num.trees = 50,
#'                      keep.inbag = TRUE)
#' imp <- group_importance(rf, iris, iris$Species,
#'   list(sepal = c("Sepal.Length", "Sepal.Width"),
#'        petal = c("Petal.Length", "Petal.Width")))
#' print(imp, sort = TRUE, n = 1)
#' as.data.frame(imp)
#' @export
print.quorvane_importance <- function(x, ..., n = NULL, sort = FALSE, digits = 3) {
  writeLines(format(x, n = n, sort = sort, digits = digits))
  invisible(x)
}

#' @rdname print.quorvane_importance
#' @param width The width to fit the lines into.
#' @export
format.quorvane_importance <- function(x, ..., n = NULL, sort = FALSE, digits = 3,
                                       width = getOption("width")) {
  check_print_arguments(n, sort, digits, environment())
  check_count(width, "width", environment())
  table <- plain_table(x)
  header <- wrapped_lines(importance_header(x, nrow(table)), width)
  if (nrow(table) == 0L) return(header)
  rows <- shown_rows(table, n, sort)
  members <- group_members(x, table$group[rows])
  printed <- table_lines(importance_columns(table[rows, , drop = FALSE], members, digits,
                                            attr(x, "conf_level"), width), width)
  notes <- note_lines(c(
    more_groups_note(nrow(table) - length(rows), sort),
    dropped_columns_note(printed$dropped, width),
    members_note(members, printed)
  ), width)
  c(header, "", printed$lines, notes, class_table_lines(x, table[rows, , drop = FALSE], digits,
                                                          width))
}

check_print_arguments <- function(n, sort, digits, call) {
  if (!is.null(n) && (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1)) {
    abort_quorvane("argument", c("{.arg n} must be {.code NULL} or a positive number of groups.",
                                 x = "It is {.obj_type_friendly {n}}."), call = call)
  }
  check_flag(sort, "sort", call)
  if (!is.numeric(digits) || length(digits) != 1L || is.na(digits) || digits < 1 ||
      digits > 15 || digits != trunc(digits)) {
    abort_quorvane("argument", c("{.arg digits} must be a whole number from 1 to 15.",
                                 x = "It is {.obj_type_friendly {digits}}."), call = call)
  }
}

importance_header <- function(x, n_groups) {
  method <- attr(x, "method") %||% "permutation"
  projected <- identical(method, "projected")
  interval <- interval_header(attr(x, "conf_level"))
  c(
    sprintf("Grouped %s importance: %s forest, %s trees, %d group%s",
            if (method == "conditional") "conditional permutation" else method,
            attr(x, "forest_type"), format(attr(x, "n_trees")), n_groups,
            if (n_groups == 1L) "" else "s"),
    if (method == "conditional") {
      "Each group permuted within the cells its conditioning variables' splits cut in every tree (attr(x, \"conditioning\"))"
    },
    if (projected) {
      sprintf("Importance: rise in the forest's out-of-bag %s with the group's splits projected out, with its standard error over cases%s",
              result_measure(x), interval)
    } else {
      sprintf("Importance: mean rise in out-of-bag %s over trees, with its standard error%s",
              result_measure(x), interval)
    },
    data_interval_note(attr(x, "interval"))
  )
}

# What a data-level interval rests on; nothing for intervals over trees.
data_interval_note <- function(interval) {
  if (is.null(interval) || identical(interval$method, "trees")) return(NULL)
  sprintf("The interval is at the scale of the data: %s over %d forests regrown on subsamples of %d cases",
          if (identical(interval$method, "jackknife")) "delete-d jackknife" else "subsampling",
          interval$n_subsamples, interval$subsample_size)
}

# The error measure of a result, as a phrase.
result_measure <- function(x) error_measure(attr(x, "forest_type"), attr(x, "measure"))

# The title of a result's plots.
result_title <- function(x) {
  switch(attr(x, "method") %||% "permutation",
    projected = "Grouped projected importance",
    conditional = "Grouped conditional permutation importance",
    "Grouped permutation importance"
  )
}

# The rows to print, in their order or by decreasing importance.
shown_rows <- function(table, n, sort) {
  n_groups <- nrow(table)
  if (is.null(n)) n <- if (n_groups > 40L) 20L else n_groups
  order <- if (sort) order(table$importance, decreasing = TRUE, na.last = TRUE) else seq_len(n_groups)
  utils::head(order, min(n, n_groups))
}

# The columns of each group, found by the group's name; a row whose group
# the result does not know (after a join, say) has none.
group_members <- function(x, groups) {
  members <- attr(x, "members")
  lapply(groups, function(g) if (!is.null(members) && g %in% names(members)) members[[g]] else character())
}

# The printed columns, from the one kept at any width to the first left out.
importance_columns <- function(table, members, digits, conf_level, width) {
  scale <- c(table$importance, table$importance_per_variable, table$std_error, table$conf_low,
             table$conf_high)
  numbers <- function(values) number_cells(values, digits, scale)
  columns <- list(
    group_column(table$group, width),
    table_column("vars", table$n_variables, drop = 6L),
    table_column("importance", numbers(table$importance)),
    table_column("per var", numbers(table$importance_per_variable), drop = 9L),
    table_column("std error", numbers(table$std_error), drop = 8L)
  )
  if (!is.null(table$conf_low)) {
    header <- if (is.null(conf_level)) "interval" else paste0(format(100 * conf_level), "% interval")
    columns <- c(columns, list(table_column(header, interval_cells(table$conf_low, table$conf_high,
                                                                   digits, scale), drop = 3L)))
  }
  probabilities <- c(table$p_value, table$p_adjusted)
  if (!is.null(table$p_value)) {
    columns <- c(columns, list(table_column("p_value", number_cells(table$p_value, digits,
                                                                    probabilities), drop = 4L)))
  }
  if (!is.null(table$p_adjusted)) {
    columns <- c(columns, list(table_column("p_adjusted", number_cells(table$p_adjusted, digits,
                                                                       probabilities), drop = 2L)))
  }
  if (!is.null(table$height)) {
    columns <- c(columns, list(table_column("height", number_cells(table$height, digits),
                                            drop = 5L)))
  }
  member_text <- vapply(members, paste, character(1), collapse = ", ")
  c(columns, list(table_column("members", member_text, align = "left", drop = 7L,
                               min_width = 12L, shorten = shorten_lists(members))))
}

# The group names, which every table starts with: long ones are shortened
# to a quarter of the width before other columns are left out, and further
# only when nothing else is left to leave out.
group_column <- function(groups, width, header = "group") {
  table_column(header, groups, align = "left", min_width = 10L,
               soft_width = max(16L, as.integer(width) %/% 4L))
}

more_groups_note <- function(n_more, sort) {
  if (n_more == 0L) return(NULL)
  paste0(n_more, " more group", if (n_more == 1L) "" else "s", ": print(x, n = Inf) shows all",
         if (!sort) ", print(x, sort = TRUE) the most important first")
}

dropped_columns_note <- function(dropped, width) {
  if (length(dropped) == 0L) return(NULL)
  sprintf("Not shown at width %d: %s (see as.data.frame(x))", width,
          paste(dropped, collapse = ", "))
}

# Said when a group's members were cut short or left out.
members_note <- function(members, printed) {
  if (all(lengths(members) == 0L)) return(NULL)
  if (!"members" %in% printed$shortened) return(NULL)
  "Every group's members: as.data.frame(x)$members"
}

note_lines <- function(notes, width) {
  unlist(lapply(notes, function(note) wrapped_lines(paste("#", note), width, exdent = 2L)))
}

# The per-class importances, one column per class, for a result split by
# class.
class_table_lines <- function(x, table, digits, width) {
  levels <- dimnames(attr(x, "class_increase"))[[3]]
  if (is.null(levels)) return(character())
  estimates <- table[paste0("importance_", levels)]
  if (ncol(estimates) == 0L) return(character())
  scale <- unlist(estimates, use.names = FALSE)
  columns <- lapply(seq_along(levels), function(c) {
    table_column(levels[c], number_cells(estimates[[c]], digits, scale), min_width = 8L)
  })
  note <- wrapped_lines(paste0(class_columns_note(attr(x, "forest_type")),
                               "; standard errors in as.data.frame(x), intervals in tidy(x):"),
                        width)
  blocks <- table_blocks(group_column(table$group, width), columns, width)
  c("", note, unlist(lapply(seq_along(blocks), function(b) c(if (b > 1L) "", blocks[[b]]))))
}

# Subsets of rows keep the class, and the per-group attributes follow the
# rows kept, as long as every column is kept and no group is repeated;
# otherwise the result is a plain data frame: of the columns asked for, or
# of all of them and the members.
#' @export
`[.quorvane_importance` <- function(x, ...) {
  out <- NextMethod()
  if (!is.data.frame(out)) return(out)
  if (!identical(names(out), names(x))) return(plain_table(out))
  at <- match(out$group, x$group)
  if (anyNA(at) || anyDuplicated(at) > 0L) {
    return(with_members(plain_table(out), group_members(x, out$group)))
  }
  kept <- attributes(x)
  kept[c("names", "row.names")] <- attributes(out)[c("names", "row.names")]
  for (name in c("tree_increase", "null_importance")) {
    if (!is.null(kept[[name]])) kept[[name]] <- kept[[name]][, at, drop = FALSE]
  }
  kept$class_increase <- subset_class_increase(kept$class_increase, at)
  if (!is.null(kept$members)) kept$members <- kept$members[out$group]
  attributes(out) <- kept
  out
}

#' @rdname print.quorvane_importance
#' @export
as.data.frame.quorvane_importance <- function(x, row.names = NULL, optional = FALSE, ...) {  # nolint: object_name_linter. The generic's arguments.
  with_members(plain_table(x), group_members(x, x$group))
}

#' @rdname print.quorvane_importance
#' @param deparse.level Not used.
#' @export
rbind.quorvane_importance <- function(..., deparse.level = 1) {  # nolint: object_name_linter. The generic's arguments.
  pieces <- lapply(list(...), function(piece) {
    if (inherits(piece, "quorvane_importance")) as.data.frame(piece) else piece
  })
  do.call(rbind.data.frame, c(pieces, stringsAsFactors = FALSE))
}

# The columns of a result without its attributes and classes.
plain_table <- function(x) {
  columns <- stats::setNames(lapply(seq_along(x), function(j) .subset2(x, j)), names(x))
  structure(columns, row.names = .set_row_names(nrow(x)), class = "data.frame")
}

with_members <- function(table, members) {
  if (nrow(table) > 0L) table$members <- members else table$members <- list()
  table
}
