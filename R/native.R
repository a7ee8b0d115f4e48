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
  unless_interrupted(.Call(quorvane_plain_forest, left, right, split_var, split_point, value,
                           missing_left, inbag, n_categories, class_values,
                           conversion_thread_count()))
}

# The same for the trees of a ranger forest, as ranger stores them.
flatten_ranger_forest <- function(children, split_var, split_values, inbag,
                                  n_categories, class_values) {
  unless_interrupted(.Call(quorvane_ranger_forest, children, split_var, split_values, inbag,
                           n_categories, class_values, conversion_thread_count()))
}

# A conversion that the user interrupted with Ctrl-C ends as the engine's
# runs do, in R's own interrupt.
unless_interrupted <- function(flat) {
  if (identical(flat$fault, "interrupted")) signal_interrupt()
  flat
}

# The number of out-of-bag cases of each tree, counted natively on the
# in-bag matrix in place: comparing the whole matrix in R would hold two
# temporaries of its size (160 MB for 100,000 cases and 200 trees).
out_of_bag_counts <- function(forest) {
  .Call(quorvane_out_of_bag_counts, as_storage(forest$inbag, "integer"), forest$n_trees)
}

# Out-of-bag predictions of the whole forest from the case columns, computed
# natively on the columns and the forest's arrays in place.
oob_predictions <- function(forest, cases, threads = 1L) {
  classification <- forest$type == "classification"
  leaf <- if (classification) forest$node_class else forest$node_value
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
        as.integer(threads))
}

# --- Importance --------------------------------------------------------------

# A prepared importance call: the forest's arrays, the case columns, the
# response and the groups checked once and held natively, for runs over
# ranges of trees. Free it with release_importance().
prepare_importance <- function(forest, columns, response, members, measure) {
  .Call(qv_importance_prepare, forest, columns, response, members, measure)
}

# Runs trees first ... first + count - 1 (0-based); FALSE when the user
# interrupted the run.
run_importance <- function(prepared, first, count, keyed, key, threads) {
  .Call(qv_importance_run, prepared, as.integer(first), as.integer(count), keyed, key,
        threads)
}

# The running sums, the number of trees with out-of-bag cases and the
# per-tree increases of every tree run so far.
importance_result <- function(prepared) .Call(qv_importance_result, prepared)

release_importance <- function(prepared) .Call(qv_importance_release, prepared)

# Advances R's generator by `count` uniform draws, as the .C entry points
# take them.
skip_uniforms <- function(count) .Call(qv_skip_uniforms, count)

# The standard deviation of each column of `increases` over the trees
# `with_oob`, as stats::sd() gives it column by column.
tree_sd <- function(increases, with_oob) {
  .Call(qv_column_sd, as_storage(increases, "double"), as.logical(with_oob))
}

# One minus Harrell's concordance index of the risks, ties counted as in
# ranger's out-of-bag error.
concordance_error <- function(time, event, risk) {
  .Call(qv_concordance_error, as.double(time), as.integer(event), as.double(risk))
}

# --- The .C entry points -----------------------------------------------------

# The package runs trees through the .Call routines above; the .C entry
# points stay for callers of the flat interface (the tests and the valgrind
# run call them through call_entry_point()). Their arguments, in order, with
# the native type of each, as src/Quorvane.h declares them; the chunked
# routines take the entry point's arguments and then the chunk's.
entry_point_types <- function(routine) {
  cases <- c(importance = "double", caseData = "double")
  sizes <- c(nCases = "integer", nVars = "integer", nTrees = "integer")
  classification <- c(
    response = "integer", sizes, childPairs = "integer", nodeStatus = "integer",
    splitPoint = "double", splitVar = "integer", nodeClass = "integer",
    treeNodeCount = "integer", nCategories = "integer", maxCategories = "integer",
    reservedCount = "integer"
  )
  regression <- c(
    response = "double", sizes, leftChild = "integer", rightChild = "integer",
    nodeStatus = "integer", splitPoint = "double", splitVar = "integer",
    nodeValue = "double", treeNodeCount = "integer", nCategories = "integer",
    maxCategories = "integer"
  )
  groups <- c(nGroups = "integer", groupSizes = "integer", maxGroupSize = "integer",
              groupMembers = "integer", inBag = "integer", nodeCapacity = "integer")
  chunk <- c(firstTree = "integer", treeCount = "integer", treesWithOOB = "integer",
             treeIncrease = "double", status = "integer")
  switch(routine,
    R_varImpGroup = c(cases, classification, groups),
    R_varImpGroup_Reg = c(cases, regression, groups),
    R_varImpGroupTrees = c(cases, classification, groups, chunk),
    R_varImpGroupTrees_Reg = c(cases, regression, groups, chunk),
    abort_quorvane("argument", "{.val {routine}} is not a .C entry point of Quorvane.")
  )
}

# `fields`, a list named by the routine's arguments in any order, as the
# routine's argument list: in its order, each of its native type.
entry_point_args <- function(routine, fields) {
  types <- entry_point_types(routine)
  missing_fields <- setdiff(names(types), names(fields))
  extra_fields <- setdiff(names(fields), names(types))
  if (length(missing_fields) > 0L || length(extra_fields) > 0L) {
    abort_quorvane("argument", c(
      "The arguments of {.fn {routine}} do not match its fields.",
      x = if (length(missing_fields) > 0L) "Missing: {.field {missing_fields}}.",
      x = if (length(extra_fields) > 0L) "Not its arguments: {.field {extra_fields}}."
    ))
  }
  Map(function(value, type) if (type == "double") as.double(value) else as.integer(value),
      fields[names(types)], types)
}

# Calls the routine through .C on `fields` (see entry_point_args()); the
# result holds every argument as the routine left it.
call_entry_point <- function(routine, fields) {
  do.call(.C, c(list(routine), entry_point_args(routine, fields),
                list(NAOK = TRUE, PACKAGE = "Quorvane")))
}
