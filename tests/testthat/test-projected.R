# Projected importance: the engine against the plain reference bit for bit
# on small regression and probability forests with factor splits and ties,
# the identities of empty and unsplit groups, threads, and the settings it
# refuses.

projected_data <- function(n, seed) {
  set.seed(seed)
  data <- data.frame(a = round(rnorm(n), 1), b = sample(1:4, n, replace = TRUE),
                     c = rnorm(n), d = factor(sample(c("x", "y", "z"), n, replace = TRUE)),
                     e = rnorm(n))
  data$y <- data$a + 0.5 * data$b + (data$d == "y") + rnorm(n, sd = 0.5)
  data$class <- factor(ifelse(data$y > median(data$y), "high", "low"))
  data
}

projected_groups <- list(a = "a", bd = c("b", "d"), ace = c("a", "c", "e"), e = "e")

grow_projected <- function(data, formula, ...) {
  ranger::ranger(formula, data = data, num.trees = 6, keep.inbag = TRUE, num.threads = 1,
                 min.node.size = 4, respect.unordered.factors = "partition", ...)
}

test_that("projected importance is the plain reference's, bit for bit", {
  skip_if_not_installed("ranger")
  cases <- list(
    regression = list(formula = y ~ a + b + c + d + e, response = "y", probability = FALSE),
    probability = list(formula = class ~ a + b + c + d + e, response = "class", probability = TRUE)
  )
  for (kind in names(cases)) {
    setting <- cases[[kind]]
    for (seed in 1:2) {
      data <- projected_data(50, seed)
      rf <- grow_projected(data, setting$formula, probability = setting$probability,
                           seed = seed)
      forest <- as_quorvane_forest(rf, data = data)
      y <- data[[setting$response]]
      imp <- group_importance(forest, data, y, projected_groups, method = "projected",
                              threads = 2)
      members <- lapply(projected_groups, function(g) match(g, forest$variable_names) - 1L)
      response <- if (setting$probability) match(as.character(y), forest$class_levels) else y
      ref <- ref_projected_importance(Quorvane:::measure_fields(forest),
                                      case_matrix(forest, data), response, members)
      label <- paste(kind, seed)
      expect_identical(imp$importance, ref$importance, label = label)
      expect_identical(unname(attr(imp, "tree_increase")), ref$tree_increase, label = label)
      expect_identical(imp$std_error, ref$case_sd / sqrt(ref$cases_used), label = label)
      expect_identical(attr(imp, "method"), "projected")
    }
  }
})

test_that("a group the forest never splits loses nothing", {
  skip_if_not_installed("ranger")
  data <- projected_data(80, 7)
  data$unused <- rnorm(80)
  rf <- grow_projected(data, y ~ a + b + c + d + e + unused, seed = 1, mtry = 5,
                       split.select.weights = c(1, 1, 1, 1, 1, 0))
  forest <- as_quorvane_forest(rf, data = data)
  split_vars <- unique(forest$split_var[forest$node_status != -1L])
  never <- setdiff(seq_along(forest$variable_names), split_vars)
  expect_gt(length(never), 0L)
  groups <- list(never = forest$variable_names[never])
  imp <- group_importance(forest, data, data$y, groups, method = "projected", threads = 1)
  expect_identical(imp$importance, 0)
  expect_true(all(attr(imp, "tree_increase") == 0))
})

test_that("projected results do not depend on the number of threads", {
  skip_if_not_installed("ranger")
  data <- projected_data(300, 3)
  rf <- ranger::ranger(y ~ a + b + c + d + e, data = data, num.trees = 40, keep.inbag = TRUE,
                       num.threads = 1, seed = 2)
  run <- function(threads) {
    group_importance(rf, data, data$y, projected_groups, method = "projected",
                     threads = threads)
  }
  one <- run(1L)
  for (threads in c(2L, 5L)) {
    other <- run(threads)
    expect_identical(other$importance, one$importance)
    expect_identical(attr(other, "tree_increase"), attr(one, "tree_increase"))
  }
  expect_identical(one$sobol_index, one$importance / stats::var(data$y))
})

test_that("settings the projected method cannot take are refused", {
  skip_if_not_installed("ranger")
  data <- projected_data(60, 4)
  classes <- ranger::ranger(class ~ a + b, data = data, num.trees = 3, keep.inbag = TRUE,
                            num.threads = 1)
  numbers <- ranger::ranger(y ~ a + b, data = data, num.trees = 3, keep.inbag = TRUE,
                            num.threads = 1)
  probabilities <- ranger::ranger(class ~ a + b, data = data, num.trees = 3, keep.inbag = TRUE,
                                  num.threads = 1, probability = TRUE)
  calls <- list(
    classification = quote(group_importance(classes, data, data$class, list("a"),
                                            method = "projected")),
    by_class = quote(group_importance(probabilities, data, data$class, list("a"),
                                      method = "projected", by_class = TRUE)),
    future = quote(group_importance(numbers, data, data$y, list("a"), method = "projected",
                                    backend = "future"))
  )
  for (case in names(calls)) {
    expect_error(eval(calls[[case]]), class = "quorvane_error_unsupported", label = case)
  }
  expect_error(group_importance(numbers, data, data$y, list("a"), method = "sobol"),
               class = "quorvane_error_argument")
  expect_snapshot(error = TRUE, {
    group_importance(classes, data, data$class, list("a"), method = "projected")
  })
})
