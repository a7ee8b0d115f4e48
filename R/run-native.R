# The calls into the compiled core: every .Call routine behind a function
# of its own, and the argument lists of the .C entry points.

# `values` in the given storage mode, the same object (no copy) when it
# already is.
as_storage <- function(values, mode) {
  if (storage.mode(values) != mode) storage.mode(values) <- mode
  values
}

# --- Forests ---------------------------------------------------------------

# Checks the per-tree lists of quorvane_forest() and flattens them into node
# arrays, with `missing_left` (1 where a split sends missing values left)
# when the forest says where they go; a list with a `fault` field describes
# the first fault found.
flatten_plain_forest <- function(left, right, split_var, split_point, value, missing_left,
                                 inbag, n_categories, class_values) {
  .Call(quorvane_plain_forest, left, right, split_var, split_point, value, missing_left, inbag,
        n_categories, class_values, conversion_thread_count())
}

# The same for the trees of a ranger forest, as ranger stores them. Both run
# on the threads of conversion_thread_count().
flatten_ranger_forest <- function(children, split_var, split_values, inbag,
                                  n_categories, class_values) {
  .Call(quorvane_ranger_forest, children, split_var, split_values, inbag, n_categories,
        class_values, conversion_thread_count())
}

# The number of out-of-bag cases of each tree, counted natively on the
# in-bag matrix in place: comparing the whole matrix in R would hold two
# temporaries of its size (160 MB for 100,000 cases and 200 trees).
out_of_bag_counts <- function(forest) {
  .Call(quorvane_out_of_bag_counts, as_storage(forest$inbag, "integer"), forest$n_trees)
}

# Whether some tree of the forest leaves a case out of its bag.
has_out_of_bag_case <- function(forest) {
  .Call(quorvane_has_out_of_bag_case, as_storage(forest$inbag, "integer"))
}

# Out-of-bag predictions of the whole forest from the case columns, computed
# natively on the columns and the forest's arrays in place.
oob_predictions <- function(forest, cases, threads = 1L) {
  leaf_field <- forest_kind(forest$type)$leaf
  classification <- identical(leaf_field, "node_class")
  leaf <- forest[[leaf_field]]
  .Call(quorvane_oob_predictions,
        cases,
        as_storage(forest$left_child, "integer"),
        as_storage(forest$right_child, "integer"),
        as_storage(forest$node_status, "integer"),
        as_storage(forest$split_point, "double"),
        as_storage(forest$split_var, "integer"),
        as_storage(leaf, if (classification) "integer" else "double"),
        as_storage(forest$tree_node_count, "integer"),
        as_storage(forest$n_categories, "integer"),
        as_storage(forest$inbag, "integer"),
        if (classification) length(forest$class_levels) else 0L,
        forest$missing_left,
        as.integer(threads))
}

# --- Importance --------------------------------------------------------------

# A prepared importance call: the forest's arrays, the case columns, the
# response and the groups checked once (the trees on `threads` threads) and
# held natively, for runs over ranges of trees. Free it with
# release_importance(). `conditioning`: NULL, or per group the 0-based
# predictors whose splits cut its cells. Named `members` name the columns of
# the per-tree increases. With `sizes` (the number of members of each
# group, named as `members` would be), `members` holds all groups' members
# in one integer vector, group after group.
prepare_importance <- function(forest, columns, response, members, measure, conditioning = NULL,
                               cases = FALSE, threads = 1L, sizes = NULL) {
  .Call(qv_importance_prepare, forest, columns, response, members, sizes, measure, conditioning,
        cases, as.integer(threads))
}

# Runs trees first ... first + count - 1 (0-based), taking no further tree
# once `seconds` have passed; returns the number of trees done. A run that
# ran short of memory or failed in a worker thread stops with an error.
# `tree_offset`: the number, in the whole forest, of the prepared forest's
# first tree when it holds a block of the forest's trees; the keyed streams
# are those of the whole forest's trees.
run_importance <- function(prepared, first, count, keyed, key, threads, seconds = Inf,
                           call = NULL, tree_offset = 0L) {
  outcome <- .Call(qv_importance_run, prepared, as.integer(first), as.integer(count), keyed,
                   key, as.integer(tree_offset), as.integer(threads), as.double(seconds))
  if (!is.null(outcome$failure)) abort_native_failure(outcome$failure, call)
  outcome$done
}

# The error of a native run that could not finish: `failure` says whether
# memory ran short (what for, and how many bytes where known) or what else
# went wrong in a worker thread.
abort_native_failure <- function(failure, call) {
  if (identical(failure$kind, "memory")) {
    asked <- if (is.na(failure$bytes)) "" else
      paste0(" (", format(structure(failure$bytes, class = "object_size"), units = "auto",
                          standard = "SI"), ")")
    abort_quorvane("limit", c(
      "Not enough memory to compute the importance.",
      x = "No memory could be had for {failure$what}{asked}.",
      i = "Fewer threads need less scratch memory; so do fewer or smaller trees."
    ), call = call)
  }
  abort_quorvane("internal", c(
    "The compiled core failed while computing the importance.",
    x = "A worker thread stopped with: {failure$what}."
  ), call = call)
}

# The running sums, the number of trees with out-of-bag cases and the
# per-tree increases of every tree run so far.
importance_result <- function(prepared) .Call(qv_importance_result, prepared)

# list(sums, trees) of a prepared call that keeps per-case differences:
# their sums over the trees run so far (cases by groups) and each case's
# count of those trees with it out of bag; `clear` starts them from zero.
importance_case_sums <- function(prepared, clear = FALSE) {
  .Call(qv_importance_case_differences, prepared, clear)
}

release_importance <- function(prepared) .Call(qv_importance_release, prepared)

# Has the runs of a prepared call from its first tree on tally the forest's
# out-of-bag predictions from their baseline walks, in the form
# oob_predictions() gives them; `forest` as prepared (engine_forest()).
tally_oob_predictions <- function(prepared, forest) {
  leaf_field <- forest_kind(forest$type)$leaf
  n_classes <- if (identical(leaf_field, "node_class")) length(forest$class_levels) else 0L
  .Call(qv_importance_tally, prepared, forest[[leaf_field]], n_classes)
}

# The predictions tallied, or NULL when the runs did not take every tree or
# a terminal node held an unknown class.
tallied_oob_predictions <- function(prepared) .Call(qv_importance_oob_predictions, prepared)

# Projected importance of every group; an interrupt or another condition R
# raised while the threads ran reaches the caller as itself.
projected_importance <- function(forest, columns, response, members, threads, call = NULL) {
  out <- .Call(qv_projected_importance, forest, columns, response, members, as.integer(threads))
  if (!is.null(out$failure)) abort_native_failure(out$failure, call)
  out
}

# Advances R's generator by `count` uniform draws, as the .C entry points
# take them.
skip_uniforms <- function(count) .Call(qv_skip_uniforms, count)

# The standard deviation of each column of `increases` over the trees
# `with_oob`, as stats::sd() gives it column by column (with `na_rm`, as
# sd(na.rm = TRUE) does), the columns shared out among `threads` threads.
tree_sd <- function(increases, with_oob, na_rm = FALSE, threads = 1L) {
  .Call(qv_column_sd, as_storage(increases, "double"), as.logical(with_oob), isTRUE(na_rm),
        as.integer(threads))
}

# --- The front end's vectors --------------------------------------------------

# The codes of element_kinds().
element_kind <- c(null = 0L, bare_double = 1L, integer = 2L, text = 3L, factor = 4L,
                  logical = 5L, other = 6L, double = 7L)
number_kinds <- element_kind[c("bare_double", "integer", "double")]
# The kinds of column that can hold factor levels.
level_kinds <- element_kind[c("text", "factor", "other")]
# For each code from 0 up, whether it is one of level_kinds.
level_kind_codes <- (seq_len(max(element_kind) + 1L) - 1L) %in% level_kinds

# Whether each of the element_kinds() codes `kinds` can hold factor levels:
# a look-up by code, where %in% would look each one up in a hash table.
holds_levels <- function(kinds) level_kind_codes[kinds + 1L]

# The kind of every element of a list (or column of a data frame), in one
# pass: NULL; a double vector without attributes; an integer vector without
# a class; a character vector without a class; a factor; a logical vector
# without a class; anything else; a double vector with attributes but
# without a class.
element_kinds <- function(list) .Call(qv_element_kinds, list)

# The elements of the list `groups` read in one pass, list(kinds, sizes,
# positions, bare, clean): each one's element_kinds() code, its length (0
# for what is no vector), and whether it is a character vector without
# attributes (`bare`); `clean`: whether every group is a non-empty
# character vector without a class whose strings were all found, none
# twice within the group; `positions`: for the character vectors without a
# class, the positions of their strings in `table`, one after the other,
# found as the same strings in R's cache without reading them: NA for NA
# and for a string that only an equal string in another encoding matches
# (match() finds those). `distinct`: `table` is known to hold no name twice
# and no NA, so that names in the order of the table are found without
# hashing it.
read_groups <- function(groups, table, distinct) {
  .Call(qv_read_groups, groups, table, distinct)
}

# anyDuplicated() of a character vector: by the addresses of the strings in
# R's cache, which are the strings themselves when all are in one encoding;
# by anyDuplicated() when they are not.
first_repeated <- function(strings) {
  found <- .Call(qv_first_repeated, strings)
  if (is.na(found)) anyDuplicated(strings) else found
}

# The elements of a list (or columns of a data frame) at `positions`
# (1-based), an unnamed list.
list_elements <- function(list, positions) {
  .Call(qv_list_elements, list, as_storage(positions, "integer"))
}

# `values` (integer, double, logical or character) cut into consecutive
# pieces of the given sizes, an unnamed list of plain vectors.
split_by_group <- function(values, sizes) {
  .Call(qv_split_sizes, values, as_storage(sizes, "integer"))
}

# Whether each double vector of the list `columns` holds a missing value,
# the columns read on `threads` threads.
columns_with_missing <- function(columns, threads = 1L) {
  .Call(qv_columns_with_missing, columns, as.integer(threads))
}

# For each variable of the flattened forest, whether some node splits on it.
split_variables <- function(forest) {
  .Call(qv_split_variables, as_storage(forest$split_var, "integer"),
        as_storage(forest$node_status, "integer"), length(forest$variable_names))
}

# The columns `positions` (1-based) of the double matrix `x`, a list of
# plain double vectors.
matrix_columns <- function(x, positions) {
  .Call(qv_matrix_columns, x, as_storage(positions, "integer"))
}

# One minus Harrell's concordance index of the risks, ties counted as in
# ranger's out-of-bag error.
concordance_error <- function(time, event, risk) {
  .Call(qv_concordance_error, as.double(time), as.integer(event), as.double(risk))
}
