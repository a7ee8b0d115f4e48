# Probability forests: every terminal node holds a distribution over the
# classes, and a tree's error is the mean over its out-of-bag cases of
# (1 - p)^2, p the probability the case's terminal node gives its observed
# class.

probability_kind <- function() {
  list(
    type = "probability",
    ranger_type = "Probability estimation",
    classes = TRUE,
    leaf = "node_probability",
    read_response = class_response,
    engine_measure = function(by_class, measure) {
      if (by_class) "probability_by_class" else "probability"
    },
    measure_label = function(measure) "squared error of the class probability",
    case_loss = function(measure) "squared error of the class probability",
    measures = NULL,
    class_note = "Per class (importance_<class>): each class's share of that rise",
    class_axis = "(class shares)",
    non_finite_cause = "terminal nodes with missing class probabilities",
    needs_pairs = FALSE,
    projected_advice = NULL,
    variance_share = FALSE,
    ranger_record = ranger_probability_record,
    check_predictions = check_training_outputs,
    check_response = check_training_output_error,
    outputs_name = "class probabilities",
    oob_outputs = oob_class_probabilities,
    recorded_error = function(recorded, response) {
      mean((1 - recorded[cbind(seq_along(response), response)])^2)
    },
    ranger_outputs = ranger_probability_outputs,
    spread_outputs = spread_probability_outputs,
    regrow_settings = list(probability = TRUE),
    oob_error = probability_oob_error
  )
}

# What ranger recorded: every case's out-of-bag class probabilities (a
# matrix, classes in level order) and their error; NULL when it recorded
# nothing to check against.
ranger_probability_record <- function(object, classes, converted) {
  error <- object$prediction.error
  if (!is.numeric(error) || length(error) != 1L || !is.finite(error)) return(NULL)
  predictions <- class_probability_columns(object$predictions, converted$class_levels)
  if (is.null(predictions) || nrow(predictions) != nrow(converted$inbag)) return(NULL)
  list(predictions = predictions, error = error)
}

# Ranger's recorded probabilities with one column per class of `labels`, in
# that order: it names its columns by class and leaves out a level of the
# response that no case had, whose probability is 0. NULL when the columns
# cannot be matched so.
class_probability_columns <- function(predictions, labels) {
  if (!is.matrix(predictions) || !is.numeric(predictions)) return(NULL)
  columns <- match(colnames(predictions), labels)
  if (is.null(colnames(predictions))) {
    if (ncol(predictions) != length(labels)) return(NULL)
    columns <- seq_along(labels)
  }
  if (anyNA(columns) || anyDuplicated(columns)) return(NULL)
  full <- matrix(0, nrow(predictions), length(labels))
  full[, columns] <- predictions
  full
}

# Each case's out-of-bag average over its trees of each class's node
# probabilities.
oob_class_probabilities <- function(forest, cases, threads = 1L) {
  vapply(seq_len(ncol(forest$node_probability)),
         function(c) oob_output_average(forest, forest$node_probability[, c], cases, threads),
         double(nrow(forest$inbag)))
}

# The class probabilities of the reached terminal nodes, checked and put in
# their slots (see with_node_outputs()).
spread_probability_outputs <- function(forest, outputs, class_levels, at, label, call) {
  check_probability_leaves(outputs$rows, at$leaves, at$nodes, label, call)
  forest$node_probability <- probability_slots(outputs$rows, at$leaves, at$slot, at$n_slots)
  forest$class_levels <- class_levels
  forest
}

# The per-tree matrices of class probabilities given to quorvane_forest() as
# one matrix of all nodes, tree after tree, columns in the order of
# `class_levels`.
probability_rows <- function(value, sizes, class_levels, label, call) {
  n_classes <- length(class_levels)
  check_node_matrices(value, sizes, n_classes, "class", label, call)
  rows <- do.call(rbind, lapply(value, function(m) matrix(as.double(m), nrow = nrow(m))))
  list(kind = "probability", rows = rows)
}

# Each tree's element of `value` must be a numeric matrix with a row per
# node and `n_columns` columns.
check_node_matrices <- function(value, sizes, n_columns, what, label, call) {
  for (t in seq_along(value)) {
    m <- value[[t]]
    if (!is.matrix(m) || !(is.numeric(m) || is.logical(m)) ||
        nrow(m) != sizes[t] || ncol(m) != n_columns) {
      abort_quorvane("forest", c(
        "{.arg {label}} must hold, for each tree, a numeric matrix with one row per node and one column per {what}.",
        x = "Tree {t} has {sizes[t]} node{?s} and {n_columns} {what}{if (n_columns != 1) plural_ending(what)}{if (what == 'time') ' on the grid'}, but its element is {if (is.matrix(m)) paste(nrow(m), 'x', ncol(m)) else 'not a matrix'}{if (is.matrix(m) && !(is.numeric(m) || is.logical(m))) paste0(' of ', typeof(m))}."
      ), call = call)
    }
  }
}

# Class probabilities of the terminal nodes the walk can reach: finite,
# from 0 to 1 and adding up to 1 in every row.
check_probability_leaves <- function(rows, leaves, nodes, label, call) {
  at_leaves <- rows[leaves, , drop = FALSE]
  bad_value <- rowSums(!is.finite(at_leaves) | at_leaves < 0 | at_leaves > 1) > 0
  bad_sum <- !bad_value & abs(rowSums(at_leaves) - 1) > 1e-8
  bad <- rep(FALSE, length(leaves))
  bad[leaves] <- bad_value | bad_sum
  if (any(bad)) {
    abort_quorvane("forest", c(
      "{.arg {label}} must give every terminal node class probabilities from 0 to 1 that add up to 1.",
      x = "Not so at {node_places(leaf_fault(nodes, bad))}.",
      i = "Give class proportions, not counts."
    ), call = call)
  }
}

# The node probabilities spread over the node slots: one row per slot.
probability_slots <- function(rows, leaves, slot, n_slots) {
  out <- matrix(0, nrow = n_slots, ncol = ncol(rows))
  out[slot[leaves], ] <- rows[leaves, , drop = FALSE]
  out
}

# Ranger's terminal class frequencies, one vector per terminal node in the
# order of `forest$class.values`, as per-tree matrices in the order of
# `forest$levels`.
ranger_probability_outputs <- function(forest, sizes) {
  classes <- ranger_probability_classes(forest)
  per_tree <- lapply(seq_along(sizes), function(t) {
    counts <- forest$terminal.class.counts[[t]]
    m <- matrix(NA_real_, nrow = sizes[t], ncol = length(classes$labels))
    terminal <- lengths(counts) > 0L
    if (any(lengths(counts[terminal]) != length(classes$position))) {
      abort_quorvane("forest", c(
        "The ranger probability forest's class frequencies do not match its classes.",
        x = "Tree {t} has terminal nodes without one frequency per class."
      ), call = NULL)
    }
    if (any(terminal)) {
      values <- matrix(unlist(counts[terminal], use.names = FALSE), ncol = length(classes$position),
                       byrow = TRUE)
      # A level of the response that no case had (ranger drops it from the
      # classes it grows on) has probability 0 in every terminal node.
      m[terminal, ] <- 0
      m[terminal, classes$position] <- values
    }
    m
  })
  list(kind = "probability", rows = do.call(rbind, per_tree), labels = classes$labels)
}

ranger_probability_classes <- function(forest) {
  if (!is.null(forest$levels)) {
    labels <- as.character(forest$levels)
    position <- as.integer(forest$class.values)
  } else {
    values <- sort(unique(as.double(forest$class.values)))
    labels <- as.character(values)
    position <- match(as.double(forest$class.values), values)
  }
  if (!is.list(forest$terminal.class.counts) || anyNA(position) ||
      length(forest$terminal.class.counts) != length(forest$child.nodeIDs)) {
    abort_quorvane("forest", c(
      "The ranger probability forest's class frequencies are incomplete.",
      x = "{.code object$forest$terminal.class.counts} must hold one list per tree."
    ), call = NULL)
  }
  list(labels = labels, position = position)
}

plural_ending <- function(word) if (grepl("s$", word)) "es" else "s"

# The out-of-bag error of a ranger fit for the selection path, with its
# standard error: the mean of (1 - p)^2 of the observed classes.
probability_oob_error <- function(fit, y) {
  predicted <- fit$predictions
  if (!is.matrix(predicted) || nrow(predicted) != length(y)) return(NULL)
  class <- match(class_labels(y, colnames(predicted)), colnames(predicted))
  if (anyNA(class)) return(NULL)
  mean_and_std_error((1 - predicted[cbind(seq_along(class), class)])^2)
}
