# Uno's concordance and the integrated Brier score: the importance against
# the plain references bit for bit (weights and curves found independently),
# the arguments refused, and keyed results across threads.

test_that("Uno's concordance importance is the plain reference's, bit for bit", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  for (seed in 1:3) {
    s <- uno_setup(seed)
    response <- list(time = s$data$time, event = s$data$status)
    g_before <- ref_censoring_survival(response$time, response$event, response$time, before = TRUE)
    response$pair_weight <- ifelse(response$event == 1, 1 / g_before^2, 0)
    set.seed(5)
    imp <- group_importance(s$forest, s$data, s$y, s$groups, measure = "uno", rng = "r",
                            chunk_size = 2, progress = FALSE, threads = 2)
    after <- .Random.seed
    set.seed(5)
    ref <- ref_forest_importance(s$forest, s$cases, response, s$members)
    expect_identical(imp$importance, ref$importance, label = paste("seed", seed))
    expect_identical(unname(attr(imp, "tree_increase")), ref$tree_increase)
    expect_identical(after, .Random.seed)
    expect_identical(attr(imp, "measure"), "uno")
  }
})

test_that("integrated Brier score importance is the plain reference's, bit for bit", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  grids <- list(NULL, c(3, 8, 15.5, 40), 12, c(-1, 0.5, 1000))
  for (i in seq_along(grids)) {
    s <- uno_setup(10 + i)
    inputs <- ref_brier_inputs(s, grids[[i]])
    set.seed(9)
    imp <- group_importance(s$forest, s$data, s$y, s$groups, measure = "brier",
                            times = grids[[i]], rng = "r", progress = FALSE, threads = 2)
    set.seed(9)
    ref <- ref_forest_importance(s$forest, s$cases, inputs$response, s$members,
                                 brier = inputs$brier)
    expect_identical(imp$importance, ref$importance, label = paste("grid", i))
    expect_identical(unname(attr(imp, "tree_increase")), ref$tree_increase)
  }
})

test_that("the censoring weights are the Kaplan-Meier estimate's, with events first at ties", {
  time <- c(2, 2, 3, 5, 5, 5, 8, 9)
  event <- c(1L, 0L, 0L, 1L, 0L, 0L, 1L, 0L)
  g <- Quorvane:::censoring_survival(time, event)
  at <- c(0, 2, 2.5, 5, 7, 9, 10)
  expect_equal(g(at), ref_censoring_survival(time, event, at))
  expect_equal(g(at, before = TRUE), ref_censoring_survival(time, event, at, before = TRUE))
  # Five at risk at 5, two of them censored there.
  expect_equal(g(5) / g(5, before = TRUE), 0.6)
})

test_that("survival measures do not depend on threads or chunks", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  s <- uno_setup(21)
  for (measure in c("uno", "brier")) {
    run <- function(threads, chunk) {
      set.seed(2)
      group_importance(s$forest, s$data, s$y, s$groups, measure = measure,
                       threads = threads, chunk_size = chunk, progress = FALSE)
    }
    one <- run(1L, NULL)
    expect_identical(run(2L, 2L)$importance, one$importance, label = measure)
    expect_identical(attr(run(2L, 3L), "tree_increase"), attr(one, "tree_increase"))
  }
})

test_that("survival measures are refused where they do not apply", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  s <- uno_setup(31)
  rf <- ranger::ranger(mpg ~ ., mtcars, num.trees = 5, keep.inbag = TRUE, num.threads = 1)
  calls <- list(
    regression = quote(group_importance(rf, mtcars[-1], mtcars$mpg, list("wt"),
                                        measure = "uno")),
    unknown = quote(group_importance(s$forest, s$data, s$y, s$groups, measure = "auc")),
    times_unsorted = quote(group_importance(s$forest, s$data, s$y, s$groups, times = c(5, 2))),
    times_missing = quote(group_importance(s$forest, s$data, s$y, s$groups, measure = "brier",
                                           times = c(1, NA)))
  )
  for (case in names(calls)) {
    expect_error(eval(calls[[case]]), class = "quorvane_error_argument", label = case)
  }
  expect_snapshot(error = TRUE, {
    group_importance(rf, mtcars[-1], mtcars$mpg, list("wt"), measure = "uno")
    group_importance(s$forest, s$data, s$y, s$groups, measure = "auc")
  })
})
