# Classification forests: terminal nodes hold a class, and a tree's error is
# the share of its out-of-bag cases it misclassifies.

classification_kind <- function() {
  list(
    type = "classification",
    ranger_type = "Classification",
    classes = TRUE,
    leaf = "node_class",
    read_response = class_response,
    engine_measure = function(by_class, measure) {
      if (by_class) "misclassification_by_class" else "misclassification"
    },
    measure_label = function(measure) "misclassification rate",
    case_loss = function(measure) "misclassification",
    measures = NULL,
    class_note = "Per class (importance_<class>): the rise among each class's out-of-bag cases",
    class_axis = "within each class",
    non_finite_cause = "terminal nodes with missing values",
    needs_pairs = FALSE,
    projected_advice = "Grow a probability forest ({.code probability = TRUE} in ranger): its trees predict class shares, which the projected trees average.",
    variance_share = FALSE,
    ranger_record = ranger_prediction_record,
    check_predictions = check_training_predictions,
    check_response = check_training_classes,
    ranger_outputs = function(forest, sizes) NULL,
    spread_outputs = NULL,
    regrow_settings = list(classification = TRUE),
    oob_error = classification_oob_error
  )
}

# The responses as class codes into the forest's classes.
class_response <- function(forest, y, n, arg, call) {
  check_response_values(y, n, arg, call)
  labels <- as.character(y)
  # Ranger grows a classification forest on a logical response, with the
  # classes 0 and 1.
  if (is.logical(y) && all(forest$class_levels %in% c("0", "1"))) {
    labels <- as.character(as.integer(y))
  }
  codes <- match(labels, forest$class_levels)
  unknown <- unique(labels[is.na(codes)])
  abort_if_found(unknown, "data", c(
    "{.arg {arg}} must hold the classes of the forest: {.val {forest$class_levels}}.",
    x = "Unknown class{?es}: {.val {unknown}}."
  ), call = call)
  codes
}

# The out-of-bag error of a ranger fit for the selection path, with its
# standard error: the misclassification rate.
classification_oob_error <- function(fit, y) {
  predicted <- as.character(fit$predictions)
  if (length(predicted) != length(y)) return(NULL)
  mean_and_std_error(as.numeric(predicted != class_labels(y, predicted)))
}
