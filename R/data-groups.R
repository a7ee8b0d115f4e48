# Turning the user's description of variable groups into forest variable
# indices. Groups are described in terms of the columns of `x`; the forest
# knows its variables by name, so every group member is matched from a
# column of `x` to a forest variable.

# Resolves `groups` against the columns of `x`. Returns a list with
#   names    the group names (unique, never empty),
#   columns  for each group the labels of its columns, for display,
#   members  for each group the 0-based forest variable indices.
# Every fault found is reported in one error.
resolve_groups <- function(groups, x, forest, arg = "groups",
                           call = parent.frame()) {
  columns <- colnames(x)
  n_columns <- ncol(x)
  variables <- column_variables(x, forest, call = call)
  column_list <- group_column_list(groups, columns, n_columns, arg, call)
  positions <- match_group_columns(column_list, columns, n_columns, arg, call)
  group_names <- name_groups(names(column_list), positions, columns, call)
  check_group_variables(positions, group_names, variables, columns, arg, call)
  labels <- column_labels(columns, n_columns)
  flat <- unlist(positions, use.names = FALSE)
  sizes <- lengths(positions)
  list(
    names = group_names,
    columns = split_by_group(labels[flat], sizes),
    members = split_by_group(variables[flat] - 1L, sizes)
  )
}

# `values` cut into consecutive pieces of the given sizes, an unnamed list.
split_by_group <- function(values, sizes) {
  unname(split(values, factor(rep.int(seq_along(sizes), sizes), levels = seq_along(sizes))))
}

column_labels <- function(columns, n_columns) {
  if (is.null(columns)) paste0("column ", seq_len(n_columns)) else columns
}

# The groups as a list of column names or positions, whichever form the
# user chose. A vector with one label per column becomes one group per
# distinct label, in order of appearance (level order for a factor).
group_column_list <- function(groups, columns, n_columns, arg, call) {
  if (is.data.frame(groups)) {
    abort_quorvane("groups", c(
      "{.arg {arg}} must be a list of groups or a vector naming the group of each column, not a data frame.",
      i = "For a table of columns and groups, use {.code split(columns, group)}."
    ), call = call)
  }
  if (is.list(groups)) {
    if (length(groups) == 0L) {
      abort_quorvane("groups", "{.arg {arg}} must hold at least one group.", call = call)
    }
    return(groups)
  }
  all_missing <- is.logical(groups) && all(is.na(groups))
  if (!is.atomic(groups) || !(is.character(groups) || is.factor(groups) ||
                              is.numeric(groups) || all_missing)) {
    abort_quorvane("groups", c(
      "{.arg {arg}} must be a list of column names or positions, or a vector naming the group of each column of {.arg x}.",
      x = "It is {.obj_type_friendly {groups}}."
    ), call = call)
  }
  if (length(groups) != n_columns) {
    abort_quorvane("groups", c(
      "{.arg {arg}} must be a list of groups, or a vector with one entry per column of {.arg x}.",
      x = "It is a vector of length {length(groups)}, and {.arg x} has {n_columns} column{?s}.",
      i = "To give the members of groups, use a list, e.g. {.code list(a = c(\"x1\", \"x2\"))}."
    ), call = call)
  }
  labels <- as.character(groups)
  if (any(!is.na(labels) & labels == "")) {
    abort_quorvane("groups", c(
      "{.arg {arg}} names an empty group for column{?s} {.val {which(labels == '')}}.",
      i = "Use {.code NA} for a column in no group."
    ), call = call)
  }
  present <- unique(labels[!is.na(labels)])
  if (length(present) == 0L) {
    abort_quorvane("groups", "{.arg {arg}} puts no column in any group: every entry is {.code NA}.",
                   call = call)
  }
  if (is.character(groups) || is.factor(groups)) {
    check_labels_own_columns(labels, present, columns, arg, call)
  }
  if (is.factor(groups)) present <- intersect(levels(groups), present)
  split(seq_along(labels), factor(labels, levels = present))
}

# A label that is the name of a column of `x` reads as that column. When
# the group it labels does not hold that column, the vector was most likely
# meant as a list of columns (`rev(names(x))`), and the result would show one
# column's importance under another column's name. Numbers are not checked:
# they are group numbers (from cutree() or kmeans()), printed as such.
check_labels_own_columns <- function(labels, present, columns, arg, call) {
  if (is.null(columns)) return(invisible())
  named <- present[present %in% columns]
  own <- labels[match(named, columns)]
  astray <- named[is.na(own) | own != named]
  if (length(astray) == 0L) return(invisible())
  shown <- utils::head(astray, 3L)
  held <- lapply(shown, function(label) columns[which(labels == label)])
  bullets <- indexed_bullets(length(shown), paste(
    "Group {.val {shown[[k]]}} would hold {.val {held[[k]]}},",
    "not the column {.val {shown[[k]]}}."
  ))
  listed <- labels[!is.na(labels)]
  per_column <- if (!anyDuplicated(listed) && all(listed %in% columns)) {
    c(i = "For one group per column, give the names as a list: {.code as.list({arg})}.")
  }
  example <- paste0("list(group = ", deparse1(utils::head(astray, 2L)), ")")
  abort_quorvane("groups", c(
    paste("{.arg {arg}} is read as the group label of each column of {.arg x},",
          "but it names columns of {.arg x} that the groups so labelled do not hold."),
    bullets,
    if (length(astray) > length(shown)) c(" " = "... and {length(astray) - length(shown)} more."),
    per_column,
    i = "To list the columns of each group, give a list, e.g. {.code {example}}."
  ), call = call)
}

# Column positions (1-based) of every group, or one error listing every
# group whose members are not a clean set of columns of `x`.
match_group_columns <- function(column_list, columns, n_columns, arg, call) {
  problems <- new_problems()
  shown <- display_names(names(column_list), length(column_list))
  positions <- vector("list", length(column_list))
  column_list <- lapply(column_list, function(m) if (is.factor(m)) as.character(m) else m)
  named_at <- named_member_positions(column_list, columns)
  for (g in seq_along(column_list)) {
    members <- column_list[[g]]
    if (!is.atomic(members) || is.logical(members) && !all(is.na(members)) ||
        !(is.character(members) || is.numeric(members) || is.logical(members))) {
      problems <- add_problem(problems, shown[g], NULL,
                              "must be column names or positions, not {.obj_type_friendly {detail}}.",
                              detail = members)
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
      at <- named_at[[g]]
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

# For each group given by column names, the names' positions in `columns`,
# matched all at once: one match() per group would hash `columns` again for
# every group.
named_member_positions <- function(column_list, columns) {
  named <- vapply(column_list, is.character, logical(1))
  at <- vector("list", length(column_list))
  if (is.null(columns) || !any(named)) return(at)
  matched <- match(unlist(column_list[named], use.names = FALSE), columns)
  at[named] <- split_by_group(matched, lengths(column_list[named]))
  at
}

# Names for the groups: the user's where given, otherwise the members' names
# joined for a short group, or "group k". A generated name that another
# group holds or would generate, or that an earlier group took, falls back
# to "group k", then to "group k (2)", "group k (3)", ...
name_groups <- function(given_names, positions, columns, call) {
  n_groups <- length(positions)
  given <- user_names(given_names, n_groups)
  named <- given[!is.na(given)]
  if (anyDuplicated(named)) {
    repeated <- unique(named[duplicated(named)])
    abort_quorvane("groups", c(
      "Group names must be unique.",
      x = "Repeated: {.val {repeated}}."
    ), call = call)
  }
  unnamed <- which(is.na(given))
  generated <- generated_names(positions[unnamed], unnamed, columns)
  given[unnamed] <- generated
  held <- c(named, generated)
  distinct <- unique(held)
  counts <- tabulate(match(held, distinct), length(distinct))
  holders <- counts[match(generated, distinct)]
  # Only a name held twice, or one shaped like a fallback that an earlier
  # group may take, can lose its place; the other groups keep theirs.
  contested <- holders > 1L | grepl("^group [0-9]+( \\([0-9]+\\))?$", generated)
  taken <- name_counts(distinct, counts)
  for (k in which(contested)) {
    own <- generated[k]
    candidate <- own
    if (name_count(taken, candidate) > 1L) {
      numbered <- paste0("group ", unnamed[k])
      candidate <- numbered
      suffix <- 1L
      while (name_count(taken, candidate) > (candidate == own)) {
        suffix <- suffix + 1L
        candidate <- paste0(numbered, " (", suffix, ")")
      }
      add_name(taken, candidate)
    }
    given[unnamed[k]] <- candidate
  }
  given
}

# The members' names joined for a group of up to three columns, else
# "group k"; `numbers` are the groups' positions.
generated_names <- function(positions, numbers, columns) {
  names <- paste0("group ", numbers)
  if (is.null(columns)) return(names)
  sizes <- lengths(positions)
  for (size in 1:3) {
    at <- which(sizes == size)
    if (length(at) == 0L) next
    members <- matrix(columns[unlist(positions[at], use.names = FALSE)], nrow = size)
    parts <- lapply(seq_len(size), function(i) members[i, ])
    names[at] <- do.call(paste, c(parts, sep = " + "))
  }
  names
}

# How often each name is held or proposed, in a hashed environment so that
# a look-up does not grow with the number of groups. Keys carry a prefix
# because an environment takes no empty name.
name_counts <- function(names, counts) {
  list2env(stats::setNames(as.list(counts), paste0(":", names)),
           envir = new.env(hash = TRUE, size = max(29L, length(names))))
}

name_count <- function(counts, name) {
  get0(paste0(":", name), envir = counts, inherits = FALSE, ifnotfound = 0L)
}

add_name <- function(counts, name) {
  assign(paste0(":", name), name_count(counts, name) + 1L, envir = counts)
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
# Group names, values and the `detail` a text refers to as `{detail}` enter
# the message as interpolated data, never as template text, so braces in
# user names or classes are shown as they are and never run.
new_problems <- function() {
  list(groups = list(), values = list(), details = list(), texts = character())
}

add_problem <- function(problems, group, values, text, detail = NULL) {
  k <- length(problems$texts) + 1L
  problems$groups[[k]] <- group
  problems$values[k] <- list(values)
  problems$details[k] <- list(detail)
  problems$texts[k] <- text
  problems
}

report_problems <- function(problems, headline, arg, call, shown = 5L) {
  n <- length(problems$texts)
  if (n == 0L) return(invisible())
  p_group <- problems$groups
  p_values <- problems$values
  p_detail <- problems$details
  bullets <- vapply(seq_len(min(n, shown)), function(k) {
    values <- if (is.null(p_values[[k]])) "" else paste0(" {.val {p_values[[", k, "]]}}")
    text <- gsub("{detail}", paste0("{p_detail[[", k, "]]}"), problems$texts[k], fixed = TRUE)
    paste0("Group {.val {p_group[[", k, "]]}} ", text, values)
  }, character(1))
  names(bullets) <- rep("x", length(bullets))
  if (n > shown) bullets <- c(bullets, i = paste0("... and ", n - shown, " more problem", if (n - shown > 1) "s", "."))
  abort_quorvane("groups", c(headline, bullets), call = call)
}

# `n` "x" bullets from `template`, the k-th reading the k-th element of the
# lists it names as `[[k]]`: the values stay data in the caller's frame and
# never become template text.
indexed_bullets <- function(n, template) {
  bullets <- vapply(seq_len(n), function(k) {
    gsub("[[k]]", paste0("[[", k, "]]"), template, fixed = TRUE)
  }, character(1))
  stats::setNames(bullets, rep("x", n))
}
