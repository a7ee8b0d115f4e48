# The training-data check: before any result, confirm that `x` and `y` are
# the cases the forest was grown on, in its order, by what the forest itself
# recorded about them. A forest that records nothing is not checked.

# What a ranger forest recorded about its training cases: the out-of-bag
# prediction of every case (NA for a case it did not predict) as numbers or
# class codes into `classes$labels`, its out-of-bag error and, for
# classification, its confusion matrix (see ranger_confusion()). NULL when
# the forest was grown without out-of-bag predictions. `converted`: the
# forest as converted, whose in-bag record gives the number of cases.
ranger_training_record <- function(object, classes, converted) {
  ranger_forest_kind(object$treetype)$ranger_record(object, classes, converted)
}

# The record of a forest with one output per node: its predictions as they
# are (regression) or as class codes.
ranger_prediction_record <- function(object, classes, converted) {
  predictions <- object$predictions
  error <- object$prediction.error
  if (!(is.numeric(predictions) || is.factor(predictions)) || !is.null(dim(predictions)) ||
      length(predictions) != nrow(converted$inbag) ||
      !is.numeric(error) || length(error) != 1L || !is.finite(error)) {
    return(NULL)
  }
  if (!is.null(classes)) {
    predictions <- if (is.factor(predictions)) {
      match(as.character(predictions), classes$labels)
    } else {
      match(as.double(predictions), classes$values)
    }
  }
  list(predictions = predictions, error = error,
       confusion = if (!is.null(classes)) ranger_confusion(object, classes$labels))
}

# Ranger's confusion matrix (true classes in rows, predicted ones in columns,
# cases it did not predict in a column NA or NaN) as counts with the rows
# and the first columns in the order of `labels` and the cases not
# predicted in the last column. NULL when the table cannot be read so.
ranger_confusion <- function(object, labels) {
  table <- object$confusion.matrix
  names <- dimnames(table)
  if (!is.numeric(table) || length(dim(table)) != 2L || length(names) != 2L) return(NULL)
  n_classes <- length(labels)
  # A logical response's classes are 0 and 1 in the forest, FALSE and TRUE
  # in the table's rows.
  true <- names[[1]]
  if (identical(labels, c("0", "1"))) {
    as_logical <- match(true, c("FALSE", "TRUE"))
    true[!is.na(as_logical)] <- labels[as_logical[!is.na(as_logical)]]
  }
  rows <- match(true, labels)
  predicted <- names[[2]]
  columns <- match(predicted, labels)
  columns[is.na(predicted) | predicted == "NaN"] <- n_classes + 1L
  if (anyNA(rows) || anyNA(columns) || anyDuplicated(rows) || anyDuplicated(columns)) {
    return(NULL)
  }
  counts <- matrix(0, n_classes, n_classes + 1L)
  counts[rows, columns] <- table
  counts
}

# Stops when the out-of-bag predictions recomputed from `cases` (the list of
# double columns of case_columns(), read in place) disagree with
# the recorded ones, or when `response` does not give the recorded error.
# The errors add what to pass for the front end the forest came from.
# Returns whether there was a record to check against.
#
# `deferred`: the importance's run tallies the predictions from its own
# walks (run_tallies_predictions()), and only `response` is checked here;
# check_run_predictions() checks the tally after the run. A response that
# fails has the predictions recomputed at once all the same, since a
# fault in `x` is the one reported when both fail; the response's own
# error is kept for when `x` passes rather than formed again.
check_training_data <- function(forest, cases, response, call, threads = 1L, deferred = FALSE) {
  record <- forest$training_record
  if (is.null(record)) return(invisible(FALSE))
  if (!is.null(record$nodes)) return(check_training_nodes(forest, cases, response, call, threads))
  kind <- forest_kind(forest$type)
  forest <- with_recorded_cases(forest)
  response_fault <- tryCatch({
    kind$check_response(forest, response, call)
    NULL
  }, quorvane_error_training_data = identity)
  if (deferred && is.null(response_fault)) return(invisible(TRUE))
  kind$check_predictions(forest, recomputed_predictions(forest, cases, threads), call)
  if (!is.null(response_fault)) stop(response_fault)
  invisible(TRUE)
}

# The forest with the record of the kinds checked by their node outputs
# (probability and survival forests) as both of their checks read it: the
# recorded outputs as a matrix and the cases they hold outputs for
# (`cases`). group_importance() has them found once for its two checks; a
# record that holds them already is returned as it is.
with_recorded_cases <- function(forest) {
  record <- forest$training_record
  if (is.null(record) || !is.null(record$nodes) || !is.null(record$cases) ||
      is.null(forest_kind(forest$type)$oob_outputs)) {
    return(forest)
  }
  recorded <- as.matrix(record$predictions)
  record$predictions <- recorded
  record$cases <- recorded_outputs(forest, recorded)
  forest$training_record <- record
  forest
}

# Whether group_importance()'s run can tally the out-of-bag predictions the
# check compares: the permutations on local threads walk every tree's
# out-of-bag cases on the data as given; a record of terminal nodes is
# checked otherwise, the projected method walks no baseline, and a future
# worker holds a block of the trees, whose sums added block by block would
# not be those of the recorded predictions bit for bit.
run_tallies_predictions <- function(forest, method, backend, n_groups) {
  record <- forest$training_record
  !is.null(record) && is.null(record$nodes) && method != "projected" && backend == "threads" &&
    n_groups > 0L
}

# The check of `x` that check_training_data(deferred = TRUE) left to the
# run: `ours`, the predictions the run tallied, or NULL when it could not
# (then they are recomputed from `cases`), against the recorded ones.
check_run_predictions <- function(forest, ours, cases, call, threads = 1L) {
  ours <- ours %||% recomputed_predictions(forest, cases, threads)
  forest_kind(forest$type)$check_predictions(with_recorded_cases(forest), ours, call)
}

# Each case's out-of-bag prediction recomputed from `cases`, by a walk of
# its own: the votes or numbers of oob_predictions(), or the averages of the
# kind's node outputs.
recomputed_predictions <- function(forest, cases, threads = 1L) {
  outputs <- forest_kind(forest$type)$oob_outputs %||% oob_predictions
  outputs(forest, cases, threads)
}

# The check of forests with one output per node (classification and
# regression): the recomputed predictions `ours` (votes per class, or
# numbers) against the recorded ones.
check_training_predictions <- function(forest, ours, call) {
  recorded <- forest$training_record$predictions
  if (forest_kind(forest$type)$classes) {
    differ <- !is.na(recorded) & !recorded_class_among_top(ours, recorded)
    if (any(differ)) {
      abort_predictions_differ(differ, sum(!is.na(recorded)), is.na(ours), forest, call)
    }
  } else {
    # Compared natively: on many cases the vector expressions would leave
    # several times the predictions' size behind for the importance's run.
    compared <- .Call(quorvane_differing_predictions, ours, as_storage(recorded, "double"))
    if (length(compared$cases) > 0L) {
      abort_predictions_differ(seq_along(recorded) %in% compared$cases, compared$checked,
                               is.na(ours), forest, call)
    }
  }
  invisible(TRUE)
}

# `differ`: the cases whose recomputed predictions (`what`) differ from the
# recorded ones, of `n_checked`; `unpredicted`: those recomputed as missing,
# which only missing values in the forest's terminal nodes give.
abort_predictions_differ <- function(differ, n_checked, unpredicted, forest, call,
                                     what = "predictions") {
  n_missing <- sum(differ & unpredicted)
  detail <- "Out-of-bag {what} differ for {sum(differ)} of {n_checked} case{?s}."
  if (n_missing > 0L) {
    detail <- paste(detail, "For {n_missing} of them the forest predicts no number: its terminal nodes hold missing values.")
  }
  abort_not_training("x", detail, forest, call)
}

# The response of a classification forest must give the out-of-bag error
# the forest recorded, with its recorded predictions: the number of
# misclassified cases exactly, and the count of every pair of true and
# predicted class of the recorded confusion matrix.
check_training_classes <- function(forest, response, call) {
  record <- forest$training_record
  predicted <- !is.na(record$predictions)
  n_predicted <- sum(predicted)
  if (n_predicted == 0L) return(invisible())
  wrong <- sum(record$predictions[predicted] != response[predicted])
  recorded_wrong <- round(record$error * n_predicted)
  if (wrong == recorded_wrong) {
    cell <- confusion_difference(record, response)
    if (is.null(cell)) return(invisible())
    true_class <- forest$class_levels[cell$true]
    predicted_class <- forest$class_levels[cell$predicted]
    detail <- if (is.na(predicted_class)) {
      "With the forest's own out-of-bag predictions, {.arg y} has {cell$ours} case{?s} of class {.val {true_class}} among the cases no tree left out; the forest recorded {cell$recorded}."
    } else {
      "With the forest's own out-of-bag predictions, {.arg y} has {cell$ours} case{?s} of class {.val {true_class}} predicted as {.val {predicted_class}}; the forest recorded {cell$recorded}."
    }
  } else {
    detail <- "With the forest's own out-of-bag predictions, {.arg y} misclassifies {wrong} of {n_predicted} case{?s}; the forest recorded {recorded_wrong}."
  }
  abort_not_training("y", detail, forest, call)
}

# The response of a regression forest must give the mean squared error the
# forest recorded, with its recorded predictions, up to rounding: formed
# natively as mean() forms it, without per-case temporaries.
check_training_error <- function(forest, response, call) {
  record <- forest$training_record
  formed <- .Call(quorvane_mean_squared_difference, as_storage(response, "double"),
                  as_storage(record$predictions, "double"))
  error <- formed[[1]]
  if (formed[[2]] == 0 || abs(error - record$error) <= 1e-7 * max(record$error, 1e-300)) {
    return(invisible())
  }
  detail <- "With the forest's own out-of-bag predictions, {.arg y} gives a mean squared error of {signif(error, 4)}; the forest recorded {signif(record$error, 4)}."
  abort_not_training("y", detail, forest, call)
}

# The first pair of true and predicted class (in the order of the recorded
# confusion matrix, column after column) whose count of cases in `response`
# differs from the recorded one: the classes' codes and the two counts.
# NULL when all agree or nothing was recorded.
confusion_difference <- function(record, response) {
  recorded <- record$confusion
  if (is.null(recorded)) return(NULL)
  n_classes <- nrow(recorded)
  column <- record$predictions
  column[is.na(column)] <- n_classes + 1L
  ours <- tabulate(response + n_classes * (column - 1L), n_classes * (n_classes + 1L))
  at <- which(ours != recorded)
  if (length(at) == 0L) return(NULL)
  at <- at[[1]]
  list(true = (at - 1L) %% n_classes + 1L, predicted = (at - 1L) %/% n_classes + 1L,
       ours = ours[[at]], recorded = recorded[[at]])
}

# Whether each case's recorded class has the most out-of-bag votes, ties
# included (the grower breaks them at random).
recorded_class_among_top <- function(votes, recorded) {
  top <- apply(votes, 1L, max)
  at <- cbind(seq_len(nrow(votes)), ifelse(is.na(recorded), 1L, recorded))
  votes[at] == top & top > 0L
}

# Factor codings that come from `x` rather than from the forest (older
# ranger versions record no levels) are confirmed only by the training-data
# check; without it, `x` codes them by its own levels, as ranger did when it
# grew the forest on them, with a warning (once a session for each set of
# factors, since group_importance_test() makes the same call for every
# regrown forest). `converted_here`: the forest was converted in this call,
# so levels it read from `data` were read from `x`. `kinds` as for
# case_columns().
check_level_sources <- function(forest, x, converted_here, checked, call, kinds = NULL) {
  own_codes <- own_coded_predictors(forest, x, kinds)
  from_x <- if (converted_here) forest$levels_from_data
  guessed <- sort(union(own_codes, from_x))
  if (length(guessed) == 0L || checked) return(invisible())
  cli::cli_warn(c(
    "The forest does not record the levels of {.val {guessed}}: {.arg x} codes {?it/them} by {?its/their} own levels (text by its sorted values), as ranger does, and it cannot be confirmed that {?it is a factor/they are factors} with the levels of training.",
    i = if (is.null(forest$training_record)) {
      "The forest recorded no out-of-bag predictions to check {.arg x} against."
    } else {
      "The training-data check is off ({.code check = FALSE}); with {.code check = TRUE} it confirms {.arg x} by the forest's own out-of-bag predictions."
    },
    i = "Growing the forest with ranger 0.18 or later records the levels."
  ), call = call, .frequency = "once",
  .frequency_id = paste(c("quorvane_unconfirmed_levels", guessed), collapse = "|"))
}

# The check of forests whose terminal nodes hold several outputs
# (probability and survival forests): the forest's own risks or class
# probabilities, recomputed from `x` (`ours`), must give the recorded ones.
# Both checks of these kinds read the record of with_recorded_cases().
check_training_outputs <- function(forest, ours, call) {
  record <- forest$training_record
  recorded <- record$predictions
  kind <- forest_kind(forest$type)
  ours <- as.matrix(ours)
  predicted <- record$cases
  scale <- max(1, abs(recorded[predicted, ]))
  unpredicted <- !stats::complete.cases(ours)
  differ <- predicted & (unpredicted | rowSums(abs(ours - recorded) > 1e-9 * scale) > 0)
  if (any(differ)) {
    abort_predictions_differ(differ, sum(predicted), unpredicted, forest, call,
                             kind$outputs_name)
  }
  invisible(TRUE)
}

# The cases whose outputs the forest recorded: ranger records a risk of 0
# for a survival case no tree left out.
recorded_outputs <- function(forest, recorded) {
  stats::complete.cases(recorded) & ever_out_of_bag(forest$inbag)
}

# With the outputs the forest recorded, `y` must give the recorded error.
check_training_output_error <- function(forest, response, call) {
  record <- forest$training_record
  recorded <- record$predictions
  kind <- forest_kind(forest$type)
  predicted <- record$cases
  if (!any(predicted)) return(invisible(TRUE))
  error <- kind$recorded_error(recorded[predicted, , drop = FALSE],
                               subset_response(response, predicted))
  if (!isTRUE(abs(error - record$error) <= 1e-7 * max(record$error, 1e-300))) {
    abort_not_training("y", "With the forest's own out-of-bag predictions, {.arg y} gives an error of {signif(error, 4)}; the forest recorded {signif(record$error, 4)}.",
                       forest, call)
  }
  invisible(TRUE)
}

# Whether each case is out of bag in some tree, a column of the in-bag
# matrix at a time: no copy of the whole matrix.
ever_out_of_bag <- function(inbag) {
  seen <- logical(nrow(inbag))
  for (tree in seq_len(ncol(inbag))) seen <- seen | inbag[, tree] == 0L
  seen
}

# Each case's out-of-bag average over its trees of the node outputs
# `values`, one per node slot: the regression average.
oob_output_average <- function(forest, values, cases, threads = 1L) {
  oob_predictions(c(forest[setdiff(names(forest), "type")],
                    list(type = "regression", node_value = values)), cases, threads)
}

subset_response <- function(response, rows) {
  if (is.list(response)) lapply(response, `[`, rows) else response[rows]
}

# The error of a failed check of `x` ("x") or `y` ("y"); `detail` is read
# in the caller's frame.
abort_not_training <- function(arg, detail, forest, call) {
  if (arg == "x") {
    header <- "{.arg x} does not look like the data the forest was grown on."
    causes <- "Likely causes: rows reordered or filtered, preprocessed data, or recoded columns."
  } else {
    header <- "{.arg y} does not look like the response the forest was grown on."
    causes <- "Likely causes: rows reordered or filtered, a transformed response, or the response of another data set."
  }
  abort_quorvane("training_data", c(
    header,
    x = detail,
    i = causes,
    i = forest$data_hint,
    i = "Use {.code check = FALSE} to skip this check."
  ), call = call, .envir = parent.frame())
}

# The check against a record of terminal nodes, which engines that record
# no out-of-bag predictions give (partykit's cforest): for every case and
# tree, the terminal node reached from `cases` must be the one the engine
# reached from its own data, except where the case meets a level without a
# daughter (the walk with those levels sent the other way ends elsewhere);
# and `y` must be the recorded response.
check_training_nodes <- function(forest, cases, response, call, threads = 1L) {
  record <- forest$training_record
  ours <- terminal_nodes(forest, cases, forest$split_point, threads)
  settled <- if (is.null(record$other_side)) {
    TRUE
  } else {
    ours == terminal_nodes(forest, cases, record$other_side, threads)
  }
  differ <- settled & ours != record$nodes
  if (any(differ)) {
    cases_off <- sum(rowSums(differ) > 0)
    abort_not_training("x", "Terminal nodes differ from partykit's for {cases_off} of {nrow(ours)} case{?s}.",
                       forest, call)
  }
  recorded <- record$response
  off <- if (forest_kind(forest$type)$classes) {
    response != recorded
  } else {
    !(abs(response - recorded) <= 1e-9 * max(1, abs(recorded)))
  }
  if (any(off)) {
    abort_not_training("y", "It differs from the response the forest recorded for {sum(off)} of {length(off)} case{?s}.",
                       forest, call)
  }
  invisible(TRUE)
}

# The terminal node of every case (rows) in every tree (columns), walked by
# the engine: each tree alone, its nodes valued by their numbers, every case
# out of its bag.
terminal_nodes <- function(forest, cases, split_point, threads) {
  capacity <- forest$node_capacity
  n_cases <- nrow(forest$inbag)
  vapply(seq_len(forest$n_trees), function(t) {
    slots <- (t - 1L) * capacity + seq_len(capacity)
    tree <- list(
      type = "regression", n_trees = 1L, node_capacity = capacity,
      tree_node_count = forest$tree_node_count[t],
      left_child = forest$left_child[slots], right_child = forest$right_child[slots],
      node_status = forest$node_status[slots], split_var = forest$split_var[slots],
      split_point = split_point[slots], missing_left = forest$missing_left[slots],
      node_value = as.double(seq_len(capacity)),
      n_categories = forest$n_categories, max_categories = forest$max_categories,
      inbag = matrix(0L, nrow = n_cases, ncol = 1L)
    )
    as.integer(oob_predictions(tree, cases, threads))
  }, integer(n_cases))
}
