# The training-data check: before permuting, confirm that `x` and `y` are
# the cases the forest was grown on, in its order, by what the forest itself
# recorded about them. A forest that records nothing is not checked.

# What a ranger forest recorded about its training cases: the out-of-bag
# prediction of every case (NA for a case it did not predict) as numbers or
# class codes into `classes$labels`, and its out-of-bag error. NULL when the
# forest was grown without out-of-bag predictions.
ranger_training_record <- function(object, classes) {
  if (object$treetype %in% c("Probability estimation", "Survival")) {
    return(ranger_kind_record(object))
  }
  predictions <- object$predictions
  error <- object$prediction.error
  if (is.null(predictions) || !is.null(dim(predictions)) ||
      length(predictions) != object$num.samples ||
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
  list(predictions = predictions, error = error)
}

# Stops when the out-of-bag predictions recomputed from `cases` (the list of
# double columns of case_columns(), read in place) disagree with
# the recorded ones, or when `response` does not give the recorded error.
# The errors add what to pass for the front end the forest came from.
# Returns whether there was a record to check against.
check_training_data <- function(forest, cases, response, call, threads = 1L) {
  record <- forest$training_record
  if (is.null(record)) return(invisible(FALSE))
  if (!is.null(record$nodes)) return(check_training_nodes(forest, cases, response, call, threads))
  if (forest$type %in% c("probability", "survival")) {
    return(check_training_kind(forest, cases, response, call, threads))
  }
  recorded <- record$predictions
  ours <- oob_predictions(forest, cases, threads)
  differ <- if (forest$type == "classification") {
    !is.na(recorded) & !recorded_class_among_top(ours, recorded)
  } else {
    scale <- max(1, abs(recorded), na.rm = TRUE)
    !is.na(recorded) & !(abs(ours - recorded) <= 1e-9 * scale)
  }
  n_checked <- sum(!is.na(recorded))
  if (any(differ)) {
    abort_not_training("x", "Out-of-bag predictions differ for {sum(differ)} of {n_checked} case{?s}.",
                       forest, call)
  }
  check_training_response(forest, record, response, call)
  invisible(TRUE)
}

# The response must give the out-of-bag error the forest recorded, with its
# recorded predictions: the number of misclassified cases exactly, the mean
# squared error up to rounding.
check_training_response <- function(forest, record, response, call) {
  predicted <- !is.na(record$predictions)
  n_predicted <- sum(predicted)
  if (n_predicted == 0L) return(invisible())
  fitted <- record$predictions[predicted]
  observed <- response[predicted]
  if (forest$type == "classification") {
    wrong <- sum(fitted != observed)
    recorded_wrong <- round(record$error * n_predicted)
    if (wrong == recorded_wrong) return(invisible())
    detail <- "With the forest's own out-of-bag predictions, {.arg y} misclassifies {wrong} of {n_predicted} case{?s}; the forest recorded {recorded_wrong}."
  } else {
    error <- mean((observed - fitted)^2)
    if (abs(error - record$error) <= 1e-7 * max(record$error, 1e-300)) {
      return(invisible())
    }
    detail <- "With the forest's own out-of-bag predictions, {.arg y} gives a mean squared error of {signif(error, 4)}; the forest recorded {signif(record$error, 4)}."
  }
  abort_not_training("y", detail, forest, call)
}

# Whether each case's recorded class has the most out-of-bag votes, ties
# included (the grower breaks them at random).
recorded_class_among_top <- function(votes, recorded) {
  top <- apply(votes, 1L, max)
  at <- cbind(seq_len(nrow(votes)), ifelse(is.na(recorded), 1L, recorded))
  votes[at] == top & top > 0L
}

# Factor codings that come from `x` rather than from the forest (older
# ranger versions record no levels) are trusted only when the training-data
# check confirmed `x`. `converted_here`: the forest was converted in this
# call, so levels it read from `data` were read from `x`.
check_level_sources <- function(forest, x, converted_here, checked, call) {
  own_codes <- own_coded_predictors(forest, x)
  from_x <- if (converted_here) forest$levels_from_data
  guessed <- union(own_codes, from_x)
  if (length(guessed) == 0L || checked) return(invisible())
  abort_quorvane("training_data", c(
    "The forest does not record the levels of {.val {guessed}}, so it cannot be confirmed that {.arg x} codes {?it/them} as in training.",
    x = if (is.null(forest$training_record)) {
      "The forest recorded no out-of-bag predictions to check {.arg x} against."
    } else {
      "The training-data check is off ({.code check = FALSE})."
    },
    i = if (!is.null(forest$training_record)) "Keep {.code check = TRUE}: it confirms {.arg x} by the forest's own out-of-bag predictions.",
    i = "Or grow the forest with ranger 0.18 or later, which records the levels; for factors, converting it with the training data first also does, {.code as_quorvane_forest(forest, data = <training data>)}."
  ), call = call)
}
