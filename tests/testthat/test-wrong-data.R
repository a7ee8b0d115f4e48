# Plausible mistakes in x and y: each gives a clear error or the result the
# training data give, never a silently wrong table. Older ranger versions
# (before 0.18) record no factor levels, so some recodings that recent ones
# can match by level name are errors there.

ranger_records_levels <- function() {
  utils::packageVersion("ranger") >= "0.18"
}

# Snapshots differ between ranger versions, which grow different trees.
ranger_variant <- function() {
  paste0("ranger-", if (ranger_records_levels()) "0.18" else "0.14")
}

wrong_data_cases <- function(data) {
  other <- ranger_training_data(seed = 99)
  rows <- sample(nrow(data))
  list(
    list(name = "rows reordered", x = data[rows, ], y = data$y_reg[rows]),
    list(name = "x of another data set", x = other),
    list(name = "y of another data set", y = other$y_reg),
    list(name = "y reordered", y = data$y_reg[rows]),
    list(name = "a numeric predictor as text", x = transform(data, num = as.character(num))),
    list(name = "an integer predictor as text", x = transform(data, count = as.character(count))),
    list(name = "a numeric predictor standardised", x = transform(data, num = as.vector(scale(num)))),
    list(name = "a factor with its levels reversed",
         x = transform(data, colour = factor(colour, levels = rev(levels(colour)))),
         same_if = ranger_records_levels()),
    list(name = "a factor as text", x = transform(data, size = as.character(size)),
         same_if = ranger_records_levels()),
    list(name = "a factor without its unused level", x = droplevels(data), same_if = TRUE),
    list(name = "columns in another order, and another column",
         x = data[c("count", "y_class", "shape", "size", "flag", "colour", "num")], same_if = TRUE),
    # Unchecked, a forest that records no levels takes text and factors as
    # coded by their own levels, with a warning.
    list(name = "a numeric predictor as text, unchecked",
         x = transform(data, num = as.character(num)), check = FALSE,
         warns = !ranger_records_levels()),
    list(name = "a factor with its levels reversed, unchecked",
         x = transform(data, colour = factor(colour, levels = rev(levels(colour)))),
         check = FALSE, same_if = ranger_records_levels(), warns = !ranger_records_levels())
  )
}

test_that("wrong training data give an error or the training data's result", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data()
  rf <- grow_ranger(data, "y_reg")
  groups <- list(num = "num", colour = "colour", size_flag = c("size", "flag"),
                 shape_count = c("shape", "count"))
  importance <- function(x = data, y = data$y_reg, check = TRUE) {
    set.seed(5)
    without_call(group_importance(rf, x, y, groups, check = check))
  }
  reference <- importance()
  rlang::local_options(rlib_warning_verbosity = "verbose")
  set.seed(6)
  for (case in wrong_data_cases(data)) {
    x <- case$x %||% data
    y <- case$y %||% data$y_reg
    check <- case$check %||% TRUE
    if (isTRUE(case$same_if)) {
      expect_identical(importance(x, y, check), reference, label = case$name)
    } else {
      expect_snapshot(importance(x, y, check), error = !isTRUE(case$warns),
                      variant = ranger_variant(),
                      transform = function(lines) c(paste("#", case$name), lines))
    }
  }
})

test_that("a classification forest checks its classes and its misclassified cases", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data()
  groups <- list("num", "colour", "count")
  for (mode in c("ignore", "partition")) {
    rf <- grow_ranger(data, "y_class", mode)
    set.seed(7)
    reference <- without_call(group_importance(rf, data, data$y_class, groups))
    # Labels count, not level order.
    relevelled <- factor(data$y_class, levels = c("low", "mid", "high"))
    set.seed(7)
    expect_identical(without_call(group_importance(rf, data, relevelled, groups)),
                     reference, label = mode)
    flipped <- data$y_class
    flipped[1:20] <- ifelse(flipped[1:20] == "low", "high", "low")
    expect_error(group_importance(rf, data, flipped, groups),
                 class = "quorvane_error_training_data")
    expect_error(group_importance(rf, data[rev(seq_len(nrow(data))), ], data$y_class, groups),
                 class = "quorvane_error_training_data")
  }
})

test_that("the check holds on forests grown with weights, holdout and per-class sampling", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(n = 200, seed = 10)
  held_out <- rep(1, 200)
  held_out[seq(1, 200, by = 4)] <- 0
  growers <- list(
    weights = function(r) grow_ranger(data, r, case.weights = seq_len(200)),
    holdout = function(r) grow_ranger(data, r, case.weights = held_out, holdout = TRUE),
    fraction = function(r) grow_ranger(data, r, sample.fraction = 0.4, replace = FALSE),
    class_fraction = function(r) {
      if (r == "y_class") grow_ranger(data, r, sample.fraction = c(0.2, 0.2, 0.2), replace = FALSE)
    }
  )
  for (response in c("y_reg", "y_class")) {
    for (kind in names(growers)) {
      rf <- growers[[kind]](response)
      if (is.null(rf)) next
      forest <- as_quorvane_forest(rf, data = data)
      expect_true(check_training_data(forest, case_columns(forest, data),
                                      response_vector(forest, data[[response]], 200),
                                      call = NULL),
                  label = paste(kind, response))
      shuffled <- data[c(2:200, 1), ]
      expect_error(check_training_data(forest, case_columns(forest, shuffled),
                                       response_vector(forest, data[[response]], 200),
                                       call = NULL),
                   class = "quorvane_error_training_data", label = paste(kind, response))
    }
  }
})

test_that("the out-of-bag predictions are the same on any number of threads", {
  skip_if_not_installed("ranger")
  set.seed(5)
  data <- data.frame(a = rnorm(1200), b = rnorm(1200), c = runif(1200))
  data$y <- data$a - data$b + rnorm(1200)
  data$class <- factor(ifelse(data$a + data$c > 0.5, "hi", "lo"))
  for (response in c("y", "class")) {
    rf <- ranger::ranger(x = data[c("a", "b", "c")], y = data[[response]], num.trees = 20,
                         keep.inbag = TRUE, num.threads = 1, seed = 2)
    forest <- as_quorvane_forest(rf, data = data)
    cases <- case_columns(forest, data)
    one <- oob_predictions(forest, cases, 1L)
    for (threads in c(2L, 3L, 7L)) {
      expect_identical(oob_predictions(forest, cases, threads), one, label = response)
    }
    if (response == "y") expect_identical(one, rf$predictions)
  }
})

test_that("the native out-of-bag predictions are ranger's own, bit for bit for regression", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data()
  for (mode in c("ignore", "order", "partition")) {
    rf <- grow_ranger(data, "y_reg", mode, num.trees = 40)
    forest <- as_quorvane_forest(rf, data = data)
    expect_identical(oob_predictions(forest, case_columns(forest, data)), rf$predictions,
                     label = mode)
    rf <- grow_ranger(data, "y_class", mode, num.trees = 40)
    forest <- as_quorvane_forest(rf, data = data)
    votes <- oob_predictions(forest, case_columns(forest, data))
    expect_identical(dim(votes), c(150L, 3L))
    # Each tree votes once for each of its out-of-bag cases.
    expect_identical(as.integer(rowSums(votes)), as.integer(rowSums(forest$inbag == 0L)))
    expect_true(all(recorded_class_among_top(votes, forest$training_record$predictions)))
  }
})

test_that("the check gives one verdict on a data frame and on the same data as a matrix", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(n = 200, seed = 14)
  predictors <- data[c("num", "count", "flag", "colour", "size")]
  as_codes <- cbind(num = data$num, count = data$count, flag = as.numeric(data$flag),
                    colour = as.integer(data$colour), size = as.integer(data$size))
  for (response in c("y_reg", "y_class")) {
    rf <- ranger::ranger(x = predictors, y = data[[response]], num.trees = 25,
                         keep.inbag = TRUE, respect.unordered.factors = "partition",
                         num.threads = 1, seed = 42)
    forest <- as_quorvane_forest(rf, data = predictors)
    y <- response_vector(forest, data[[response]], 200)
    expect_identical(oob_predictions(forest, case_columns(forest, as_codes)),
                     oob_predictions(forest, case_columns(forest, predictors)), label = response)
    expect_true(check_training_data(forest, case_columns(forest, as_codes), y, call = NULL),
                label = response)
    expect_error(check_training_data(forest, case_columns(forest, as_codes[c(2:200, 1), ]), y,
                                     call = NULL),
                 class = "quorvane_error_training_data", label = response)
  }
})

test_that("the .Call routine is registered beside the .C entry points", {
  expect_true(is.loaded("quorvane_oob_predictions", PACKAGE = "Quorvane"))
  registered <- getDLLRegisteredRoutines("Quorvane")$.Call
  expect_true("quorvane_oob_predictions" %in% names(registered))
  for (routine in c("R_varImpGroup", "R_varImpGroup_Reg", "R_varImpGroupTrees",
                    "R_varImpGroupTrees_Reg")) {
    expect_true(is.loaded(routine, PACKAGE = "Quorvane"), label = routine)
  }
})

test_that("the routine refuses arrays that do not fit together", {
  forest <- quorvane_forest(
    left = list(c(2, 0, 0)), right = list(c(3, 0, 0)),
    split_var = list(c(1, NA, NA)), split_point = list(c(0.5, NA, NA)),
    value = list(c(NA, 1, 2)), inbag = matrix(c(0L, 0L, 1L)),
    variable_names = "a"
  )
  cases <- list(a = c(0, 1, 2))
  expect_identical(oob_predictions(forest, cases), c(1, 2, NaN))
  broken <- forest
  broken$left_child[1] <- 7L
  expect_error(oob_predictions(broken, cases), "left its tree")
  expect_error(oob_predictions(forest, list(a = c(0, 1))), "disagree")
  expect_error(oob_predictions(forest, list(a = 0:2)), "not a double vector")
  broken <- forest
  broken$tree_node_count <- 9L
  expect_error(oob_predictions(broken, cases), "nodes in")
})

test_that("a forest without out-of-bag cases is refused, and a misspelled argument is named", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 12)
  # With a factor too, whose levels ranger 0.14 does not record: the fault
  # named is the missing out-of-bag cases.
  rf <- ranger::ranger(y_reg ~ num + count + colour, data = data, num.trees = 3,
                       keep.inbag = TRUE, replace = FALSE, sample.fraction = 1,
                       num.threads = 1, seed = 1)
  expect_snapshot(group_importance(rf, data, data$y_reg, list("num")), error = TRUE)
  rf <- grow_ranger(data, "y_reg", num.trees = 3)
  expect_snapshot(group_importance(rf, data, data$y_reg, list("num"), chunksize = 10),
                  error = TRUE)
})

test_that("logical responses of classification forests work", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 13)
  data$y_flag <- data$y_code > 0
  rf <- ranger::ranger(y_flag ~ num + colour + count, data = data, num.trees = 30,
                       keep.inbag = TRUE, num.threads = 1, seed = 1)
  expect_identical(rf$treetype, "Classification")
  set.seed(1)
  logical_result <- group_importance(rf, data, data$y_flag, list("num", "colour"))
  set.seed(1)
  coded_result <- group_importance(rf, data, as.integer(data$y_flag), list("num", "colour"))
  expect_identical(without_call(logical_result), without_call(coded_result))
  expect_gt(logical_result$importance[1], 0)
})

# Hostile inputs: each ends in a classed error naming the fault, or in the
# value the sound input gives, or in a warning where the value is no number.
hostile_forest <- function(value = list(c(NA, 1, 2))) {
  quorvane_forest(left = list(c(2, 0, 0)), right = list(c(3, 0, 0)),
                  split_var = list(c(1, NA, NA)), split_point = list(c(0.5, NA, NA)),
                  value = value, inbag = matrix(c(1L, 0L, 0L, 1L), ncol = 1),
                  variable_names = "a")
}

test_that("hostile inputs end in a classed error, a warning or the sound value", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  data <- ranger_training_data(n = 60, seed = 3)
  groups <- list("num", "colour", c("size", "shape"))
  reg <- grow_ranger(data, "y_reg", num.trees = 5)
  edited <- as_quorvane_forest(reg, data = data)
  edited$node_value[which(edited$node_status == -1L)[1:3]] <- NaN
  without_count <- reg
  without_count$num.samples <- NULL
  no_type <- reg
  no_type$treetype <- NULL
  set.seed(1)
  times <- ceiling(rexp(60, 0.1))
  surv <- ranger::ranger(x = data[ranger_predictors], y = survival::Surv(times, rep(1, 60)),
                         num.trees = 3, keep.inbag = TRUE, num.threads = 1, seed = 1)
  x4 <- data.frame(a = c(0.2, 0.7, 0.1, 0.9))
  # Unchecked, ranger 0.14's forests also warn that their levels are not
  # confirmed (see above); here only the warning about the values counts.
  importance <- function(forest, x = data, y = data$y_reg, check = TRUE, in_groups = groups) {
    set.seed(2)
    withCallingHandlers(
      without_call(group_importance(forest, x, y, in_groups, check = check, threads = 2)),
      warning = function(w) {
        if (grepl("does not record the levels", conditionMessage(w))) invokeRestart("muffleWarning")
      }
    )
  }
  sound <- importance(reg)
  errors <- list(
    list("NaN leaves, checked", function() importance(edited), "training_data",
         "predicts no number"),
    list("an unknown tree type", function() importance(no_type), "unsupported", "NULL"),
    list("cluster_groups(method = 'kendall')",
         function() cluster_groups(data[c("num", "count")], method = "kendall"), "argument",
         "pearson"),
    list("plot(interval = 'bars')", function() plot(sound, interval = "bars"), "argument",
         "interval"),
    list("dummy_groups(style = 'caret')",
         function() dummy_groups("size_M", "size", style = "caret"), "argument", "style"),
    list("a time grid with a missing time", function() {
      quorvane_forest(list(c(2, 0, 0)), list(c(3, 0, 0)), list(c(1, NA, NA)),
                      list(c(0.5, NA, NA)), list(rbind(NA, c(0, 1), c(0, 1))),
                      matrix(c(1L, 0L, 0L, 1L), ncol = 1), "a", time_grid = c(1, NA))
    }, "argument", "missing values"),
    list("a forest without any case out of bag", function() {
      stump <- quorvane_forest(list(0), list(0), list(NA), list(NA), list(1), matrix(1L, 60, 1),
                               "num")
      importance(stump, in_groups = list("num"))
    }, "forest", "out-of-bag")
  )
  for (case in errors) {
    expect_error(case[[2]](), case[[4]], class = paste0("quorvane_error_", case[[3]]),
                 label = case[[1]])
  }
  not_finite <- list(
    list("leaves near 1e308", function() {
      importance(hostile_forest(list(c(NA, -1e308, 1e308))), x4, c(1, 2, 1, 2), in_groups = "a")
    }),
    list("responses near 1e308", function() {
      importance(hostile_forest(), x4, c(1e308, -1e308, 1, 2), in_groups = "a")
    }),
    list("NaN leaves, unchecked", function() importance(edited, check = FALSE)),
    list("every case censored, unchecked",
         function() importance(surv, y = survival::Surv(times, rep(0, 60)), check = FALSE))
  )
  for (case in not_finite) {
    expect_warning(result <- case[[2]](), "not a finite number", label = case[[1]])
    expect_false(all(is.finite(result$importance)), label = case[[1]])
  }
  expect_identical(importance(without_count), sound, label = "no num.samples")
})

test_that("a level of the response that no case had changes nothing", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(n = 80, seed = 24)
  groups <- list("num", "colour", c("size", "shape"))
  unused <- factor(data$y_class, levels = c(levels(data$y_class), "none"))
  for (probability in c(FALSE, TRUE)) {
    grow <- function(y) {
      suppressWarnings(ranger::ranger(x = data[ranger_predictors], y = y, num.trees = 6,
                                      probability = probability, keep.inbag = TRUE,
                                      num.threads = 1, seed = 3))
    }
    with_unused <- grow(unused)
    forest <- as_quorvane_forest(with_unused, data = data)
    expect_false(is.null(forest$training_record), label = probability)
    set.seed(4)
    result <- group_importance(with_unused, data, unused, groups, threads = 2)
    set.seed(4)
    dropped <- group_importance(grow(droplevels(unused)), data, droplevels(unused), groups,
                                threads = 2)
    expect_identical(result$importance, dropped$importance, label = probability)
  }
})
