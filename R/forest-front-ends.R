# The objects users hold when they fit ranger through a modelling front
# end: caret's `train`, parsnip's `model_fit`, a fitted workflow and mlr3's
# learners. Each is unwrapped to its ranger fit, with advice in the front
# end's own terms where that fit cannot be used, and a note on which data to
# pass that the training-data check adds to its errors.

#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.train <- function(object, data = NULL, ...) {  # nolint: object_name_linter. An S3 method.
  fit <- object$finalModel
  preprocessed <- !is.null(object$preProcess)
  dummies <- inherits(object, "train.formula")
  hint <- if (preprocessed) {
    "caret fitted the forest on preprocessed data: pass {.code predict(<train>$preProcess, <training predictors>)} as {.arg x}."
  } else if (dummies) {
    "caret's formula method fitted the forest on dummy columns: pass {.code model.matrix(<formula>, <training data>)} without its intercept column as {.arg x}, or train with {.code train(x = , y = )}."
  } else {
    "Pass the data given to {.fn caret::train}, the same rows in the same order."
  }
  front_end_forest(fit, data, hint, list(
    name = "caret model",
    ranger = "Train it with {.code method = \"ranger\"}.",
    inbag = "Train it with {.code train(..., method = \"ranger\", keep.inbag = TRUE)}."
  ))
}

#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.model_fit <- function(object, data = NULL, ...) {  # nolint: object_name_linter. An S3 method.
  front_end_forest(object$fit, data, parsnip_hint(), parsnip_advice("parsnip model"))
}

#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.workflow <- function(object, data = NULL, ...) {  # nolint: object_name_linter. An S3 method.
  check_fitted_workflow(object)
  hint <- "For a fitted workflow, leave out {.arg x} and {.arg y}: they default to the processed training data, {.code workflows::extract_mold(<workflow>)}."
  front_end_forest(workflows::extract_fit_engine(object), data, hint,
                   parsnip_advice("workflow"))
}

#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.Learner <- function(object, data = NULL, ...) {  # nolint: object_name_linter. An S3 method.
  model <- learner_model(object)
  hint <- "Pass the task's training data: {.code task$data(rows = <training rows>, cols = task$feature_names)} as {.arg x} and {.code task$truth(<training rows>)} as {.arg y}."
  front_end_forest(model, data, hint, list(
    name = "mlr3 learner",
    ranger = "Use the learner {.code lrn(\"classif.ranger\")} or {.code lrn(\"regr.ranger\")} of mlr3learners.",
    inbag = "Create the learner with {.code keep.inbag = TRUE}, e.g. {.code lrn(\"regr.ranger\", keep.inbag = TRUE)}."
  ))
}

parsnip_hint <- function() {
  "Pass the data given to {.fn fit}, the same rows in the same order."
}

parsnip_advice <- function(name) {
  list(
    name = name,
    ranger = "Fit it with {.code set_engine(\"ranger\", keep.inbag = TRUE)}.",
    inbag = "Fit it with {.code set_engine(\"ranger\", keep.inbag = TRUE)}."
  )
}

# Converts the ranger fit inside a front end's object. `advice` says, in the
# front end's terms, how to fit a forest that can be used; `hint` which data
# to pass, added to the errors about x and y.
front_end_forest <- function(fit, data, hint, advice) {
  if (!inherits(fit, "ranger")) {
    abort_quorvane("unsupported", c(
      "The {advice$name} holds {.obj_type_friendly {fit}}, not a ranger forest.",
      i = advice$ranger
    ), call = NULL)
  }
  if (!is.null(fit$forest) && is.null(fit$inbag.counts)) {
    abort_quorvane("forest", c(
      "The {advice$name} holds a ranger forest without an in-bag record, so its out-of-bag cases are unknown.",
      i = advice$inbag
    ), call = NULL)
  }
  forest <- as_quorvane_forest(fit, data = data)
  forest$data_hint <- hint
  forest
}

check_fitted_workflow <- function(object) {
  if (!requireNamespace("workflows", quietly = TRUE) ||
      !workflows::is_trained_workflow(object)) {
    abort_quorvane("forest", "The workflow is not fitted; fit it with {.fn fit} first.",
                   call = NULL)
  }
}

# The model of a trained mlr3 learner.
learner_model <- function(object) {
  model <- object$model
  # Some learners of mlr3learners wrap the ranger fit in a list.
  if (!inherits(model, "ranger") && is.list(model) && inherits(model$model, "ranger")) {
    model <- model$model
  }
  if (is.null(model)) {
    abort_quorvane("forest", "The mlr3 learner is not fitted; train it with {.code learner$train(task)} first.",
                   call = NULL)
  }
  model
}

# The fit a forest is regrown from: the object itself, or the model inside
# a front end's object, with the case weights the front end kept (caret's
# and a workflow's; parsnip and mlr3 leave them in the ranger call, if at
# all).
front_end_fit <- function(object) {
  if (inherits(object, "train")) {
    return(list(fit = object$finalModel, case_weights = object$trainingData$.weights))
  }
  if (inherits(object, "model_fit")) return(list(fit = object$fit))
  if (inherits(object, "workflow")) {
    check_fitted_workflow(object)
    return(list(fit = workflows::extract_fit_engine(object),
                case_weights = object$pre$case_weights))
  }
  if (inherits(object, "Learner")) return(list(fit = learner_model(object)))
  list(fit = object)
}

# For a fitted workflow `x` and `y` default to the processed training data.
# An unfitted workflow or learner is named as such, the fault to mend first.
default_training_data <- function(forest, arg, call) {
  if (inherits(forest, "Learner")) {
    learner_model(forest)
    abort_quorvane("argument", c(
      "{.arg {arg}} is missing.",
      i = "An mlr3 learner keeps no training data: pass {.code task$data(cols = task$feature_names)} as {.arg x} and {.code task$truth()} as {.arg y}."
    ), call = call)
  }
  if (!inherits(forest, "workflow")) {
    abort_quorvane("argument", "{.arg {arg}} is missing.", call = call)
  }
  check_fitted_workflow(forest)
  mold <- workflows::extract_mold(forest)
  if (arg == "x") return(mold$predictors)
  outcomes <- mold$outcomes
  if (ncol(outcomes) != 1L) {
    abort_quorvane("argument", c(
      "{.arg y} is missing, and the workflow has {ncol(outcomes)} outcomes.",
      i = "Pass the outcome the forest was grown on as {.arg y}."
    ), call = call)
  }
  outcomes[[1]]
}
