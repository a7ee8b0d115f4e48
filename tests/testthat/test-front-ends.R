# Models of caret, parsnip, workflows and mlr3 holding a ranger forest.

front_end_data <- function() {
  data <- ranger_training_data(n = 120, seed = 21)
  data[c("num", "colour", "size", "count", "y_reg", "y_class")]
}

front_end_groups <- list(num = "num", factors = c("colour", "size"), count = "count")

# The same call on the ranger forest inside gives the same table.
expect_same_as_inner <- function(model, inner, x, y) {
  set.seed(8)
  outer <- group_importance(model, x, y, front_end_groups)
  set.seed(8)
  direct <- group_importance(inner, x, y, front_end_groups)
  expect_identical(without_call(outer), without_call(direct))
}

# Counts of cases depend on the trees a ranger version grows.
without_counts <- function(lines) {
  gsub("differ for [0-9]+ of [0-9]+ cases", "differ for <n> of <n> cases", lines)
}

test_that("caret models unwrap to their final ranger model", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("caret")
  data <- front_end_data()
  x <- data[c("num", "colour", "size", "count")]
  train <- function(...) {
    caret::train(..., method = "ranger", num.trees = 30, keep.inbag = TRUE,
                 num.threads = 1, seed = 1,
                 trControl = caret::trainControl(method = "none"),
                 tuneGrid = data.frame(mtry = 2, splitrule = "variance", min.node.size = 5))
  }
  plain <- train(x = x, y = data$y_reg)
  expect_same_as_inner(plain, plain$finalModel, x, data$y_reg)

  scaled <- train(x = x[c("num", "count")], y = data$y_reg, preProcess = c("center", "scale"))
  expect_snapshot(group_importance(scaled, x, data$y_reg, list("num", "count")),
                  error = TRUE, transform = without_counts)
  processed <- predict(scaled$preProcess, x[c("num", "count")])
  expect_s3_class(group_importance(scaled, processed, data$y_reg, list("num", "count")),
                  "quorvane_importance")

  dummies <- train(y_reg ~ num + colour + count, data = data)
  expect_snapshot(group_importance(dummies, data, data$y_reg, list("num")), error = TRUE)

  # caret grows a probability forest with class probabilities.
  probabilities <- caret::train(
    x = x, y = data$y_class, method = "ranger", num.trees = 30, keep.inbag = TRUE,
    num.threads = 1, seed = 1,
    trControl = caret::trainControl(method = "none", classProbs = TRUE),
    tuneGrid = data.frame(mtry = 2, splitrule = "gini", min.node.size = 5)
  )
  expect_identical(probabilities$finalModel$treetype, "Probability estimation")
  expect_same_as_inner(probabilities, probabilities$finalModel, x, data$y_class)
})

test_that("parsnip models unwrap to their ranger fit, probability forests too", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("parsnip")
  data <- front_end_data()
  spec <- function(mode, ...) {
    parsnip::set_mode(parsnip::set_engine(parsnip::rand_forest(trees = 30), "ranger",
                                          keep.inbag = TRUE, num.threads = 1, seed = 1, ...),
                      mode)
  }
  regression <- parsnip::fit(spec("regression"), y_reg ~ num + colour + size + count, data = data)
  expect_same_as_inner(regression, regression$fit, data, data$y_reg)
  votes <- parsnip::fit(spec("classification", probability = FALSE),
                        y_class ~ num + colour + size + count, data = data)
  expect_same_as_inner(votes, votes$fit, data, data$y_class)

  # parsnip's default for classification.
  probabilities <- parsnip::fit(spec("classification"), y_class ~ num + colour + size + count,
                                data = data)
  expect_identical(probabilities$fit$treetype, "Probability estimation")
  expect_same_as_inner(probabilities, probabilities$fit, data, data$y_class)
})

test_that("fitted workflows unwrap, with x and y defaulting to the processed training data", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("parsnip")
  skip_if_not_installed("workflows")
  skip_if_not_installed("recipes")
  data <- front_end_data()
  model <- parsnip::set_mode(parsnip::set_engine(parsnip::rand_forest(trees = 30), "ranger",
                                                 keep.inbag = TRUE, num.threads = 1, seed = 1),
                             "regression")
  recipe <- recipes::step_dummy(
    recipes::recipe(y_reg ~ num + colour + size + count, data = data),
    colour, size
  )
  fitted <- parsnip::fit(workflows::add_model(workflows::add_recipe(workflows::workflow(), recipe),
                                              model), data)
  mold <- workflows::extract_mold(fitted)
  groups <- list(num = "num", colour = grep("^colour_", names(mold$predictors), value = TRUE))
  set.seed(9)
  defaulted <- group_importance(fitted, groups = groups)
  set.seed(9)
  direct <- group_importance(workflows::extract_fit_engine(fitted), mold$predictors,
                             mold$outcomes$y_reg, groups)
  expect_identical(without_call(defaulted), without_call(direct))
  # The raw data lack the dummy columns the forest was fitted on.
  expect_snapshot(group_importance(fitted, data, data$y_reg, list("num")), error = TRUE)
})

test_that("mlr3 learners unwrap to their ranger model, probability learners too", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("mlr3")
  skip_if_not_installed("mlr3learners")
  data <- front_end_data()
  regression_task <- mlr3::as_task_regr(data[names(data) != "y_class"], target = "y_reg")
  learner <- mlr3::lrn("regr.ranger", num.trees = 30, keep.inbag = TRUE, num.threads = 1)
  learner$train(regression_task)
  inner <- if (inherits(learner$model, "ranger")) learner$model else learner$model$model
  x <- regression_task$data(cols = regression_task$feature_names)
  expect_same_as_inner(learner, inner, x, regression_task$truth())

  class_task <- mlr3::as_task_classif(data[names(data) != "y_reg"], target = "y_class")
  probabilities <- mlr3::lrn("classif.ranger", num.trees = 30, keep.inbag = TRUE,
                             predict_type = "prob")
  probabilities$train(class_task)
  inner <- if (inherits(probabilities$model, "ranger")) probabilities$model else probabilities$model$model
  expect_identical(inner$treetype, "Probability estimation")
  expect_same_as_inner(probabilities, inner, data, data$y_class)
  expect_snapshot(group_importance(learner, groups = front_end_groups), error = TRUE)
  untrained <- mlr3::lrn("classif.ranger")
  expect_error(group_importance(untrained, data, data$y_class, front_end_groups),
               "not fitted", class = "quorvane_error_forest")
})
