# Per-case out-of-bag loss differences and the test across cases: the
# differences against the plain reference bit for bit, the same bits for any
# threads, chunks and workers, the t test, and the settings refused.

case_groups <- list(num = "num", sets = c("colour", "shape"), counts = c("count", "size", "flag"))

test_that("per-case differences are the plain reference's, bit for bit", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(n = 70, seed = 31)
  runs <- list(
    list(response = "y_reg", probability = FALSE),
    list(response = "y_class", probability = FALSE),
    list(response = "y_class", probability = TRUE)
  )
  for (run in runs) {
    label <- paste(run$response, "probability", run$probability)
    # 37 trees: two whole blocks of 16 and a last one of 5.
    rf <- grow_ranger(data, run$response, "partition", num.trees = 37,
                      probability = run$probability)
    forest <- as_quorvane_forest(rf, data = data)
    members <- lapply(case_groups, match, forest$variable_names)
    y <- data[[run$response]]
    response <- if (is.factor(y)) match(as.character(y), forest$class_levels) else y
    set.seed(5)
    imp <- group_importance(forest, data, y, case_groups, chunk_size = 5, progress = FALSE,
                            rng = "r", threads = 2, case_differences = TRUE)
    after <- .Random.seed
    set.seed(5)
    ref <- ref_case_differences(forest, case_matrix(forest, data), response, members)
    differences <- attr(imp, "case_differences")
    expect_identical(unname(unclass(differences)[, ]), ref$means, label = label)
    expect_identical(attr(differences, "trees"), ref$trees, label = label)
    expect_identical(colnames(differences), names(case_groups))
    expect_identical(after, .Random.seed, label = label)
  }
})

test_that("per-case differences do not depend on threads, chunks or future workers", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(n = 80, seed = 32)
  rf <- grow_ranger(data, "y_reg", num.trees = 40)
  differences <- function(...) {
    set.seed(9)
    attr(group_importance(rf, data, data$y_reg, case_groups, progress = FALSE,
                          case_differences = TRUE, ...), "case_differences")
  }
  for (rng in c("keyed", "r")) {
    alone <- differences(threads = 1, rng = rng)
    settings <- list(list(threads = 2), list(threads = 3, chunk_size = 7),
                     list(threads = 2, chunk_size = 1), list(threads = 1, chunk_size = 16))
    for (setting in settings) {
      expect_identical(do.call(differences, c(setting, rng = rng)), alone,
                       label = paste(rng, deparse(setting)))
    }
  }
  skip_on_cran()
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 3)
  on.exit(future::plan(old), add = TRUE)
  for (rng in c("keyed", "r")) {
    expect_identical(differences(threads = 1, rng = rng, backend = "future", chunk_size = 3),
                     differences(threads = 1, rng = rng), label = paste("future", rng))
  }
})

test_that("the test across cases is a one-sided t test of the per-case differences", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(n = 120, seed = 33)
  rf <- grow_ranger(data, "y_reg", num.trees = 30)
  set.seed(4)
  tested <- group_importance_test(rf, data, data$y_reg, case_groups, test = "cases",
                                  p_adjust = "BH", threads = 2)
  set.seed(4)
  imp <- group_importance(rf, data, data$y_reg, case_groups, threads = 2, progress = FALSE)
  expect_s3_class(tested, "quorvane_importance_test")
  expect_identical(tested$importance, imp$importance)
  expect_identical(attr(tested, "test"), "cases")
  differences <- attr(tested, "case_differences")
  used <- attr(differences, "trees") > 0L
  expected <- apply(differences[used, ], 2L, function(d) {
    stats::t.test(d, alternative = "greater")$p.value
  })
  expect_equal(tested$p_value, unname(expected))
  expect_identical(tested$p_adjusted, stats::p.adjust(tested$p_value, "BH"))
  expect_identical(attr(tested, "test_cases"), sum(used))
  printed <- paste(format(tested, width = 200), collapse = "\n")
  expect_match(printed, sprintf("one-sided t test across %d cases of their out-of-bag squared error",
                                sum(used)))
  expect_match(printed, "p_adjusted: BH")
  expect_true(all(c("p_value", "p_adjusted") %in% names(as.data.frame(tested))))
  expect_s3_class(generics::tidy(tested), "data.frame")
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_no_error(plot(tested))
})

test_that("a group whose differences are all equal gets 0 or 1", {
  equal <- matrix(c(0, 0, 0, 0.5, 0.5, 0.5, 1, NaN, 2), 3, dimnames = list(NULL, c("a", "b", "c")))
  attr(equal, "trees") <- c(2L, 0L, 3L)
  expect_identical(case_test_p_values(equal), c(a = 1, b = 0, c = stats::pt(1.5 / (0.5 / 1), 1, lower.tail = FALSE)))
})

test_that("the test across cases refuses what it cannot use", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(n = 60, seed = 34)
  rf <- grow_ranger(data, "y_reg", num.trees = 5)
  cases_test <- function(...) {
    group_importance_test(rf, data, data$y_reg, case_groups, threads = 1, ...)
  }
  expect_error(cases_test(test = "none"), class = "quorvane_error_argument")
  expect_error(cases_test(test = c("cases", "regrow")), class = "quorvane_error_argument")
  expect_error(cases_test(test = "cases", n_permutations = 20), "n_permutations",
               class = "quorvane_error_argument")
  expect_error(cases_test(test = "cases", sequential = TRUE, level = 0.1),
               "sequential.*level", class = "quorvane_error_argument")
  expect_error(cases_test(test = "cases", method = "projected"),
               class = "quorvane_error_unsupported")
  expect_error(group_importance(rf, data, data$y_reg, case_groups, case_differences = NA),
               class = "quorvane_error_argument")
  # 60 cases by 3 groups: two matrices locally, and with the future backend
  # one per block of 16 trees besides the total.
  limit <- case_difference_doubles_max
  utils::assignInNamespace("case_difference_doubles_max", 360, "Quorvane")
  on.exit(utils::assignInNamespace("case_difference_doubles_max", limit, "Quorvane"), add = TRUE)
  expect_s3_class(cases_test(test = "cases"), "quorvane_importance_test")
  skip_if_not_installed("future")
  rf <- grow_ranger(data, "y_reg", num.trees = 17)
  expect_error(cases_test(test = "cases", backend = "future"), "60 cases and 3 groups.*3 matrices",
               class = "quorvane_error_limit")
  utils::assignInNamespace("case_difference_doubles_max", 359, "Quorvane")
  expect_error(cases_test(test = "cases"), "60 cases and 3 groups.*2 matrices",
               class = "quorvane_error_limit")
})

test_that("survival forests have per-case differences for the Brier score only", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  s <- uno_setup(3)
  for (measure in c("harrell", "uno")) {
    expect_error(group_importance_test(s$rf, s$data, s$y, s$groups, test = "cases",
                                       measure = measure),
                 "not a sum over cases", class = "quorvane_error_unsupported")
  }
  for (times in list(NULL, c(3, 8, 15.5))) {
    inputs <- ref_brier_inputs(s, times)
    set.seed(6)
    imp <- group_importance(s$forest, s$data, s$y, s$groups, measure = "brier", times = times,
                            rng = "r", progress = FALSE, threads = 2, case_differences = TRUE)
    set.seed(6)
    ref <- ref_case_differences(s$forest, s$cases, inputs$response, s$members,
                                brier = inputs$brier)
    expect_identical(unname(unclass(attr(imp, "case_differences"))[, ]), ref$means)
  }
})
