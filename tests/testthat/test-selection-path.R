test_that("the path drops the least important group, regrows and records the error", {
  skip_if_not_installed("ranger")
  case <- small_case(n = 100, num.trees = 20)
  groups <- list(a = c("a", "a2"), b = "b", c = "c", df = c("d", "f"))
  grow <- function(x, y) {
    ranger::ranger(x = x, y = y, num.trees = 20, keep.inbag = TRUE, num.threads = 1,
                   seed = sample.int(1000, 1))
  }
  error <- function(forest, y) forest$prediction.error
  set.seed(5)
  path <- group_selection_path(case$forest, case$x, case$y, groups, grow = grow,
                               oob_error = error, chunk_size = 3)

  # The same steps, written out.
  set.seed(5)
  forest <- case$forest
  kept <- names(groups)
  x <- case$x
  expected <- list()
  repeat {
    step <- list(n = length(kept), error = forest$prediction.error, kept = kept)
    if (length(kept) > 1L) {
      importance <- group_importance(forest, x, case$y, groups[kept])$importance
      step$weakest <- kept[which.min(importance)]
      kept <- setdiff(kept, step$weakest)
      x <- case$x[names(case$x) %in% unlist(groups[kept])]
      forest <- grow(x, case$y)
    }
    expected[[length(expected) + 1L]] <- step
    if (step$n == 1L) break
  }
  expect_s3_class(path, "quorvane_selection_path")
  expect_identical(path$n_groups, 4:1)
  expect_identical(path$oob_error, vapply(expected, `[[`, double(1), "error"))
  expect_identical(path$weakest, c(vapply(expected[1:3], `[[`, "", "weakest"), NA))
  expect_identical(attr(path, "kept"), lapply(expected, `[[`, "kept"))
  expect_true(all(is.na(path$std_error)))
  expect_identical(attr(path, "chosen"), which.min(path$oob_error))
  expect_output(print(path), "Chosen: ")
  expect_identical(plot_to_png(path), path)
})

test_that("ranger forests give the error and its standard error themselves", {
  skip_if_not_installed("ranger")
  case <- small_case(n = 100, num.trees = 20)
  loss <- (case$y - case$forest$predictions)^2
  expect_equal(ranger_oob_error(case$forest, case$y),
               c(case$forest$prediction.error, sd(loss) / 10))
  classes <- factor(case$y > 0)
  rf <- ranger::ranger(x = case$x, y = classes, num.trees = 20, num.threads = 1, seed = 1)
  expect_equal(ranger_oob_error(rf, classes)[1], rf$prediction.error)
  set.seed(6)
  path <- group_selection_path(case$forest, case$x, case$y, list("a", "b", c("d", "f")))
  expect_true(all(path$std_error > 0))
})

test_that("the one-standard-error rule picks the fewest groups near the best", {
  cases <- list(
    list(error = c(5, 4, 4.5, 6), se = c(1, 0.6, 0.5, 1), chosen = 3L),
    list(error = c(5, 4, 4.7, 6), se = c(1, 0.6, 0.5, 1), chosen = 2L),
    list(error = c(3, 4, 5.5, 6), se = c(2, 1, 1, 1), chosen = 2L),
    list(error = c(5, 4, 4.5, 6), se = rep(NA, 4), chosen = 2L)
  )
  for (case in cases) {
    expect_identical(one_standard_error_choice(case$error, case$se, 4:1), case$chosen)
  }
})

test_that("the path refuses groups it cannot drop one by one", {
  skip_if_not_installed("ranger")
  case <- small_case(n = 60, num.trees = 5)
  expect_snapshot(error = TRUE, {
    group_selection_path(case$forest, case$x, case$y, list(ab = c("a", "b"), b = "b"))
    group_selection_path(case$forest, case$x, case$y, list("a"))
    group_selection_path(case$forest, case$x, case$y, list("a", "b"), oob_error = "mse")
    group_selection_path(case$forest, case$x, case$y, list("a", "b"),
                         oob_error = function(forest, y) "low")
  })
})
