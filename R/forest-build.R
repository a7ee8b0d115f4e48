# Checking and flattening the per-tree lists that quorvane_forest() takes,
# and the errors for the faults the native check reports, shared with the
# ranger adapter.

# The threads of a conversion: those of the group_importance() call that
# converts, while it does (with_conversion_threads()), else the default
# count of resolve_threads().
conversion_state <- new.env(parent = emptyenv())

with_conversion_threads <- function(threads, code) {
  old <- conversion_state$threads
  conversion_state$threads <- threads
  on.exit(conversion_state$threads <- old)
  code
}

conversion_thread_count <- function() {
  conversion_state$threads %||% resolve_threads(NULL, call = NULL)
}

# The number of nodes of each tree, as far as `left` tells.
node_counts <- function(trees, call) {
  if (!is.list(trees$left) || !is.list(trees$value) ||
      length(trees$value) != length(trees$left)) {
    abort_quorvane("forest", c(
      "{.arg left} and {.arg value} must be lists with one element per tree.",
      x = "They are {.obj_type_friendly {trees$left}} and {.obj_type_friendly {trees$value}}."
    ), call = call)
  }
  lengths(trees$left)
}

# Everything the forest knows about its predictors: names, the levels of
# factor predictors (NULL for numeric ones) and the number of categories of
# each (1 for a predictor split numerically).
forest_variables <- function(variable_names, factor_levels, categorical, call) {
  check_names_vector(variable_names, "variable_names", call)
  n_vars <- length(variable_names)
  levels <- vector("list", n_vars)
  names(levels) <- variable_names
  if (!is.list(factor_levels) || is.data.frame(factor_levels)) {
    abort_quorvane("forest", c(
      "{.arg factor_levels} must be a named list of level vectors.",
      x = "It is {.obj_type_friendly {factor_levels}}."
    ), call = call)
  }
  if (length(factor_levels) > 0L) {
    given <- names(factor_levels)
    if (is.null(given) || anyNA(given) || any(given == "")) {
      abort_quorvane("forest", "Every element of {.arg factor_levels} must be named after a predictor.",
                     call = call)
    }
    unknown <- setdiff(given, variable_names)
    abort_if_found(unknown, "forest", c(
      "{.arg factor_levels} names predictors that are not in {.arg variable_names}.",
      x = "Unknown: {.val {unknown}}."
    ), call = call)
    repeated <- unique(given[duplicated(given)])
    abort_if_found(repeated, "forest", "{.arg factor_levels} gives the levels of {.val {repeated}} more than once.",
                   call = call)
    for (name in given) {
      levels[[name]] <- level_vector(factor_levels[[name]], name, call)
    }
  }
  n_categories <- rep(1L, n_vars)
  categorical <- categorical_positions(categorical, variable_names, levels, call)
  n_categories[categorical] <- lengths(levels[categorical])
  list(names = variable_names, levels = levels, n_categories = n_categories)
}

level_vector <- function(levels, name, call) {
  if (is.factor(levels)) levels <- as.character(levels)
  if (!is.character(levels) || length(levels) == 0L || anyNA(levels) ||
      anyDuplicated(levels)) {
    abort_quorvane("forest", c(
      "{.code factor_levels${name}} must be a character vector of distinct, non-missing levels.",
      x = "It is {.obj_type_friendly {levels}}{if (anyDuplicated(levels)) ' with repeated levels'}."
    ), call = call)
  }
  levels
}

categorical_positions <- function(categorical, variable_names, levels, call) {
  if (length(categorical) == 0L) return(integer())
  if (!is.character(categorical) || anyNA(categorical)) {
    abort_quorvane("forest", c(
      "{.arg categorical} must be a character vector of predictor names.",
      x = "It is {.obj_type_friendly {categorical}}."
    ), call = call)
  }
  positions <- match(categorical, variable_names)
  if (anyNA(positions)) {
    abort_quorvane("forest", c(
      "{.arg categorical} names predictors that are not in {.arg variable_names}.",
      x = "Unknown: {.val {categorical[is.na(positions)]}}."
    ), call = call)
  }
  without <- categorical[vapply(levels[positions], length, integer(1)) < 2L]
  abort_if_found(without, "forest", c(
    "Every {.arg categorical} predictor needs at least two levels in {.arg factor_levels}.",
    x = "{.val {without}} {?has/have} fewer."
  ), call = call)
  unique(positions)
}

forest_classes <- function(class_levels, call) {
  if (is.null(class_levels)) return(NULL)
  if (is.factor(class_levels)) class_levels <- as.character(class_levels)
  check_names_vector(class_levels, "class_levels", call)
  class_levels
}

# Per-tree vectors of names (text or factors) as positions in `table`, NA for
# a name not in it; vectors of numbers are left as they are. With `table`
# NULL (a regression forest's values) text is refused.
text_positions <- function(per_tree, table, label, call) {
  if (!is.list(per_tree) || is.data.frame(per_tree)) return(per_tree)
  text <- vapply(per_tree, function(v) is.character(v) || is.factor(v), logical(1))
  if (!any(text)) return(per_tree)
  numbers <- vapply(per_tree, is.numeric, logical(1))
  if (any(numbers)) {
    abort_quorvane("forest", c(
      "{.arg {label}} must hold either names or positions, not both.",
      x = "Tree {which(numbers)[1]} holds numbers, tree {which(text)[1]} text."
    ), call = call)
  }
  if (is.null(table)) {
    abort_quorvane("forest", c(
      "{.arg {label}} must hold numbers in a regression forest.",
      x = "It holds text; give {.arg class_levels} for a classification forest."
    ), call = call)
  }
  per_tree[text] <- lapply(per_tree[text], function(v) match(as.character(v), table))
  per_tree
}

# Turns the fault that the native check reports into its error. `about`
# holds what the messages name: the fields' `labels`, the per-tree `inputs`
# and `inbag` as given, `n_trees`, `variables`, the class `classes` (labels
# for a plain forest, the values of ranger's terminal nodes for ranger),
# which fields were given as `names`, and whether the forest is `ranger`'s.
abort_forest_fault <- function(fault, about, call) {
  labels <- about$labels
  label <- labels[[fault$field %||% "left"]]
  count <- as.integer(fault$count)
  t <- fault$tree[1]
  n <- fault$node[1]
  value <- fault$value
  more <- more_faults(count)
  places <- node_places(fault)
  message <- switch(fault$fault,
    ranger_incomplete = c(
      "The ranger forest's trees are incomplete.",
      x = "{.code object$forest$child.nodeIDs}, {.code split.varIDs} and {.code split.values} must describe the same trees and nodes."
    ),
    not_list = c(
      "{.arg {label}} must be a list with one vector per tree.",
      x = "It is {.obj_type_friendly {about$inputs[[fault$field]]}}."
    ),
    no_trees = "{.arg {labels$left}} must describe at least one tree.",
    tree_counts = c(
      "{.arg {unlist(labels[names(about$inputs)])}} must describe the same number of trees.",
      x = "They describe {lengths(about$inputs)} trees."
    ),
    empty_tree = c(
      "Every tree needs at least one node (its root).",
      x = "{.arg {labels$left}} has no nodes for tree{?s} {fault$tree}."
    ),
    node_counts = c(
      "{.arg {label}} must have one entry per node of each tree.",
      x = "Tree {t} has {length(about$inputs$left[[t]])} node{?s} in {.arg {labels$left}} but {length(about$inputs[[fault$field]][[t]])} entr{?y/ies} in {.arg {label}}{if (count > 1) paste0(' (and ', count - 1, ' more trees differ)')}."
    ),
    type = c(
      "{.arg {label}} must hold {wanted_values(fault$field, about$ranger)}.",
      x = "Tree {t} holds {.obj_type_friendly {tree_vector(fault, about)}}."
    ),
    missing_side = if (about$ranger) c(
      "The third vector of {.arg {label}} must name the daughter taking missing values at every split: the left or the right one, or 0 for the left one.",
      x = "Tree {t} node {n} names node {.val {value - 1}}{more}."
    ) else c(
      "{.arg {label}} must be {.code TRUE} or {.code FALSE} at every split.",
      x = "Tree {t} node {n} holds {.val {value}}{more}."
    ),
    inbag_list = c(
      "{.arg {labels$inbag}} given as a list must hold one numeric vector of counts per tree, all of the same length.",
      x = if (length(unique(lengths(about$inbag))) > 1L) {
        "Its elements have different lengths: {unique(lengths(about$inbag))}."
      } else {
        "It holds {length(about$inbag)} element{?s} for {about$n_trees} tree{?s}."
      }
    ),
    inbag_type = c(
      "{.arg {labels$inbag}} must be a numeric matrix with one row per case and one column per tree.",
      x = "It is {.obj_type_friendly {about$inbag}}."
    ),
    inbag_dims = c(
      "{.arg {labels$inbag}} must have one column per tree and at least one row.",
      x = "It has {as.integer(fault$details[1])} column{?s} and {as.integer(fault$details[2])} row{?s} for {about$n_trees} tree{?s}."
    ),
    inbag_values = c(
      "{.arg {labels$inbag}} must hold whole numbers of draws, 0 or more.",
      x = "Case {n} of tree {t} holds {.val {value}}{more}."
    ),
    daughter = c(
      "{.arg {label}} must hold 0 or node numbers of the same tree.",
      x = "Tree {t} node {n} holds {.val {value}}, not a node of that tree (1 to {as.integer(fault$details[1])}){more}."
    ),
    one_daughter = c(
      "A node must have two daughters or none.",
      x = "Only one daughter at {places}."
    ),
    cycle = c(
      "The daughters in {.arg {labels$left}} and {.arg {labels$right}} must form trees.",
      x = "Reached more than once from the root (a cycle or a shared daughter): {places}."
    ),
    split_var = if (isTRUE(about$names[["split_var"]])) c(
      "{.arg {label}} must name predictors in {.arg variable_names} at every split.",
      x = "{.val {given_at(about$inputs$split_var, fault)}} {?is/are} not among them, at {places}."
    ) else c(
      "{.arg {label}} must give a variable from 1 to {length(about$variables$names)} at every split.",
      x = "Tree {t} node {n} holds {.val {value}}{more}."
    ),
    split_point_missing = c(
      "{.arg {label}} must not be missing at a split.",
      x = "Missing at {places}."
    ),
    category_set = c(
      "{.arg {label}} must hold a packed category set, a whole number from 0 to 2^32 - 1, at every split on a categorical variable.",
      x = "Tree {t} node {n} holds {.val {value}}{more}.",
      i = "Category k goes left when bit k - 1 is set: the set is the sum of 2^(k - 1) over the categories going left."
    ),
    category_beyond = c(
      "{.arg {label}} sends a category a variable does not have to the left.",
      x = "Tree {t} node {n} holds {.val {value}}, which sets a bit above the {as.integer(fault$details[2])} categories of {.val {about$variables$names[fault$details[1]]}}{more}."
    ),
    right_set = c(
      "{.arg {label}} must hold the set of levels going right at every split by sets of levels: a whole number from 0 to 2^k - 1 for a factor of k levels.",
      x = "Tree {t} node {n} holds {.val {value}} at a split on {.val {about$variables$names[fault$details[1]]}}, which has {as.integer(fault$details[2])} levels{more}."
    ),
    leaf_value = c(
      "{.arg {label}} must be a finite number at every terminal node.",
      x = "Missing or infinite at {places}."
    ),
    leaf_class = if (about$ranger) c(
      "{.arg {label}} must give one of the forest's classes at every terminal node.",
      x = "Tree {t} node {n} holds {.val {value}}, which is none of {.val {about$classes}}{more}."
    ) else if (isTRUE(about$names[["value"]])) c(
      "{.arg {label}} must give a class from {.arg class_levels} at every terminal node.",
      x = "{.val {given_at(about$inputs$value, fault)}} {?is/are} not among them, at {places}."
    ) else c(
      "{.arg {label}} must give a class from 1 to {length(about$classes)} at every terminal node.",
      x = "Tree {t} node {n} holds {.val {value}}{more}."
    ),
    out_of_memory = c(
      "Not enough memory to convert the forest.",
      x = "The conversion asked for {format_bytes(value)}, which could not be allocated."
    ),
    too_large = c(
      "The forest is too large for the compiled core.",
      x = "{as.integer(fault$details[1])} trees of up to {as.integer(fault$details[2])} nodes, {as.integer(value)} cases in {.arg {labels$inbag}}.",
      i = "Twice the trees times the largest tree, and the trees times the cases, must stay below 2^31."
    )
  )
  kind <- switch(fault$fault, too_large = , out_of_memory = "limit", "forest")
  abort_quorvane(kind, message, call = call)
}

wanted_values <- function(field, ranger) {
  if (ranger) return("numbers")
  switch(field, split_var = "variable names or positions",
         value = "numbers or class labels", missing_left = "TRUE or FALSE (or 1 and 0)",
         "numbers")
}

# The per-tree vector a fault of kind "type" is about, factors described as
# the text they stand for.
tree_vector <- function(fault, about) {
  t <- fault$tree[1]
  v <- if (about$ranger && fault$field %in% c("left", "right")) {
    about$inputs$children[[t]][[fault$details[1]]]
  } else {
    about$inputs[[fault$field]][[t]]
  }
  if (is.factor(v)) as.character(v) else v
}

# What the per-tree vectors hold at every place of the fault.
given_at <- function(per_tree, fault) {
  unique(as.character(unlist(Map(function(t, n) per_tree[[t]][n], fault$tree, fault$node),
                             use.names = FALSE)))
}

# "tree 1 node 4, tree 2 node 7, tree 3 node 1, 3 more" for the faults' places.
node_places <- function(fault, shown = 3L) {
  places <- paste("tree", fault$tree, "node", fault$node)
  count <- as.integer(fault$count)
  if (count > shown) {
    places <- c(places[seq_len(shown)], paste(count - shown, "more"))
  }
  paste(places, collapse = ", ")
}

# "3.2 MB" for 3.2e6 bytes.
format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB")
  power <- min(max(0, floor(log10(max(bytes, 1)) / 3)), length(units) - 1)
  if (power == 0) return(paste(format(bytes), "bytes"))
  paste(format(signif(bytes / 1000^power, 3)), units[power + 1])
}

more_faults <- function(count) {
  extra <- count - 1L
  if (extra > 0L) paste0(" (and ", extra, " more)") else ""
}
