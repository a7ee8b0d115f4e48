# The training-data check for probability and survival forests: ranger
# records every case's out-of-bag class probabilities (a matrix, classes in
# level order) or cumulative hazard, and the out-of-bag error of those. The
# forest's own risks and probabilities, recomputed from `x`, must give the
# recorded ones, and `y` with the recorded ones the recorded error.

# NULL when the forest recorded nothing to check against.
ranger_kind_record <- function(object, converted) {
  error <- object$prediction.error
  if (!is.numeric(error) || length(error) != 1L || !is.finite(error)) return(NULL)
  n <- nrow(converted$inbag)
  if (object$treetype == "Survival") {
    chf <- object$chf
    if (!is.matrix(chf) || !is.numeric(chf) || nrow(chf) != n) return(NULL)
    return(list(predictions = summed_hazards(chf), error = error))
  }
  predictions <- class_probability_columns(object$predictions, converted$class_levels)
  if (is.null(predictions) || nrow(predictions) != n) return(NULL)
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

# Each case's risk as ranger sums it before taking the concordance of its
# recorded error: in double precision, from the first time on. rowSums()
# accumulates in long double, and its last bits settle near ties of risks
# the other way, moving the concordance by half pairs.
summed_hazards <- function(chf) {
  risk <- double(nrow(chf))
  for (time in seq_len(ncol(chf))) risk <- risk + chf[, time]
  risk
}

check_training_kind <- function(forest, cases, response, call, threads = 1L) {
  record <- forest$training_record
  recorded <- as.matrix(record$predictions)
  ours <- as.matrix(oob_kind_predictions(forest, cases, threads))
  # Ranger records a risk of 0 for a survival case no tree left out.
  predicted <- stats::complete.cases(recorded) & ever_out_of_bag(forest$inbag)
  scale <- max(1, abs(recorded[predicted, ]))
  unpredicted <- !stats::complete.cases(ours)
  differ <- predicted & (unpredicted | rowSums(abs(ours - recorded) > 1e-9 * scale) > 0)
  if (any(differ)) {
    what <- if (forest$type == "survival") "risks" else "class probabilities"
    abort_predictions_differ(differ, sum(predicted), unpredicted, forest, call, what)
  }
  if (!any(predicted)) return(invisible(TRUE))
  error <- recorded_kind_error(forest, recorded[predicted, , drop = FALSE],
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

# Each case's out-of-bag average over its trees of the node risks, or of
# each class's node probabilities: the regression average, one output at a
# time.
oob_kind_predictions <- function(forest, cases, threads = 1L) {
  as_values <- function(values) {
    oob_predictions(c(forest[setdiff(names(forest), "type")],
                      list(type = "regression", node_value = values)), cases, threads)
  }
  if (forest$type == "survival") return(as_values(forest$node_risk))
  vapply(seq_len(ncol(forest$node_probability)),
         function(c) as_values(forest$node_probability[, c]), double(nrow(forest$inbag)))
}

# The error ranger records: 1 - C of the risks for survival, the mean of
# (1 - p)^2 for probability forests.
recorded_kind_error <- function(forest, recorded, response) {
  if (forest$type == "survival") {
    return(concordance_error(response$time, response$event, recorded[, 1]))
  }
  mean((1 - recorded[cbind(seq_along(response), response)])^2)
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
