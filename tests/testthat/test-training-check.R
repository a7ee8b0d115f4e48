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

grow_kind <- function(data, y, kind, n_trees) {
  ranger::ranger(x = data[ranger_predictors], y = y, num.trees = n_trees,
                 probability = kind == "probability", keep.inbag = TRUE,
                 num.threads = 1, seed = n_trees)
}

test_that("the check passes forests of any number of trees on their own data", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  data <- ranger_training_data(n = 300, seed = 3)
  responses <- training_check_responses(data)
  for (kind in names(responses)) {
    for (n_trees in c(1, 2, 6, 60, 300)) {
      rf <- grow_kind(data, responses[[kind]], kind, n_trees)
      forest <- as_quorvane_forest(rf, data = data)
      label <- paste(kind, n_trees, "trees")
      y <- response_vector(forest, responses[[kind]], nrow(data))
      verdict <- tryCatch(
        check_training_data(forest, case_columns(forest, data), y, call = NULL, threads = 2L),
        quorvane_error_training_data = conditionMessage
      )
      expect_identical(verdict, TRUE, label = label)
    }
  }
})
