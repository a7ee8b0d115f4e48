# Turning the user's description of variable groups into forest variable
# indices. Groups are described in terms of the columns of `x`; the forest
# knows its variables by name, so every group member is matched from a
# column of `x` to a forest variable.

# The forest variable (1-based) behind each column of `x`, NA for a column
# the forest does not use. Without column names the columns can only be the
# forest's variables in the forest's order.
column_variables <- function(x, forest) {
  columns <- colnames(x)
  if (is.null(columns)) {
    n_columns <- ncol(x)
    if (n_columns == length(forest$variable_names)) {
      return(seq_len(n_columns))
    }
    return(rep(NA_integer_, n_columns))
  }
  match(columns, forest$variable_names)
}

# Resolves `groups` against the columns of `x`. Returns a list with
#   names    the group names (unique, never empty),
#   columns  for each group the labels of its columns, for display,
#   members  for each group the 0-based forest variable indices.
# Every fault found is reported in one error.
resolve_groups <- function(groups, x, forest, arg = "groups",
                           call = parent.frame()) {
  columns <- colnames(x)
  n_columns <- ncol(x)
  variables <- column_variables(x, forest)
  column_list <- group_column_list(groups, n_columns, arg, call)
  positions <- match_group_columns(column_list, columns, n_columns, arg, call)
  group_names <- name_groups(names(column_list), positions, columns, call)
  check_group_variables(positions, group_names, variables, columns, arg, call)
  labels <- column_labels(columns, n_columns)
  list(
    names = group_names,
    columns = lapply(positions, function(p) labels[p]),
    members = lapply(positions, function(p) variables[p] - 1L)
  )
}

column_labels <- function(columns, n_columns) {
  if (is.null(columns)) paste0("column ", seq_len(n_columns)) else columns
}

# The groups as a list of column names or positions, whichever form the
# user chose. A vector with one label per column becomes one group per
# distinct label, in order of appearance (level order for a factor).
group_column_list <- function(groups, n_columns, arg, call) {
  if (is.data.frame(groups)) {
    cli::cli_abort(c(
      "{.arg {arg}} must be a list of groups or a vector naming the group of each column, not a data frame.",
      i = "For a table of columns and groups, use {.code split(columns, group)}."
    ), call = call)
  }
  if (is.list(groups)) {
    if (length(groups) == 0L) {
      cli::cli_abort("{.arg {arg}} must hold at least one group.", call = call)
    }
    return(groups)
  }
  all_missing <- is.logical(groups) && all(is.na(groups))
  if (!is.atomic(groups) || !(is.character(groups) || is.factor(groups) ||
                              is.numeric(groups) || all_missing)) {
    cli::cli_abort(c(
      "{.arg {arg}} must be a list of column names or positions, or a vector naming the group of each column of {.arg x}.",
      x = "It is {.obj_type_friendly {groups}}."
    ), call = call)
  }
  if (length(groups) != n_columns) {
    cli::cli_abort(c(
      "{.arg {arg}} must be a list of groups, or a vector with one entry per column of {.arg x}.",
      x = "It is a vector of length {length(groups)}, and {.arg x} has {n_columns} column{?s}.",
      i = "To give the members of groups, use a list, e.g. {.code list(a = c(\"x1\", \"x2\"))}."
    ), call = call)
  }
  labels <- as.character(groups)
  if (any(!is.na(labels) & labels == "")) {
    cli::cli_abort(c(
      "{.arg {arg}} names an empty group for column{?s} {.val {which(labels == '')}}.",
      i = "Use {.code NA} for a column in no group."
    ), call = call)
  }
  present <- unique(labels[!is.na(labels)])
  if (length(present) == 0L) {
    cli::cli_abort("{.arg {arg}} puts no column in any group: every entry is {.code NA}.",
                   call = call)
  }
  if (is.factor(groups)) present <- intersect(levels(groups), present)
  split_positions <- lapply(present, function(label) which(labels == label))
  names(split_positions) <- present
  split_positions
}

# Column positions (1-based) of every group, or one error listing every
# group whose members are not a clean set of columns of `x`.
match_group_columns <- function(column_list, columns, n_columns, arg, call) {
  problems <- new_problems()
  shown <- display_names(names(column_list), length(column_list))
  positions <- vector("list", length(column_list))
  for (g in seq_along(column_list)) {
    members <- column_list[[g]]
    if (is.factor(members)) members <- as.character(members)
    if (!is.atomic(members) || is.logical(members) && !all(is.na(members)) ||
        !(is.character(members) || is.numeric(members) || is.logical(members))) {
      problems <- add_problem(problems, shown[g], NULL,
                              "must be column names or positions, not {type}.",
                              type = obj_type(members))
      next
    }
    if (length(members) == 0L) {
      problems <- add_problem(problems, shown[g], NULL, "has no columns.")
      next
    }
    if (anyNA(members)) {
      problems <- add_problem(problems, shown[g], NULL, "holds a missing value.")
      next
    }
    if (is.character(members)) {
      if (is.null(columns)) {
        problems <- add_problem(problems, shown[g], members,
                                "names columns, but {.arg x} has no column names:")
        next
      }
      at <- match(members, columns)
      if (anyNA(at)) {
        problems <- add_problem(problems, shown[g], members[is.na(at)],
                                "names columns not in {.arg x}:")
        next
      }
    } else {
      bad <- members != trunc(members) | members < 1 | members > n_columns
      if (any(bad)) {
        problems <- add_problem(problems, shown[g], members[bad],
                                paste0("has positions that are not whole numbers from 1 to ",
                                       n_columns, ":"))
        next
      }
      at <- as.integer(members)
    }
    repeated <- unique(at[duplicated(at)])
    if (length(repeated) > 0L) {
      problems <- add_problem(problems, shown[g],
                              column_labels(columns, n_columns)[repeated],
                              "lists a column more than once:")
      next
    }
    positions[[g]] <- at
  }
  report_problems(problems, "Can't use {.arg {arg}}.", arg, call)
  positions
}

# Names for the groups: the user's where given, otherwise the members' names
# joined for a short group, or "group k".
name_groups <- function(given_names, positions, columns, call) {
  n_groups <- length(positions)
  numbered <- paste0("group ", seq_len(n_groups))
  given <- user_names(given_names, n_groups)
  named <- given[!is.na(given)]
  if (anyDuplicated(named)) {
    repeated <- unique(named[duplicated(named)])
    cli::cli_abort(c(
      "Group names must be unique.",
      x = "Repeated: {.val {repeated}}."
    ), call = call)
  }
  generated <- vapply(seq_len(n_groups), function(g) {
    p <- positions[[g]]
    if (!is.null(columns) && length(p) <= 3L) paste(columns[p], collapse = " + ")
    else numbered[g]
  }, character(1))
  unnamed <- which(is.na(given))
  for (g in unnamed) {
    taken <- c(given[-g], generated[setdiff(unnamed, g)])
    candidate <- generated[g]
    if (candidate %in% taken) candidate <- numbered[g]
    suffix <- 1L
    while (candidate %in% taken) {
      suffix <- suffix + 1L
      candidate <- paste0(numbered[g], " (", suffix, ")")
    }
    given[g] <- candidate
  }
  given
}

# The names the user gave, NA where none was given.
user_names <- function(given_names, n_groups) {
  if (is.null(given_names)) return(rep(NA_character_, n_groups))
  given_names[!is.na(given_names) & given_names == ""] <- NA_character_
  given_names
}

# How a group is called in an error message before it has its final name.
display_names <- function(given_names, n_groups) {
  given <- user_names(given_names, n_groups)
  ifelse(is.na(given), paste0("group ", seq_len(n_groups)), given)
}

# Every member must be a variable of the forest; a column of `x` the forest
# never saw cannot be permuted into a change of its predictions.
check_group_variables <- function(positions, group_names, variables, columns,
                                  arg, call) {
  problems <- new_problems()
  labels <- column_labels(columns, length(variables))
  for (g in seq_along(positions)) {
    unused <- positions[[g]][is.na(variables[positions[[g]]])]
    if (length(unused) > 0L) {
      problems <- add_problem(problems, group_names[g], labels[unused],
                              "holds columns that are not predictors of the forest:")
    }
  }
  report_problems(problems, "Can't use {.arg {arg}}.", arg, call)
}

# A small collector of per-group problems, reported together as cli bullets.
# Group names and values enter the message as interpolated data, never as
# template text, so braces in user names are shown as they are.
new_problems <- function() list(groups = list(), values = list(), texts = character())

add_problem <- function(problems, group, values, text, type = NULL) {
  if (!is.null(type)) text <- sub("{type}", type, text, fixed = TRUE)
  k <- length(problems$texts) + 1L
  problems$groups[[k]] <- group
  problems$values[k] <- list(values)
  problems$texts[k] <- text
  problems
}

report_problems <- function(problems, headline, arg, call, shown = 5L) {
  n <- length(problems$texts)
  if (n == 0L) return(invisible())
  p_group <- problems$groups
  p_values <- problems$values
  bullets <- vapply(seq_len(min(n, shown)), function(k) {
    values <- if (is.null(p_values[[k]])) "" else paste0(" {.val {p_values[[", k, "]]}}")
    paste0("Group {.val {p_group[[", k, "]]}} ", problems$texts[k], values)
  }, character(1))
  names(bullets) <- rep("x", length(bullets))
  if (n > shown) bullets <- c(bullets, i = paste0("... and ", n - shown, " more problem", if (n - shown > 1) "s", "."))
  cli::cli_abort(c(headline, bullets), call = call)
}

obj_type <- function(x) cli::format_inline("{.obj_type_friendly {x}}")
