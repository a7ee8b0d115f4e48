test_that("the intervals are t intervals over the trees with out-of-bag cases", {
  skip_if_not_installed("ranger")
  case <- small_case()
  forest <- as_quorvane_forest(case$forest, data = case$x)
  forest$inbag[, 2] <- 1L
  groups <- list(ab = c("a", "b"), a = c("a", "a2"), f = "f")
  for (conf_level in c(0.95, 0.8)) {
    set.seed(4)
    result <- group_importance(forest, case$x, case$y, groups, conf_level = conf_level,
                               check = FALSE)
    increases <- attr(result, "tree_increase")[-2, ]
    expected <- t(apply(increases, 2, function(v) stats::t.test(v, conf.level = conf_level)$conf.int))
    expect_equal(cbind(result$conf_low, result$conf_high), expected, ignore_attr = TRUE)
    expect_identical(attr(result, "conf_level"), conf_level)
  }
  expect_true(all(result$conf_low < result$importance & result$importance < result$conf_high))
})

test_that("one tree gives no interval, and conf_level is checked", {
  forest <- list(type = "regression", n_trees = 2L, inbag = matrix(c(0L, 1L, 1L, 1L), 2))
  resolved <- list(names = "a", columns = list("a"), members = list(0L))
  computed <- list(importance = 0.5, trees_with_oob = 1L, tree_increase = cbind(c(0.5, NaN)))
  result <- new_group_importance(forest, resolved, computed, quote(f()))
  expect_identical(c(result$conf_low, result$conf_high), c(NA_real_, NA_real_))
  expect_identical(whisker_limits(result, "conf"), list(lower = 0.5, upper = 0.5))

  for (bad in list(1, 0, "0.9", c(0.9, 0.95), NA_real_)) {
    expect_error(check_conf_level(bad, NULL), class = "rlang_error", regexp = "conf_level")
  }
})

test_that("the standard deviations over trees are sd()'s, bit for bit", {
  set.seed(5)
  columns <- list(rnorm(300), rnorm(300, 1e6, 1e-3), round(rnorm(300), 2), rep(0.1, 300),
                  c(1, Inf, rep(0, 298)), c(NaN, rnorm(299)), c(NA, rnorm(299)),
                  rexp(300, 1e-5), c(1e308, -1e308, rep(1e308, 298)))
  increases <- do.call(cbind, columns)
  for (with_oob in list(rep(TRUE, 300), runif(300) < 0.5, c(TRUE, rep(FALSE, 299)),
                        rep(FALSE, 300))) {
    expected <- apply(increases[with_oob, , drop = FALSE], 2, stats::sd)
    expect_identical(tree_sd(increases, with_oob), expected)
    without_missing <- apply(increases[with_oob, , drop = FALSE], 2, stats::sd, na.rm = TRUE)
    expect_identical(tree_sd(increases, with_oob, na_rm = TRUE), without_missing)
  }
  scattered <- increases
  scattered[sample(length(scattered), 500)] <- c(NA, NaN)
  scattered[, 4] <- c(2, rep(NA, 299))
  expect_identical(tree_sd(scattered, rep(TRUE, 300), na_rm = TRUE),
                   apply(scattered, 2, stats::sd, na.rm = TRUE))
})

test_that("the standard deviations are the same bits on any number of threads", {
  set.seed(6)
  # Columns enough for several blocks of a thread's share, and not a whole
  # number of them.
  increases <- matrix(rnorm(301 * 1234, 2, 3), 301)
  increases[sample(length(increases), 900)] <- c(NA, NaN, Inf)
  increases[, 7] <- NA
  increases[-1, 8] <- NaN
  for (with_oob in list(rep(TRUE, 301), runif(301) < 0.5)) {
    selected <- increases[with_oob, , drop = FALSE]
    expected <- apply(selected, 2, stats::sd)
    without_missing <- apply(selected, 2, stats::sd, na.rm = TRUE)
    # Under R CMD check at most 2 threads, as the package itself takes.
    for (threads in vapply(c(1L, 2L, 5L), resolve_threads, integer(1), call = NULL)) {
      expect_identical(tree_sd(increases, with_oob, threads = threads), expected)
      expect_identical(tree_sd(increases, with_oob, na_rm = TRUE, threads = threads),
                       without_missing)
    }
  }
})
