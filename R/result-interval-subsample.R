# Intervals at the scale of the data: the importance measured again on
# forests regrown on subsamples of the cases, drawn without replacement.
#
# The t intervals over trees hold the data fixed. To see how far the
# importance would move on another sample of the same size, the forest is
# regrown on K subsamples of b of the n cases and the importance measured on
# each (Ishwaran and Lu, Statistics in Medicine 2019). Two variance
# estimators, both for the estimate I_n on all n cases: subsampling takes
# b / n times the mean squared deviation of the I_k from their mean, the
# delete-d jackknife (d = n - b) b / (d K) times the sum of squared
# deviations of the I_k from I_n. Subsampling rescales the spread from b
# cases to n as if the variance fell as 1 / n, which a forest's importance
# does not do (its intervals come out too narrow, see
# bench/subsample-intervals.R); the jackknife, centred on I_n, also counts
# how far the smaller forests' importances lie from it, and covers. The
# interval is I_n plus or minus the normal quantile times sqrt(v).

interval_methods <- c("trees", "subsample", "jackknife")

check_interval_method <- function(interval, call) {
  check_choice(interval, interval_methods, "interval", call)
}

# Two subsamples at least: one has no spread to estimate a variance from.
check_subsample_count <- function(n_subsamples, call) {
  if (is_count(n_subsamples) && n_subsamples >= 2) return(invisible())
  abort_quorvane("argument", c(
    "{.arg n_subsamples} must be a whole number, at least 2.",
    x = "It is {value_description(n_subsamples)}."
  ), call = call)
}

# The subsample size: `subsample_size` cases when given, else half of them.
# At least two cases must be left out, and each subsample needs two cases.
resolve_subsample_size <- function(subsample_size, n_cases, call) {
  if (is.null(subsample_size)) return(n_cases %/% 2L)
  if (!is_count(subsample_size) || subsample_size < 2 || subsample_size > n_cases - 2) {
    abort_quorvane("argument", c(
      "{.arg subsample_size} must be {.code NULL} or a whole number of cases from 2 to {n_cases - 2}, the number of cases less 2.",
      x = "It is {value_description(subsample_size)}."
    ), call = call)
  }
  as.integer(subsample_size)
}

# The grower for the subsample forests, refused before any work when the
# forest cannot be regrown on fewer cases: a default ranger grower carries
# the forest's case weights, one per training case, which no subsample has.
subsample_grower <- function(grow, forest, call) {
  inner <- front_end_fit(forest)
  weighted <- !is.null(inner$case_weights) || "case.weights" %in% names(as.list(inner$fit$call))
  if (is.null(grow) && weighted) {
    abort_quorvane("argument", c(
      "{.arg grow} is needed for subsample intervals of a forest grown with case weights.",
      i = "Give a {.code function(x, y)} that grows the forest on the cases of {.arg x} with their own weights."
    ), call = call)
  }
  forest_grower(grow, forest, call)
}

# The rows `rows` of the responses: of a survival response (a Surv object or
# a matrix of times and statuses) whole rows.
response_rows <- function(y, rows) {
  if (length(dim(y)) == 2L) y[rows, , drop = FALSE] else y[rows]
}

data_rows <- function(x, rows) {
  x[rows, , drop = FALSE]
}

# The importances of the forests regrown on `n_subsamples` subsamples of
# `size` cases, one row per subsample and one column per group. `measure`
# is a function(forest, x, y) giving the importance column as the call
# measured it.
subsample_importances <- function(grower, x, y, n_subsamples, size, measure, call) {
  n_cases <- NROW(y)
  draws <- lapply(seq_len(n_subsamples), function(k) {
    rows <- sort(sample.int(n_cases, size))
    sub_x <- data_rows(x, rows)
    sub_y <- response_rows(y, rows)
    forest <- tryCatch(grower(sub_x, sub_y), error = function(e) {
      abort_quorvane("regrow", "Growing the forest on subsample {k} failed.",
                     parent = e, call = call)
    })
    measure(forest, sub_x, sub_y)
  })
  do.call(rbind, draws)
}

# The variance of the full-data importance `full` from the subsample
# importances `draws` (subsamples by groups) of `size` of `n_cases` cases.
subsample_variance <- function(draws, full, size, n_cases, interval) {
  n_subsamples <- nrow(draws)
  if (interval == "subsample") {
    centred <- sweep(draws, 2L, colMeans(draws))
    return(size / n_cases * colSums(centred^2) / n_subsamples)
  }
  deleted <- n_cases - size
  centred <- sweep(draws, 2L, full)
  size / (deleted * n_subsamples) * colSums(centred^2)
}

# `result` with its interval replaced by the data-level one: the columns
# `conf_low` and `conf_high` become the normal interval around `importance`
# with the subsample standard error, kept in the column `data_std_error`;
# `std_error` stays the spread over trees. The attribute `interval` tells
# printing and plotting which interval the columns hold, and
# `subsample_importance` keeps the subsample importances.
with_subsample_interval <- function(result, draws, interval, size, n_cases, conf_level) {
  variance <- subsample_variance(draws, result$importance, size, n_cases, interval)
  std_error <- sqrt(variance)
  half_width <- stats::qnorm((1 + conf_level) / 2) * std_error
  result$data_std_error <- std_error
  result$conf_low <- result$importance - half_width
  result$conf_high <- result$importance + half_width
  colnames(draws) <- result$group
  attr(result, "subsample_importance") <- draws
  attr(result, "interval") <- list(method = interval, n_subsamples = nrow(draws),
                                   subsample_size = size)
  result
}
