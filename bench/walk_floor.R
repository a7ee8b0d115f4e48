# The walk floor of a call: the node visits an exact incremental method
# needs (walk_floor.cpp counts them on the converted forest), at the rate at
# which this machine walks the same forest's trees, measured in the same run.
# `walk_library` is the name compile_native() returned for walk_floor.cpp.

# The case data as the forest reads them: one column-major matrix of
# doubles in the order of the forest's variables, factors as their codes
# among the forest's levels.
case_matrix <- function(forest, x) {
  columns <- lapply(seq_along(forest$variable_names), function(v) {
    column <- x[[forest$variable_names[[v]]]]
    levels <- forest$variable_levels[[v]]
    if (is.factor(column) && !is.null(levels)) {
      as.double(match(as.character(column), levels))
    } else {
      as.double(column)
    }
  })
  matrix(unlist(columns, use.names = FALSE), nrow = nrow(x))
}

walk_call <- function(routine, forest, cases, threads, repeats, ...) {
  dims <- c(forest$n_trees, forest$node_capacity, nrow(cases), ncol(cases), threads, repeats)
  result <- .C(routine, forest$left_child, forest$right_child, forest$node_status,
               forest$split_var, as.double(forest$split_point), forest$tree_node_count,
               forest$n_categories, cases, forest$inbag, as.integer(dims), ..., result = double(4),
               PACKAGE = walk_library)$result
  if (result[[4]] != 0) stop("The converted forest could not be walked.", call. = FALSE)
  result
}

# Node visits a second on `threads` threads: the best of `repeats` walks of
# every out-of-bag case of every tree.
walk_rate <- function(forest, cases, threads, repeats) {
  walked <- walk_call("benchWalkRate", forest, cases, threads, repeats)
  walked[[1]] / walked[[2]]
}

# The visits a call with `groups` (lists of variable names, no variable in
# two groups) needs: baseline walks, checks at the splits on the group,
# re-walks from the first split a partner changes.
needed_visits <- function(forest, cases, groups, threads) {
  members <- match(unlist(groups, use.names = FALSE), forest$variable_names)
  if (anyNA(members) || anyDuplicated(members)) {
    stop("The walk floor needs groups of the forest's variables, none in two groups.", call. = FALSE)
  }
  group_of <- rep(-1L, length(forest$variable_names))
  group_of[members] <- rep(seq_along(groups) - 1L, lengths(groups))
  counts <- walk_call("benchNeededVisits", forest, cases, threads, 1L, group_of)
  c(baseline = counts[[1]], checks = counts[[2]], rewalks = counts[[3]])
}
