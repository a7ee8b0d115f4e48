# The training-data check: silent on every forest grown on the data given,
# whatever its number of trees and however many cases no tree left out, and
# loud on the faults it can see.

# A response of every kind on ranger_training_data(): survival times on a
# weekly grid, so that times tie, and risks tie in forests of few trees.
training_check_responses <- function(data) {
  set.seed(21)
  weeks <- ceiling(rexp(nrow(data), exp(data$y_reg / 3) / 20))
  censored <- ceiling(runif(nrow(data), 2, 60))
  list(
    regression = data$y_reg,
    classification = data$y_class,
    probability = data$y_class,
    survival = survival::Surv(pmin(weeks, censored), as.integer(weeks <= censored))
  )
}

# `in_bag`: the share of cases each tree draws without replacement, or NULL
# for ranger's bootstrap.
grow_kind <- function(data, y, kind, n_trees, in_bag = NULL) {
  ranger::ranger(x = data[ranger_predictors], y = y, num.trees = n_trees,
                 probability = kind == "probability", keep.inbag = TRUE,
                 replace = is.null(in_bag), sample.fraction = in_bag %||% 1,
                 num.threads = 1, seed = n_trees)
}

test_that("the check passes forests of any number of trees on their own data", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  data <- ranger_training_data(n = 300, seed = 3)
  responses <- training_check_responses(data)
  # Drawing 90 % of the cases leaves most of them in every bag of a few trees.
  samplings <- list(bootstrap = NULL, `90 % drawn` = 0.9)
  for (kind in names(responses)) {
    for (n_trees in c(1, 2, 6, 60, 300)) for (sampling in names(samplings)) {
      rf <- grow_kind(data, responses[[kind]], kind, n_trees, samplings[[sampling]])
      forest <- as_quorvane_forest(rf, data = data)
      label <- paste(kind, n_trees, "trees", sampling)
      y <- response_vector(forest, responses[[kind]], nrow(data))
      verdict <- tryCatch(
        check_training_data(forest, case_columns(forest, data), y, call = NULL, threads = 2L),
        quorvane_error_training_data = conditionMessage
      )
      expect_identical(verdict, TRUE, label = label)
    }
  }
})

test_that("a classification check sees labels moved between classes at the same error", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("mlbench")
  data("Sonar", package = "mlbench", envir = environment())
  bands <- split(names(Sonar)[1:60], rep(1:6, each = 10))
  rf <- ranger::ranger(Class ~ ., data = Sonar, num.trees = 100, keep.inbag = TRUE,
                       num.threads = 1, seed = 4)
  predicted <- rf$predictions
  # Five mines taken for rocks become rocks, five mines seen as mines too:
  # as many cases misclassified as before, in other classes.
  wrong <- utils::head(which(Sonar$Class == "M" & predicted == "R"), 5)
  right <- utils::head(which(Sonar$Class == "M" & predicted == "M"), 5)
  moved <- Sonar$Class
  moved[c(wrong, right)] <- "R"
  expect_identical(sum(moved != predicted, na.rm = TRUE),
                   sum(Sonar$Class != predicted, na.rm = TRUE))
  expect_error(group_importance(rf, Sonar, moved, bands, threads = 2),
               "cases of class \"M\" predicted as \"M\"", class = "quorvane_error_training_data")
  # A case no tree left out still counts in its class's row.
  never_out <- which(is.na(predicted))
  if (length(never_out) > 0L) {
    relabelled <- Sonar$Class
    relabelled[never_out[1]] <- setdiff(c("M", "R"), relabelled[never_out[1]])
    expect_error(group_importance(rf, Sonar, relabelled, bands, threads = 2),
                 class = "quorvane_error_training_data")
  }
})

test_that("the confusion matrix is read for factor, numeric and logical classes", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(n = 80, seed = 22)
  responses <- list(factor = data$y_class, numeric = data$y_code, logical = data$y_code > 0)
  for (form in names(responses)) {
    rf <- ranger::ranger(x = data[ranger_predictors], y = responses[[form]], num.trees = 3,
                         classification = TRUE, keep.inbag = TRUE, num.threads = 1, seed = 1)
    forest <- as_quorvane_forest(rf, data = data)
    record <- forest$training_record
    y <- response_vector(forest, responses[[form]], nrow(data))
    column <- ifelse(is.na(record$predictions), length(forest$class_levels) + 1L,
                     record$predictions)
    expect_identical(as.vector(record$confusion),
                     as.double(table(factor(y, seq_along(forest$class_levels)),
                                     factor(column, seq_len(length(forest$class_levels) + 1L)))),
                     label = form)
  }
})

test_that("unconfirmed factor levels are coded as ranger codes them, with a warning", {
  skip_if_not_installed("ranger")
  rlang::local_options(rlib_warning_verbosity = "verbose")
  data <- ranger_training_data(n = 100, seed = 23)
  groups <- list("num", "colour", c("size", "shape"))
  grow <- function(oob_error) {
    ranger::ranger(x = data[ranger_predictors], y = data$y_reg, num.trees = 10,
                   oob.error = oob_error, keep.inbag = TRUE, num.threads = 1, seed = 5)
  }
  importance <- function(rf, check) {
    set.seed(9)
    without_call(group_importance(rf, data, data$y_reg, groups, check = check, threads = 2))
  }
  checked <- importance(grow(TRUE), TRUE)
  warns <- utils::packageVersion("ranger") < "0.18"
  for (case in list(list(oob_error = TRUE, check = FALSE), list(oob_error = FALSE, check = TRUE))) {
    rf <- grow(case$oob_error)
    label <- paste("oob.error", case$oob_error, "check", case$check)
    if (warns) {
      expect_warning(unchecked <- importance(rf, case$check),
                     "does not record the levels of .*colour", label = label)
    } else {
      expect_no_warning(unchecked <- importance(rf, case$check))
    }
    expect_identical(unchecked, checked, label = label)
  }
})

test_that("the native comparisons of the regression check agree with R's vector forms", {
  recorded <- c(1, NA, 3, 1e10, -2, NaN, Inf, 5, 0)
  cases <- list(
    agree = recorded,
    near = recorded + c(1e-3, 0, -1e-3, 5, 0, 0, 0, 1e-2, 0),
    off = recorded + c(20, 1, 0, 0, 0, 0, 0, 11, -11),
    unpredicted = replace(recorded, c(1, 2, 9), NA),
    infinite = replace(recorded, c(3, 7), c(Inf, -Inf))
  )
  for (label in names(cases)) {
    ours <- cases[[label]]
    scale <- max(1, abs(recorded), na.rm = TRUE)
    differ <- !is.na(recorded) & (is.na(ours) | !(abs(ours - recorded) <= 1e-9 * scale))
    compared <- .Call(Quorvane:::quorvane_differing_predictions, ours, recorded)
    expect_identical(compared$cases, which(differ %in% c(TRUE, NA)), info = label)
    expect_identical(compared$checked, as.double(sum(!is.na(recorded))), info = label)
  }
  set.seed(5)
  observed <- rnorm(1000, sd = 1e3)
  fitted <- replace(observed + rnorm(1000), sample(1000, 100), NA)
  kept <- !is.na(fitted)
  expect_identical(.Call(Quorvane:::quorvane_mean_squared_difference, observed, fitted),
                   c(mean((observed[kept] - fitted[kept])^2), sum(kept)))
  expect_identical(.Call(Quorvane:::quorvane_mean_squared_difference, observed, fitted * NA),
                   c(NaN, 0))
})

test_that("the run tallies the out-of-bag predictions of the check's own walk, bit for bit", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  data <- ranger_training_data(n = 300, seed = 24)
  responses <- training_check_responses(data)
  members <- list(0L, 1:2, 3L, 4:5)
  runs <- list(
    list(threads = 1L),
    list(threads = 3L, chunk_size = 1L),
    list(threads = 4L, rng = "r"),
    list(threads = 2L, chunk_size = 4L, rng = "r", conditioning = list(1L, 0L, 0:1, integer())),
    list(threads = 5L, cases = TRUE)
  )
  for (kind in names(responses)) for (n_trees in c(6, 40)) {
    rf <- grow_kind(data, responses[[kind]], kind, n_trees)
    forest <- as_quorvane_forest(rf, data = data)
    cases <- case_columns(forest, data)
    y <- response_vector(forest, responses[[kind]], nrow(data))
    walked <- recomputed_predictions(forest, cases)
    if (kind == "regression") expect_identical(walked, rf$predictions)
    for (run in runs) {
      if (isTRUE(run$cases) && kind == "survival") next
      set.seed(3)
      tallied <- permutation_means(forest, cases, y, members, chunk_size = run$chunk_size,
                                   threads = run$threads, rng = run$rng %||% "keyed",
                                   conditioning = run$conditioning, cases = isTRUE(run$cases),
                                   predictions = TRUE)$oob_predictions
      expect_identical(tallied, walked,
                       label = paste(kind, n_trees, "trees", deparse(run[names(run) != "conditioning"])))
    }
  }
})

test_that("a check left to the run refuses x after it, and y before any permutation", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(n = 200, seed = 25)
  rf <- grow_ranger(data, "y_reg")
  forest <- as_quorvane_forest(rf, data = data)
  groups <- list("num", c("colour", "size"), "count")
  reversed <- rev(seq_len(nrow(data)))
  separate_error <- function(x, y) {
    tryCatch(check_training_data(forest, case_columns(forest, x), y, call = NULL),
             quorvane_error_training_data = conditionMessage)
  }
  seen <- new.env()
  suppressMessages(trace("run_importance", tracer = bquote(assign("runs", .(seen)$runs + 1L, envir = .(seen))),
                         where = asNamespace("Quorvane"), print = FALSE))
  on.exit(suppressMessages(untrace("run_importance", where = asNamespace("Quorvane"))), add = TRUE)
  # A failing check of y is not formed a second time once x has passed.
  suppressMessages(trace("check_training_error",
                         tracer = bquote(assign("y_checks", .(seen)$y_checks + 1L, envir = .(seen))),
                         where = asNamespace("Quorvane"), print = FALSE))
  on.exit(suppressMessages(untrace("check_training_error", where = asNamespace("Quorvane"))),
          add = TRUE)
  cases <- list(
    list(name = "x reordered", x = data[reversed, ], y = data$y_reg, runs = TRUE),
    list(name = "y reordered", x = data, y = data$y_reg[reversed], runs = FALSE),
    list(name = "both reordered", x = data[reversed, ], y = data$y_reg[reversed], runs = FALSE)
  )
  for (case in cases) for (rng in c("keyed", "r")) {
    seen$runs <- 0L
    seen$y_checks <- 0L
    set.seed(8)
    before <- .Random.seed
    message <- tryCatch(group_importance(forest, case$x, case$y, groups, threads = 2, rng = rng,
                                         progress = FALSE),
                        quorvane_error_training_data = conditionMessage)
    label <- paste(case$name, rng)
    expect_identical(seen$y_checks, 1L, label = label)
    expect_identical(message, separate_error(case$x, case$y), label = label)
    expect_identical(seen$runs > 0L, case$runs, label = label)
    expect_identical(.Random.seed, before, label = label)
  }
})

test_that("forests checked by their node outputs find the recorded cases once a call", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  data <- ranger_training_data(n = 120, seed = 26)
  responses <- training_check_responses(data)[c("probability", "survival")]
  seen <- new.env()
  suppressMessages(trace("recorded_outputs",
                         tracer = bquote(assign("finds", .(seen)$finds + 1L, envir = .(seen))),
                         where = asNamespace("Quorvane"), print = FALSE))
  on.exit(suppressMessages(untrace("recorded_outputs", where = asNamespace("Quorvane"))),
          add = TRUE)
  for (kind in names(responses)) for (backend in c("threads", "future")) {
    if (backend == "future") skip_if_not_installed("future")
    rf <- grow_kind(data, responses[[kind]], kind, 8)
    seen$finds <- 0L
    result <- group_importance(rf, data[ranger_predictors], responses[[kind]],
                               list("num", c("colour", "size")), threads = 1, progress = FALSE,
                               backend = backend)
    expect_identical(seen$finds, 1L, label = paste(kind, backend))
    expect_identical(nrow(result), 2L)
  }
})
