# Survival forests: the converted forest's risks, the importance against the
# plain reference bit for bit, the responses accepted and refused, and the
# quorvane_forest() form with curves.

test_that("survival importance is the reference's, bit for bit, for every split rule", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  groups <- list("a", c("b", "d"), c("a", "c"))
  for (rule in c("logrank", "C", "maxstat", "extratrees")) {
    data <- tied_survival_data(70, seed = match(rule, c("logrank", "C", "maxstat", "extratrees")))
    rf <- grow_survival(data, rule)
    forest <- as_quorvane_forest(rf, data = data)
    cases <- case_matrix(forest, data)
    response <- list(time = data$time, event = data$status)
    members <- lapply(groups, match, forest$variable_names)
    set.seed(11)
    imp <- group_importance(forest, data, survival::Surv(data$time, data$status),
                            list(a = "a", bd = c("b", "d"), ac = c("a", "c")),
                            chunk_size = 3, progress = FALSE, rng = "r", threads = 2)
    after <- .Random.seed
    set.seed(11)
    ref <- ref_forest_importance(forest, cases, response, members)
    expect_identical(imp$importance, ref$importance, label = rule)
    expect_identical(unname(attr(imp, "tree_increase")), ref$tree_increase, label = rule)
    expect_identical(after, .Random.seed, label = rule)
  }
})

test_that("node risks are the sums of ranger's cumulative hazards", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  data <- tied_survival_data(60, seed = 5)
  rf <- grow_survival(data)
  forest <- as_quorvane_forest(rf, data = data)
  expect_identical(forest$time_grid, rf$unique.death.times)
  cases <- case_matrix(forest, data)
  nodes <- converted_terminal_nodes(forest, cases)
  ranger_nodes <- ranger_terminal_nodes(rf, data)
  for (t in seq_len(forest$n_trees)) {
    risk <- forest$node_risk[(t - 1L) * forest$node_capacity + nodes[, t]]
    chf <- rf$forest$chf[[t]][ranger_nodes[, t]]
    expect_equal(risk, vapply(chf, sum, double(1)))
  }
})

test_that("a tree without a usable pair of out-of-bag cases is left out", {
  # Two trees of one split; in tree 2 every out-of-bag case is censored.
  forest <- quorvane_forest(
    left = list(c(2, 0, 0), c(2, 0, 0)), right = list(c(3, 0, 0), c(3, 0, 0)),
    split_var = list(c(1, NA, NA), c(1, NA, NA)),
    split_point = list(c(0.5, NA, NA), c(0.5, NA, NA)),
    value = list(rbind(NA, c(0.1, 0.2), c(0.5, 0.9)), rbind(NA, c(0, 0.3), c(0.2, 0.4))),
    inbag = cbind(c(0, 0, 0, 1, 1, 1), c(1, 1, 1, 0, 0, 0)),
    variable_names = "x", time_grid = c(1, 2)
  )
  x <- data.frame(x = c(0, 1, 0, 1, 0, 1))
  y <- survival::Surv(c(1, 2, 3, 1, 2, 3), c(1, 1, 0, 0, 0, 0))
  set.seed(1)
  imp <- group_importance(forest, x, y, list("x"), progress = FALSE, rng = "r")
  expect_identical(attr(imp, "n_trees"), 1L)
  expect_true(is.nan(attr(imp, "tree_increase")[2, 1]))
  expect_false(is.nan(imp$importance[1]))
  set.seed(1)
  ref <- ref_forest_importance(forest, as.matrix(x), list(time = y[, 1], event = y[, 2]),
                               list(1L))
  expect_identical(imp$importance, ref$importance)
})

test_that("survival responses are read from Surv objects and matrices, and faults named", {
  skip_if_not_installed("survival")
  forest <- quorvane_forest(
    left = list(c(2, 0, 0)), right = list(c(3, 0, 0)), split_var = list(c(1, NA, NA)),
    split_point = list(c(0.5, NA, NA)), value = list(rbind(NA, c(0.1, 0.2), c(0.5, 0.9))),
    inbag = matrix(c(0, 0, 0, 1)), variable_names = "x", time_grid = c(1, 2)
  )
  x <- data.frame(x = c(0, 1, 0, 1))
  time <- c(1, 2, 3, 4)
  status <- c(1, 0, 1, 1)
  set.seed(2)
  from_surv <- group_importance(forest, x, survival::Surv(time, status), list("x"))
  set.seed(2)
  from_matrix <- group_importance(forest, x, cbind(time, status == 1), list("x"))
  expect_identical(from_surv$importance, from_matrix$importance)
  expect_snapshot(error = TRUE, {
    group_importance(forest, x, time, list("x"))
    group_importance(forest, x, survival::Surv(time, time + 1, status), list("x"))
    group_importance(forest, x, cbind(time, c(1, 2, 0, 1)), list("x"))
    group_importance(forest, x, cbind(c(1, NA, 3, 4), status), list("x"))
    group_importance(forest, x, cbind(time, status)[1:3, ], list("x"))
  })
})

test_that("survival forests built from curves check the curves and the grid", {
  build <- function(value, time_grid = c(1, 2)) {
    quorvane_forest(
      left = list(c(2, 0, 0)), right = list(c(3, 0, 0)), split_var = list(c(1, NA, NA)),
      split_point = list(c(0.5, NA, NA)), value = value, inbag = matrix(c(0, 1)),
      variable_names = "x", time_grid = time_grid
    )
  }
  forest <- build(list(rbind(NA, c(0.1, 0.2), c(0.5, 0.9))))
  expect_identical(forest$node_risk, c(0, 0.1 + 0.2, 0.5 + 0.9))
  expect_snapshot(print(forest))
  expect_snapshot(error = TRUE, {
    build(list(rbind(NA, c(0.1, 0.2), c(0.5, 0.9))), time_grid = c(2, 1))
    build(list(c(NA, 1, 2)))
    build(list(rbind(NA, c(0.3, 0.2), c(0.5, 0.9))))
    build(list(rbind(NA, c(0.1, NA), c(0.5, 0.9))))
  })
})

test_that("keyed survival and per-class results do not depend on threads or chunks", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  data <- tied_survival_data(80, seed = 9)
  forest <- as_quorvane_forest(grow_survival(data), data = data)
  y <- survival::Surv(data$time, data$status)
  groups <- list("a", c("b", "d"), "c")
  # Everything but the call that made it.
  run <- function(...) {
    set.seed(21)
    out <- group_importance(forest, data, y, groups, progress = FALSE, ...)
    attr(out, "call") <- NULL
    out
  }
  one <- run(threads = 1)
  expect_identical(run(threads = 3, chunk_size = 2), one)
  expect_identical(run(threads = 2, chunk_size = 1), one)

  classes <- ranger_training_data(n = 90, seed = 4)
  prob <- ranger::ranger(y_class ~ num + count + flag, data = classes, num.trees = 8,
                         probability = TRUE, keep.inbag = TRUE, num.threads = 1, seed = 5)
  by_class <- function(...) {
    set.seed(22)
    out <- group_importance(prob, classes, classes$y_class, list("num", c("count", "flag")),
                            by_class = TRUE, progress = FALSE, ...)
    attr(out, "call") <- NULL
    out
  }
  expect_identical(by_class(threads = 3, chunk_size = 1), by_class(threads = 1))
})

test_that("the training-data check confirms survival and probability forests", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  data <- survival::veteran
  y <- survival::Surv(data$time, data$status)
  rf <- ranger::ranger(survival::Surv(time, status) ~ ., data = data, num.trees = 30,
                       keep.inbag = TRUE, num.threads = 1, seed = 8)
  expect_s3_class(group_importance(rf, data, y, list("karno")), "quorvane_importance")
  wrong_data <- "quorvane_error_training_data"
  expect_error(group_importance(rf, data[rev(seq_len(nrow(data))), ], y, list("karno")), class = wrong_data)
  expect_error(group_importance(rf, data, survival::Surv(rev(data$time), data$status), list("karno")),
               class = wrong_data)

  prob <- ranger::ranger(Species ~ ., data = iris, num.trees = 30, probability = TRUE,
                         keep.inbag = TRUE, num.threads = 1, seed = 8)
  expect_s3_class(group_importance(prob, iris, iris$Species, list("Petal.Width")),
                  "quorvane_importance")
  expect_error(group_importance(prob, iris[150:1, ], iris$Species, list("Petal.Width")),
               class = wrong_data)
  expect_error(group_importance(prob, iris, rev(iris$Species), list("Petal.Width")),
               class = wrong_data)
})
