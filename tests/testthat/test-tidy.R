test_that("tidy() gives one row per group, and per group and class, with the result's numbers", {
  result <- made_up_result(list(ab = c("a", "b"), c = "c"), c(0.2, 0.03), type = "classification",
                           class_shares = c(no = 0.4, yes = 0.6))
  tidied <- tidy(result)
  expect_identical(names(tidied), c("group", "class", "estimate", "std_error", "conf_low",
                                    "conf_high", "p_value", "members"))
  expect_identical(tidied$group, rep(c("ab", "c"), each = 3))
  expect_identical(tidied$class, rep(c(NA, "no", "yes"), 2))
  whole <- is.na(tidied$class)
  expect_identical(tidied$estimate[whole], result$importance)
  expect_identical(tidied$conf_low[whole], result$conf_low)
  expect_identical(tidied$estimate[tidied$class %in% "yes"], result$importance_yes)
  expect_identical(tidied$std_error[tidied$class %in% "no"], result$std_error_no)
  # A class's interval is the t interval from its standard error.
  half_width <- stats::qt(0.975, 39) * result$std_error_no
  expect_equal(tidied$conf_high[tidied$class %in% "no"], result$importance_no + half_width,
               tolerance = 1e-15)
  expect_identical(tidied$members, rep(list(c("a", "b"), "c"), each = 3))
  expect_true(all(is.na(tidied$p_value)))

  test <- tidy(made_up_test())
  expect_identical(test$p_value, made_up_test()$p_value)
  expect_identical(test$p_adjusted, made_up_test()$p_adjusted)
  expect_identical(test$members, unname(mixed_groups))
})

test_that("glance() gives the same one-row summary for every result kind", {
  kinds <- list(importance = mixed_result(), test = made_up_test(),
                hierarchy = made_up_hierarchy(), path = made_up_path())
  glances <- lapply(kinds, glance)
  for (one in glances) {
    expect_identical(names(one), names(glances$importance))
    expect_identical(nrow(one), 1L)
  }
  expect_identical(glances$importance$measure, "mean squared error")
  expect_identical(glances$importance$n_trees, 40L)
  expect_identical(glances$importance$n_cases, 9L)
  expect_identical(glances$importance$oob_cases, 3)
  expect_identical(glances$test$n_permutations, 100L)
  expect_identical(glances$hierarchy$n_groups, 31L)
  expect_identical(glances$path$n_groups, 4L)
  expect_true(is.na(glances$path$n_trees))
  expect_identical(nrow(do.call(rbind, glances)), 4L)
})

test_that("tidy() of a selection path gives its steps and the groups each keeps", {
  path <- made_up_path()
  tidied <- tidy(path)
  expect_identical(tidied$n_groups, 4:1)
  expect_identical(tidied$estimate, path$oob_error)
  expect_identical(tidied$dropped, path$weakest)
  expect_identical(which(tidied$chosen), 2L)
  expect_identical(which(tidied$smallest), 1L)
  expect_identical(tidied$groups, attr(path, "kept"))
})
