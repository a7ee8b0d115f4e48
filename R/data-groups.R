# Turning the user's description of variable groups into forest variable
# indices. Groups are described in terms of the columns of `x`; the forest
# knows its variables by name, so every group member is matched from a
# column of `x` to a forest variable.

# Resolves `groups` against the columns of `x`. Returns a list with
#   names    the group names (unique, never empty),
#   columns  for each group the labels of its columns, for display,
#   members  for each group the 0-based forest variable indices (with
#            `split`; without, NULL),
#   flat     without `split`, the members of all groups one after the
#            other (else NULL),
#   sizes    the number of members of each group.
# Every fault found is reported in one error. The members of all groups are
# matched, checked and cut into groups together, so that the cost grows
# with the number of members and not with R calls per group.
resolve_groups <- function(groups, x, forest, arg = "groups",
                           call = parent.frame(), split = TRUE) {
  columns <- colnames(x)
  n_columns <- ncol(x)
  variables <- column_variables(x, forest, call = call)
  column_list <- group_column_list(groups, columns, n_columns, arg, call)
  # A forest's predictor names are checked distinct when it is built, so
  # columns that are those names hold no name twice.
  distinct_columns <- identical(columns, forest$variable_names)
  matched <- match_group_columns(column_list, columns, n_columns, arg, call, distinct_columns)
  group_names <- name_groups(names(column_list), matched, columns, call, distinct_columns)
  member_variables <- variables[matched$flat]
  check_group_variables(matched, member_variables, group_names, columns, n_columns, arg, call)
  list(
    names = group_names,
    columns = group_labels(column_list, matched, column_labels(columns, n_columns)),
    members = if (split) split_by_group(member_variables - 1L, matched$sizes),
    flat = if (!split) member_variables - 1L,
    sizes = matched$sizes
  )
}

# The labels of every group's columns. A group given as a plain character
# vector whose names were found as they are (`own_labels`) holds its labels
# already; only the others are cut from `labels`.
group_labels <- function(column_list, matched, labels) {
  own <- matched$own_labels
  if (all(own)) return(unname(column_list))
  pieces <- unname(column_list)
  cut <- !own
  pieces[cut] <- split_by_group(labels[matched$flat[rep.int(cut, matched$sizes)]],
                                matched$sizes[cut])
  pieces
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
  columns_by_label(labels, present)
}

# The positions of the labels, one group per label of `present` (in its
# order, named after it), each in increasing order; NA labels in none. What
# split() by a factor of these levels gives, without building the factor.
columns_by_label <- function(labels, present) {
  codes <- match(labels, present)
  in_order <- order(codes, na.last = NA, method = "radix")
  stats::setNames(split_by_group(in_order, tabulate(codes, length(present))), present)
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

# Column positions (1-based) of every group's members, one after the other
# (`flat`), the groups' sizes, and which groups are character vectors
# without attributes found as they are, their own labels (`own_labels`);
# or one error listing every group whose members are not a clean set of
# columns of `x`. Groups of plain names, factors or numbers are matched and
# checked all at once; a group of another kind, and one found faulty, is
# looked at on its own, which says what is wrong with it.
# `distinct_columns`: `columns` hold no name twice.
match_group_columns <- function(column_list, columns, n_columns, arg, call, distinct_columns) {
  read <- read_groups(column_list, columns %||% character(), distinct_columns)
  # Plain names all found, none twice in a group, are their own labels.
  if (read$clean) return(list(flat = read$positions, sizes = read$sizes, own_labels = read$bare))
  kinds <- read$kinds
  sizes <- read$sizes
  # A classed group's length is what its class says it is.
  other <- kinds == element_kind[["other"]]
  if (any(other)) sizes[other] <- lengths(column_list[other])
  plain <- kinds %in% c(number_kinds, element_kind[c("text", "factor")])
  plain_at <- plain_group_positions(column_list, read, sizes, plain, columns, n_columns)
  at <- plain_at$at
  faulty <- !plain | sizes == 0L
  # Members of one group share its number; among singletons none repeats.
  group_of <- if (all(sizes == 1L)) seq_along(sizes) else rep.int(seq_along(sizes), sizes)
  repeated <- if (any(sizes > 1L)) duplicated(group_of * (n_columns + 1) + at) else FALSE
  faulty[group_of[is.na(at) | repeated]] <- TRUE
  if (!any(faulty)) return(list(flat = at, sizes = sizes, own_labels = plain_at$own_labels))
  shown <- display_names(names(column_list), length(column_list))
  alone <- which(faulty)
  checked <- lapply(alone, function(g) {
    one_group_positions(column_list[[g]], shown[g], columns, n_columns)
  })
  problems <- new_problems()
  for (found in checked) {
    if (is.null(found$problem)) next
    problems <- do.call(add_problem, c(list(problems), found$problem))
  }
  report_problems(problems, "Can't use {.arg {arg}}.", arg, call)
  pieces <- split_by_group(at, sizes)
  pieces[alone] <- lapply(checked, `[[`, "at")
  own_labels <- plain_at$own_labels
  own_labels[alone] <- FALSE
  list(flat = unlist(pieces, use.names = FALSE) %||% integer(), sizes = lengths(pieces),
       own_labels = own_labels)
}

# The positions of the members of the groups of plain names, factors and
# numbers (`at`), NA for any member that is missing, not a column of `x` or
# not a whole number from 1 to the number of columns; the members of other
# groups are NA too. `own_labels`: the groups that are character vectors
# without attributes whose names were all found as the very strings of the
# column names, and so are the labels of their columns. `read`: the groups
# as read_groups() read them.
plain_group_positions <- function(column_list, read, sizes, plain, columns, n_columns) {
  kinds <- read$kinds
  member_kind <- if (all(kinds == kinds[1L])) kinds[1L] else rep.int(kinds, sizes)
  at <- rep(NA_integer_, sum(sizes))
  own_labels <- logical(length(column_list))
  text_groups <- kinds == element_kind[["text"]]
  if (any(text_groups) && !is.null(columns)) {
    positions <- read$positions
    if (anyNA(positions)) {
      positions <- text_group_positions(column_list[text_groups], columns)
    } else {
      own_labels <- read$bare & text_groups
    }
    at[member_kind == element_kind[["text"]]] <- positions
  }
  factor_groups <- kinds == element_kind[["factor"]]
  if (any(factor_groups) && !is.null(columns)) {
    at[member_kind == element_kind[["factor"]]] <-
      text_group_positions(column_list[factor_groups], columns)
  }
  numbers <- plain & kinds %in% number_kinds
  if (any(numbers)) {
    values <- unlist(column_list[numbers], use.names = FALSE)
    whole <- !is.na(values) & values == trunc(values) & values >= 1 & values <= n_columns
    values[!whole] <- NA
    at[member_kind %in% number_kinds] <- as.integer(values)
  }
  list(at = at, own_labels = own_labels)
}

# The positions in `columns` of the names held by `groups`, character
# vectors or factors, one after the other; NA for NA.
text_group_positions <- function(groups, columns) {
  text <- as.character(unlist(groups, use.names = FALSE))
  matched <- match(text, columns)
  matched[is.na(text)] <- NA_integer_
  matched
}

# One group's column positions (`at`), or the `problem` that stops it (the
# arguments of add_problem()).
one_group_positions <- function(members, shown, columns, n_columns) {
  fault <- function(values, text, detail = NULL) {
    list(problem = list(shown, values, text, detail = detail))
  }
  if (is.factor(members)) members <- as.character(members)
  if (!is.atomic(members) || is.logical(members) && !all(is.na(members)) ||
      !(is.character(members) || is.numeric(members) || is.logical(members))) {
    return(fault(NULL, "must be column names or positions, not {.obj_type_friendly {detail}}.",
                 detail = members))
  }
  if (length(members) == 0L) return(fault(NULL, "has no columns."))
  if (anyNA(members)) return(fault(NULL, "holds a missing value."))
  if (is.character(members)) {
    if (is.null(columns)) {
      return(fault(members, "names columns, but {.arg x} has no column names:"))
    }
    at <- match(members, columns)
    if (anyNA(at)) return(fault(members[is.na(at)], "names columns not in {.arg x}:"))
  } else {
    bad <- members != trunc(members) | members < 1 | members > n_columns
    if (any(bad)) {
      return(fault(members[bad], paste0("has positions that are not whole numbers from 1 to ",
                                        n_columns, ":")))
    }
    at <- as.integer(members)
  }
  repeated <- unique(at[duplicated(at)])
  if (length(repeated) > 0L) {
    return(fault(column_labels(columns, n_columns)[repeated], "lists a column more than once:"))
  }
  list(at = at)
}

# Names for the groups: the user's where given, otherwise the members' names
# joined for a short group, or "group k". A generated name that another
# group holds or would generate, or that an earlier group took, falls back
# to "group k", then to "group k (2)", "group k (3)", ...
# `distinct_columns`: `columns` hold no name twice.
name_groups <- function(given_names, matched, columns, call, distinct_columns) {
  n_groups <- length(matched$sizes)
  given <- if (!is.null(given_names)) user_names(given_names, n_groups)
  named <- if (is.null(given)) character() else given[!is.na(given)]
  if (first_repeated(named)) {
    repeated <- unique(named[duplicated(named)])
    abort_quorvane("groups", c(
      "Group names must be unique.",
      x = "Repeated: {.val {repeated}}."
    ), call = call)
  }
  none_named <- length(named) == 0L
  unnamed <- if (none_named) seq_len(n_groups) else which(is.na(given))
  generated <- generated_names(matched, unnamed, columns)
  if (none_named) given <- generated else given[unnamed] <- generated
  held <- if (none_named) generated else c(named, generated)
  # Without a name held twice no group falls back to another name, and so
  # none can take a name another group holds. Unnamed singletons of
  # distinct columns hold the same name twice only where they hold the
  # same column twice.
  repeated <- if (distinct_columns && none_named && all(matched$sizes == 1L)) {
    any(tabulate(matched$flat, length(columns)) > 1L)
  } else {
    first_repeated(held)
  }
  if (!repeated) return(given)
  distinct <- unique(held)
  counts <- tabulate(match(held, distinct), length(distinct))
  # Only a name held twice, or one shaped like a fallback that an earlier
  # group may take, can lose its place; the other groups keep theirs.
  contested <- counts[match(generated, distinct)] > 1L |
    grepl("^group [0-9]+( \\([0-9]+\\))?$", generated)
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
# "group k"; `numbers` are the groups' positions among all groups, whose
# members `matched` holds.
generated_names <- function(matched, numbers, columns) {
  if (is.null(columns)) return(paste0("group ", numbers))
  # Singletons: the k-th member is the k-th group's, and all columns in
  # their order are named as they are.
  if (all(matched$sizes == 1L)) {
    at <- if (length(numbers) == length(matched$sizes)) matched$flat else matched$flat[numbers]
    return(single_names(if (is_every_position(at, columns)) columns else columns[at]))
  }
  sizes <- matched$sizes[numbers]
  names <- character(length(numbers))
  starts <- (cumsum(matched$sizes) - matched$sizes)[numbers]
  for (size in 1:3) {
    at <- which(sizes == size)
    if (length(at) == 0L) next
    parts <- lapply(seq_len(size), function(i) columns[matched$flat[starts[at] + i]])
    names[at] <- if (size == 1L) single_names(parts[[1]]) else do.call(paste, c(parts, sep = " + "))
  }
  long <- sizes > 3L
  names[long] <- paste0("group ", numbers[long])
  names
}

# Whether `at` is 1, 2, ..., length(values) and `values` has no attributes:
# `values[at]` is then `values` itself.
is_every_position <- function(at, values) {
  n <- length(values)
  is.null(attributes(values)) && length(at) == n &&
    (n == 0L || at[1L] == 1L && !is.unsorted(at, strictly = TRUE) && at[n] == n)
}

# A single name is its own label; paste() would only spell a missing one.
single_names <- function(names) {
  if (anyNA(names)) paste(names) else names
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
# `member_variables`: the forest variable of each member, NA for none.
check_group_variables <- function(matched, member_variables, group_names, columns, n_columns,
                                  arg, call) {
  if (!anyNA(member_variables)) return(invisible())
  unused <- is.na(member_variables)
  labels <- column_labels(columns, n_columns)
  group_of <- rep.int(seq_along(matched$sizes), matched$sizes)[unused]
  faulty <- unique(group_of)
  held <- split_by_group(labels[matched$flat[unused]], tabulate(group_of)[faulty])
  problems <- new_problems()
  for (k in seq_along(faulty)) {
    problems <- add_problem(problems, group_names[faulty[k]], held[[k]],
                            "holds columns that are not predictors of the forest:")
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
