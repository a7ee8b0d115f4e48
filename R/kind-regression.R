# Regression forests: terminal nodes hold a number, and a tree's error is
# the mean squared error of its out-of-bag cases.

regression_kind <- function() {
  list(
    type = "regression",
    ranger_type = "Regression",
    classes = FALSE,
    leaf = "node_value",
    read_response = numeric_response,
    engine_measure = function(by_class, measure) "squared_error",
    measure_label = function(measure) "mean squared error",
    case_loss = function(measure) "squared error",
    measures = NULL,
    class_note = NULL,
    class_axis = NULL,
    non_finite_cause = "terminal nodes with missing values, or leaf values or responses so large (near {.code 1e308}) that their squared errors overflow",
    needs_pairs = FALSE,
    projected_advice = NULL,
    variance_share = TRUE,
    ranger_record = ranger_prediction_record,
    check_predictions = check_training_predictions,
    check_response = check_training_error,
    ranger_outputs = function(forest, sizes) NULL,
    spread_outputs = NULL,
    regrow_settings = list(classification = FALSE),
    oob_error = regression_oob_error
  )
}

# The responses as finite numbers.
numeric_response <- function(forest, y, n, arg, call) {
  check_response_values(y, n, arg, call)
  if (!is.numeric(y)) {
    abort_quorvane("data", c(
      "{.arg {arg}} must be numeric for a regression forest.",
      x = "It is {.obj_type_friendly {y}}."
    ), call = call)
  }
  # With no value missing, the extremes tell whether one is infinite
  # without a vector the size of `y` left behind as garbage.
  if (length(y) > 0L && !(is.finite(min(y)) && is.finite(max(y)))) {
    abort_at_positions(which(!is.finite(y)), "{.arg {arg}} must be finite.", "Infinite",
                       call = call)
  }
  as.double(y)
}

# The out-of-bag error of a ranger fit for the selection path, with its
# standard error: the mean squared error.
regression_oob_error <- function(fit, y) {
  if (!is.numeric(y) || length(fit$predictions) != length(y)) return(NULL)
  mean_and_std_error((y - fit$predictions)^2)
}
