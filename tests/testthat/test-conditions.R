test_that("every kind of error has its class and is reported from the function called", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 3)
  rf <- grow_ranger(data, "y_reg")
  groups <- list(number = "num", kind = c("colour", "size"))
  quantile_rf <- ranger::ranger(y_reg ~ num + count, data = data, num.trees = 60,
                                quantreg = TRUE, keep.inbag = TRUE, num.threads = 1, seed = 1)
  set.seed(6)
  many <- many_levels_ranger(1:40)
  reversed <- data[rev(seq_len(nrow(data))), ]
  # Each case: the call, the kind of error it raises, and the function the
  # error names (NA for none: the fault is in the object, not the call).
  cases <- list(
    list(quote(group_importance(rf, data, data$y_reg, groups, conf_level = 2)),
         "argument", "group_importance"),
    list(quote(group_importance(rf, data, replace(data$y_reg, 3, NA), groups)),
         "data", "group_importance"),
    list(quote(group_importance(rf, data, data$y_reg, list(number = "nope"))),
         "groups", "group_importance"),
    list(quote(as_quorvane_forest(data)), "forest", NA),
    list(quote(group_importance(rf, reversed, reversed$y_reg, groups)),
         "training_data", "group_importance"),
    list(quote(as_quorvane_forest(quantile_rf)), "unsupported", NA),
    list(quote(group_importance(many$rf, many$data, many$data$y, list("f", "z"))),
         "limit", "group_importance"),
    list(quote(group_importance_test(rf, data, data$y_reg, groups, n_permutations = 40,
                                     grow = function(x, y) stop("no room left"))),
         "regrow", "group_importance_test"),
    # What a native run reports when memory runs short or a thread fails.
    list(quote(abort_native_failure(list(kind = "memory", what = "a test", bytes = 1e9), NULL)),
         "limit", NA),
    list(quote(abort_native_failure(list(kind = "failure", what = "a test", bytes = NA), NULL)),
         "internal", NA)
  )
  for (case in cases) {
    kind <- case[[2]]
    error <- expect_error(eval(case[[1]]), class = paste0("quorvane_error_", kind))
    expect_identical(class(error), c(paste0("quorvane_error_", kind), "quorvane_error",
                                     "rlang_error", "error", "condition"), label = kind)
    called <- if (is.null(error$call)) NA else as.character(error$call[[1]])
    expect_identical(called, case[[3]], label = kind)
  }
})

test_that("an out-of-memory run says what for and how much, where known", {
  expect_error(
    abort_native_failure(list(kind = "memory", what = "ranking a tree's node risks",
                              bytes = 3e9), NULL),
    "No memory could be had for ranking a tree's node risks \\(3 GB\\)\\.",
    class = "quorvane_error_limit"
  )
  expect_error(
    abort_native_failure(list(kind = "memory", what = "the permutation scratch",
                              bytes = NA_real_), NULL),
    "No memory could be had for the permutation scratch\\.", class = "quorvane_error_limit"
  )
  expect_error(
    abort_native_failure(list(kind = "failure", what = "{stop('run')}", bytes = NA_real_), NULL),
    "stopped with: {stop('run')}.", fixed = TRUE, class = "quorvane_error_internal"
  )
})

test_that("the error of a failed grower holds the grower's error", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 3)
  error <- expect_error(
    group_importance_test(grow_ranger(data, "y_reg"), data, data$y_reg, list("num", "count"),
                          n_permutations = 40, grow = function(x, y) stop("no room left")),
    class = "quorvane_error_regrow"
  )
  expect_identical(conditionMessage(error$parent), "no room left")
})
