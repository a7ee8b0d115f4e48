# Calls of the .C entry points by their argument names. The package runs
# trees through its .Call routines; the .C entry points stay for callers of
# the flat interface, which the tests and the valgrind run (which sources
# this file) call through call_entry_point().

# The arguments of each routine, in order, with the native type of each, as
# src/Quorvane.h declares them; the chunked routines take the entry point's
# arguments and then the chunk's.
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

# The length each argument of the routine must at least have for the
# counts in `args` (its argument list): what the routine may read or write.
# .C passes bare pointers, so the routine cannot tell where a vector ends.
# A negative or NA count asks for nothing, as the routine then refuses the
# call before it reads any array.
entry_point_lengths <- function(args) {
  count <- function(name) {
    value <- if (length(args[[name]]) == 1L) as.double(args[[name]]) else 0
    if (is.na(value) || value < 0) 0 else value
  }
  cases <- count("nCases")
  slots <- count("nTrees") * count("nodeCapacity")
  n_groups <- count("nGroups")
  group_sizes <- as.double(utils::head(args$groupSizes, n_groups))
  lengths <- c(
    importance = n_groups, caseData = cases * count("nVars"), response = cases,
    childPairs = 2 * slots, leftChild = slots, rightChild = slots, nodeStatus = slots,
    splitPoint = slots, splitVar = slots, nodeClass = slots, nodeValue = slots,
    treeNodeCount = count("nTrees"), nCategories = count("nVars"), groupSizes = n_groups,
    groupMembers = sum(pmax(group_sizes, 0), na.rm = TRUE), inBag = cases * count("nTrees"),
    treeIncrease = n_groups * count("treeCount")
  )
  scalars <- setdiff(names(args), names(lengths))
  c(lengths, stats::setNames(rep(1, length(scalars)), scalars))[names(args)]
}

# Calls the routine through .C on `fields` (see entry_point_args()); the
# result holds every argument as the routine left it. An argument shorter
# than its counts imply is refused before the call.
call_entry_point <- function(routine, fields) {
  args <- entry_point_args(routine, fields)
  needed <- entry_point_lengths(args)
  short <- names(args)[lengths(args) < needed]
  abort_if_found(short, "argument", c(
    "The arguments of {.fn {routine}} are shorter than their counts imply.",
    x = "{.field {short}}: length{?s} {lengths(args)[short]}, needed at least {needed[short]}."
  ), call = environment())
  do.call(.C, c(list(routine), args, list(NAOK = TRUE, PACKAGE = "Quorvane")))
}
