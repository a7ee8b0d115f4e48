# A plain version of the data-level intervals: the same subsamples drawn in
# the same order from R's generator, the forests regrown by `grow`, and the
# two variance formulas written out.
reference_subsample_interval <- function(forest, x, y, groups, grow, n_subsamples, size,
                                         interval, conf_level = 0.95) {
  full <- group_importance(forest, x, y, groups, threads = 1)$importance
  n <- nrow(x)
  draws <- t(vapply(seq_len(n_subsamples), function(k) {
    rows <- sort(sample.int(n, size))
    regrown <- grow(x[rows, , drop = FALSE], y[rows])
    group_importance(regrown, x[rows, , drop = FALSE], y[rows], groups, threads = 1)$importance
  }, numeric(length(full))))
  variance <- if (interval == "subsample") {
    size / n * apply(draws, 2, function(v) mean((v - mean(v))^2))
  } else {
    size / ((n - size) * n_subsamples) * colSums((draws - rep(full, each = n_subsamples))^2)
  }
  z <- stats::qnorm((1 + conf_level) / 2)
  list(importance = full, draws = draws, std_error = sqrt(variance),
       low = full - z * sqrt(variance), high = full + z * sqrt(variance))
}

test_that("subsample and jackknife intervals follow their variance formulas", {
  skip_if_not_installed("ranger")
  case <- small_case(n = 80, num.trees = 15)
  groups <- list(ab = c("a", "b"), c = "c", f = "f")
  grow <- function(x, y) {
    ranger::ranger(x = x, y = y, num.trees = 15, keep.inbag = TRUE, num.threads = 1,
                   seed = sample.int(1e6, 1))
  }
  settings <- list(list("subsample", 40L, 0.95), list("jackknife", 40L, 0.95),
                   list("jackknife", 60L, 0.8))
  for (setting in settings) {
    interval <- setting[[1]]
    size <- setting[[2]]
    conf_level <- setting[[3]]
    set.seed(8)
    result <- group_importance(case$forest, case$x, case$y, groups, interval = interval,
                               n_subsamples = 4, subsample_size = size, grow = grow,
                               conf_level = conf_level, threads = 2)
    set.seed(8)
    expected <- reference_subsample_interval(case$forest, case$x, case$y, groups, grow, 4,
                                             size, interval, conf_level)
    expect_identical(result$importance, expected$importance)
    expect_identical(unname(attr(result, "subsample_importance")), expected$draws)
    expect_equal(result$data_std_error, expected$std_error, tolerance = 1e-14)
    expect_equal(cbind(result$conf_low, result$conf_high), cbind(expected$low, expected$high),
                 tolerance = 1e-14)
    expect_identical(attr(result, "interval"),
                     list(method = interval, n_subsamples = 4L, subsample_size = size))
    expect_identical(colnames(attr(result, "subsample_importance")), names(groups))
  }
  # The spread over trees stays in std_error.
  set.seed(8)
  trees <- group_importance(case$forest, case$x, case$y, groups, threads = 1)
  expect_identical(result$std_error, trees$std_error)
  expect_null(attr(trees, "interval"))
})

test_that("the default grower regrows ranger forests of every kind on subsamples of half the cases", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  set.seed(3)
  n <- 60
  x <- data.frame(a = rnorm(n), b = rnorm(n), c = rnorm(n))
  responses <- list(
    regression = x$a + rnorm(n),
    classification = factor(ifelse(x$a + rnorm(n) > 0, "yes", "no")),
    survival = survival::Surv(rexp(n, exp(x$a)), rbinom(n, 1, 0.7))
  )
  for (kind in names(responses)) {
    y <- responses[[kind]]
    data <- cbind(x, y = y)
    forest <- ranger::ranger(y ~ ., data = data, num.trees = 10, keep.inbag = TRUE,
                             num.threads = 1, probability = FALSE)
    set.seed(5)
    first <- group_importance(forest, x, y, list(a = "a", bc = c("b", "c")),
                              interval = "subsample", n_subsamples = 3, threads = 1)
    expect_identical(attr(first, "interval")$subsample_size, 30L, label = kind)
    expect_true(all(is.finite(first$data_std_error)), label = kind)
    expect_true(all(first$conf_low <= first$importance & first$importance <= first$conf_high),
                label = kind)
    set.seed(5)
    again <- group_importance(forest, x, y, list(a = "a", bc = c("b", "c")),
                              interval = "subsample", n_subsamples = 3, threads = 2)
    expect_identical(again, first, label = kind, ignore_attr = "call")
  }
})

test_that("bad interval settings and forests that cannot be regrown are refused before any work", {
  skip_if_not_installed("ranger")
  case <- small_case(n = 40, num.trees = 5)
  groups <- list(a = "a")
  run <- function(...) group_importance(case$forest, case$x, case$y, groups, threads = 1, ...)
  bad <- list(
    list(interval = "bootstrap"), list(interval = NA),
    list(interval = "subsample", n_subsamples = 1), list(interval = "jackknife", n_subsamples = 2.5),
    list(interval = "subsample", subsample_size = 1), list(interval = "subsample", subsample_size = 39),
    list(interval = "subsample", subsample_size = 10.5),
    list(interval = "subsample", grow = "ranger")
  )
  for (arguments in bad) {
    expect_error(do.call(run, arguments), class = "quorvane_error_argument")
  }
  converted <- as_quorvane_forest(case$forest)
  weighted <- ranger::ranger(x = case$x, y = case$y, num.trees = 5, keep.inbag = TRUE,
                             num.threads = 1, case.weights = rep(1, 40))
  failing <- function(x, y) stop("no memory")
  expect_snapshot(error = TRUE, {
    group_importance(converted, case$x, case$y, groups, interval = "subsample")
    group_importance(weighted, case$x, case$y, groups, interval = "jackknife")
    group_importance(case$forest, case$x, case$y, groups, interval = "subsample",
                     subsample_size = 39)
    group_importance(case$forest, case$x, case$y, groups, interval = "jackknife",
                     grow = failing, threads = 1)
  })
  # A flattened forest is regrown by the grower given.
  grow <- function(x, y) {
    ranger::ranger(x = x, y = y, num.trees = 5, keep.inbag = TRUE, num.threads = 1,
                   seed = sample.int(1e6, 1))
  }
  set.seed(1)
  result <- group_importance(converted, case$x, case$y, groups, interval = "jackknife",
                             n_subsamples = 2, grow = grow, threads = 1)
  expect_true(is.finite(result$data_std_error))
})

test_that("the permutation test gives the observed importance its data-level interval only", {
  skip_if_not_installed("ranger")
  case <- small_case(n = 60, num.trees = 10)
  groups <- list(a = "a", bc = c("b", "c"))
  grown <- 0L
  grow <- function(x, y) {
    grown <<- grown + 1L
    ranger::ranger(x = x, y = y, num.trees = 10, keep.inbag = TRUE, num.threads = 1,
                   seed = sample.int(1e6, 1))
  }
  set.seed(2)
  tested <- suppressWarnings(
    group_importance_test(case$forest, case$x, case$y, groups, n_permutations = 3, grow = grow,
                          interval = "jackknife", n_subsamples = 2, threads = 1)
  )
  expect_identical(grown, 3L + 2L)
  expect_identical(attr(tested, "interval")$method, "jackknife")
  expect_true(all(is.finite(tested$p_value) & is.finite(tested$data_std_error)))
})

test_that("a fitted workflow is regrown on subsamples as its ranger fit, from the processed data", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("parsnip")
  skip_if_not_installed("workflows")
  set.seed(6)
  data <- data.frame(num = rnorm(60), size = rnorm(60), count = rpois(60, 3))
  data$y_reg <- data$num + rnorm(60)
  model <- parsnip::set_mode(parsnip::set_engine(parsnip::rand_forest(trees = 20), "ranger",
                                                 keep.inbag = TRUE, num.threads = 1, seed = 1),
                             "regression")
  fitted <- parsnip::fit(workflows::add_formula(workflows::add_model(workflows::workflow(), model),
                                                y_reg ~ num + size + count), data)
  mold <- workflows::extract_mold(fitted)
  groups <- list(num = "num", rest = setdiff(names(mold$predictors), "num"))
  set.seed(4)
  defaulted <- group_importance(fitted, groups = groups, interval = "jackknife",
                                n_subsamples = 3, threads = 1)
  set.seed(4)
  direct <- group_importance(workflows::extract_fit_engine(fitted), mold$predictors,
                             mold$outcomes$y_reg, groups, interval = "jackknife",
                             n_subsamples = 3, threads = 1)
  expect_identical(without_call(defaulted), without_call(direct))
  expect_true(all(is.finite(defaulted$data_std_error)))
})
