# The permutation test and the selection path regrow the forest inside
# whatever they are given: every forest kind, every form of `y` that
# group_importance() takes, the models of the front ends, and a fitted
# workflow's own training data.

regrow_data <- function() {
  data <- ranger_training_data(n = 100, seed = 31)
  data$time <- round(stats::rexp(100, exp(data$y_reg / 3)), 2)
  data$status <- stats::rbinom(100, 1, 0.8)
  # The first cases weigh nothing where a model takes case weights: they
  # are then never in a bag, in the forest given or in a regrown one.
  data$weight <- rep(c(0, 1), c(15, 85))
  data
}

regrow_predictors <- c("num", "colour", "size", "count")
regrow_groups <- list(num = "num", factors = c("colour", "size"), count = "count")

ranger_case <- function(data, y, ...) {
  x <- data[regrow_predictors]
  list(object = ranger::ranger(x = x, y = y, keep.inbag = TRUE, num.threads = 1, seed = 3, ...),
       x = x, y = y)
}

# One case per forest kind and front end: `object` is what the user holds,
# `inner` its ranger fit, `x` and `y` the data (NULL: left to default),
# `same_y` other forms of `y` that say the same, `weighted` whether the
# zero weights hold.
regrow_cases <- function() {
  data <- regrow_data()
  x <- data[regrow_predictors]
  cases <- list(
    regression = ranger_case(data, data$y_reg, num.trees = 12, mtry = 2, min.node.size = 3,
                             sample.fraction = 0.7, replace = FALSE),
    classification = c(ranger_case(data, data$y_class, num.trees = 12, splitrule = "extratrees"),
                       list(same_y = list(text = as.character(data$y_class)))),
    probability = c(ranger_case(data, data$y_class, num.trees = 12, probability = TRUE),
                    list(same_y = list(text = as.character(data$y_class)))),
    survival = c(ranger_case(data, survival::Surv(data$time, data$status), num.trees = 25),
                 list(same_y = list(matrix = cbind(time = data$time, status = data$status))))
  )
  if (requireNamespace("caret", quietly = TRUE)) {
    cases$caret_weighted <- list(
      object = caret::train(x = x, y = data$y_reg, method = "ranger", num.trees = 12,
                            keep.inbag = TRUE, num.threads = 1, seed = 3, weights = data$weight,
                            trControl = caret::trainControl(method = "none"),
                            tuneGrid = data.frame(mtry = 3, splitrule = "maxstat",
                                                  min.node.size = 4)),
      x = x, y = data$y_reg, weighted = TRUE
    )
    cases$caret_probability <- list(
      object = caret::train(x = x, y = data$y_class, method = "ranger", num.trees = 12,
                            keep.inbag = TRUE, num.threads = 1, seed = 3,
                            trControl = caret::trainControl(method = "none", classProbs = TRUE),
                            tuneGrid = data.frame(mtry = 2, splitrule = "gini",
                                                  min.node.size = 2)),
      x = x, y = data$y_class
    )
  }
  if (requireNamespace("parsnip", quietly = TRUE)) {
    spec <- parsnip::set_mode(
      parsnip::set_engine(parsnip::rand_forest(trees = 12, min_n = 3), "ranger",
                          keep.inbag = TRUE, num.threads = 1, seed = 3),
      "classification"
    )
    cases$parsnip_probability <- list(
      object = parsnip::fit(spec, y_class ~ num + colour + size + count, data = data),
      x = data, y = data$y_class, same_y = list(text = as.character(data$y_class))
    )
  }
  if (requireNamespace("workflows", quietly = TRUE) && requireNamespace("recipes", quietly = TRUE)) {
    weighted <- data
    weighted$weight <- parsnip::importance_weights(data$weight)
    recipe <- recipes::step_dummy(
      recipes::recipe(y_reg ~ num + colour + size + count + weight, data = weighted),
      colour, size
    )
    model <- parsnip::set_mode(
      parsnip::set_engine(parsnip::rand_forest(trees = 12, mtry = 4), "ranger",
                          keep.inbag = TRUE, num.threads = 1, seed = 3),
      "regression"
    )
    workflow <- workflows::add_case_weights(
      workflows::add_model(workflows::add_recipe(workflows::workflow(), recipe), model),
      weight
    )
    fitted <- parsnip::fit(workflow, weighted)
    dummies <- names(workflows::extract_mold(fitted)$predictors)
    cases$workflow_weighted <- list(
      object = fitted, weighted = TRUE,
      groups = list(num = "num", colour = grep("^colour_", dummies, value = TRUE),
                    rest = c("count", grep("^size_", dummies, value = TRUE)))
    )
  }
  if (requireNamespace("mlr3", quietly = TRUE) && requireNamespace("mlr3learners", quietly = TRUE)) {
    task <- mlr3::as_task_classif(data[c(regrow_predictors, "y_class", "weight")],
                                  target = "y_class")
    # The role of weights the learner uses was renamed in mlr3 0.21.
    weight_role <- intersect(c("weights_learner", "weight"),
                             mlr3::mlr_reflections$task_col_roles$classif)[1]
    task$set_col_roles("weight", roles = weight_role)
    learner <- mlr3::lrn("classif.ranger", num.trees = 12, keep.inbag = TRUE, num.threads = 1,
                         predict_type = "prob")
    learner$train(task)
    # A data.table, as the task gives it.
    cases$mlr3_weighted_probability <- list(object = learner, weighted = TRUE,
                                            x = task$data(cols = task$feature_names),
                                            y = task$truth())
  }
  lapply(cases, complete_regrow_case)
}

complete_regrow_case <- function(case) {
  case$inner <- front_end_fit(case$object)$fit
  if (is.null(case$groups)) case$groups <- regrow_groups
  if (is.null(case$x)) {
    mold <- workflows::extract_mold(case$object)
    case$data <- list(x = mold$predictors, y = mold$outcomes[[1]])
    case$given <- list()
  } else {
    case$data <- list(x = case$x, y = case$y)
    case$given <- case$data
  }
  case
}

# The test with few permutations, which warns that they are too few.
few_permutations_test <- function(object, ...) {
  expect_warning(tested <- group_importance_test(object, ..., n_permutations = 3, threads = 1),
                 "can fall below 0.05")
  tested
}

test_that("every forest kind and front end is tested and regrown with its own settings", {
  skip_if_not_installed("ranger")
  skip_on_cran()
  cases <- regrow_cases()
  for (name in names(cases)) {
    case <- cases[[name]]
    inner <- case$inner
    set.seed(4)
    tested <- do.call(few_permutations_test, c(list(case$object), case$given,
                                               list(groups = case$groups)))
    set.seed(4)
    observed <- group_importance(inner, case$data$x, case$data$y, case$groups, threads = 1)
    expect_identical(tested$importance, observed$importance, label = name)
    null <- attr(tested, "null_importance")
    expect_identical(dim(null), c(3L, length(case$groups)), label = name)
    expect_true(all(is.finite(null)), label = name)
    expect_true(all(tested$p_value >= 0.25 & tested$p_value <= 1), label = name)

    set.seed(5)
    regrown <- forest_grower(NULL, case$object, NULL)(case$data$x, case$data$y)
    for (field in c("treetype", "num.trees", "mtry", "min.node.size", "splitrule", "replace",
                    "num.samples")) {
      expect_identical(regrown[[field]], inner[[field]], label = paste(name, field))
    }
    expect_identical(regrown$forest$independent.variable.names,
                     inner$forest$independent.variable.names, label = name)
    if (isTRUE(case$weighted)) {
      in_bag <- do.call(cbind, regrown$inbag.counts)
      expect_true(all(in_bag[1:15, ] == 0) && any(in_bag[-(1:15), ] > 0), label = name)
    }
    for (form in names(case$same_y)) {
      set.seed(4)
      again <- few_permutations_test(case$object, case$x, case$same_y[[form]], case$groups)
      expect_identical(without_call(again), without_call(tested), label = paste(name, form))
    }
  }
})

test_that("the selection path runs on every forest kind and front end, from ranger's own error", {
  skip_if_not_installed("ranger")
  skip_on_cran()
  cases <- regrow_cases()
  for (name in names(cases)) {
    case <- cases[[name]]
    set.seed(6)
    path <- do.call(group_selection_path, c(list(case$object), case$given,
                                            list(groups = case$groups, threads = 1)))
    expect_identical(path$n_groups, 3:1, label = name)
    # Step one is the forest given: its error is the one ranger recorded.
    expect_equal(path$oob_error[1], case$inner$prediction.error, label = name)
    expect_true(all(is.finite(path$oob_error) & path$std_error > 0), label = name)
    for (form in names(case$same_y)) {
      set.seed(6)
      again <- group_selection_path(case$object, case$x, case$same_y[[form]], case$groups,
                                    threads = 1)
      expect_identical(again, path, label = paste(name, form))
    }
  }
})

test_that("survival responses are shuffled by case, not by cell", {
  times <- c(3, 5, 8, 13, 21, 34)
  status <- c(1, 0, 1, 1, 0, 1)
  pairs <- paste(times, status)
  forms <- list(matrix = cbind(time = times, status = status))
  if (requireNamespace("survival", quietly = TRUE)) forms$surv <- survival::Surv(times, status)
  for (y in forms) {
    set.seed(2)
    shuffled <- permuted_cases(y)
    set.seed(2)
    order <- sample.int(6)
    expect_identical(class(shuffled), class(y))
    expect_identical(paste(unclass(shuffled)[, 1], unclass(shuffled)[, 2]), pairs[order])
  }
})

test_that("unfitted workflows and learners are named as such", {
  skip_if_not_installed("ranger")
  data <- regrow_data()
  unfitted <- list()
  if (requireNamespace("workflows", quietly = TRUE) && requireNamespace("parsnip", quietly = TRUE)) {
    unfitted$workflow <- workflows::add_formula(
      workflows::add_model(workflows::workflow(),
                           parsnip::set_engine(parsnip::rand_forest(mode = "regression"), "ranger")),
      y_reg ~ num + count
    )
  }
  if (requireNamespace("mlr3", quietly = TRUE) && requireNamespace("mlr3learners", quietly = TRUE)) {
    unfitted$learner <- mlr3::lrn("regr.ranger")
  }
  skip_if(length(unfitted) == 0L, "no front end installed")
  groups <- list("num", "count")
  for (object in unfitted) {
    calls <- list(
      function() group_importance(object, groups = groups),
      function() group_importance_test(object, groups = groups),
      function() group_importance_test(object, data, data$y_reg, groups),
      function() group_selection_path(object, groups = groups),
      function() group_selection_path(object, data, data$y_reg, groups)
    )
    for (run in calls) {
      expect_error(run(), "is not fitted", class = "quorvane_error_forest")
    }
  }
})
