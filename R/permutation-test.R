#' Permutation test of every group's importance
#'
#' Tests, for every group, whether the forest relies on it more than a
#' forest grown on a response unrelated to the predictors would. The null
#' distribution comes from forests regrown on the same predictors with the
#' response permuted, which breaks every tie between response and
#' predictors while keeping the predictors' own dependence and the
#' response's distribution: for each of `n_permutations` permutations, a
#' forest is grown on the permuted response with `grow` and the importance
#' of every group is computed on it. A group's p-value is the share of
#' null importances at least as large as the observed one, counting the
#' observed one too:
#' \deqn{p = (1 + \#\{b : I_b \ge I_{obs}\}) / (1 + B).}
#'
#' The test is exact (its p-values are uniform under the null, up to their
#' steps of \eqn{1 / (B + 1)}) when the observed forest is grown the same
#' way as the regrown ones: the default `grow` for ranger forests does that
#' from the settings the forest records. The smallest possible p-value is
#' \eqn{1 / (B + 1)}, so with \eqn{m} groups the smallest Holm or Bonferroni
#' adjusted one is \eqn{m / (B + 1)}: to reach 0.05 after adjustment, take
#' `n_permutations` of at least \eqn{20 m}.
#'
#' Every regrown forest and every importance draws from R's random number
#' generator (a ranger forest's seed is drawn from it), so [set.seed()]
#' reproduces the test exactly, whatever the number of threads.
#'
#' @inheritParams group_importance
#' @param n_permutations The number of forests regrown on permuted responses.
#' @param grow A `function(x, y)` returning a forest grown on the columns of
#'   `x` with the response `y`, with its in-bag record; `NULL` (the default)
#'   for ranger forests regrows with the forest's own settings (the number of
#'   trees, `mtry` if it was chosen, node size, split rule, sample fraction,
#'   replacement, factor mode, the number of threads and the other settings
#'   ranger records or the call gives as plain values) and
#'   `keep.inbag = TRUE`, and warns about settings it cannot carry over (case
#'   weights, for instance).
#' @param ... Passed on to [group_importance()] for the observed and the
#'   null importances.
#' @param p_adjust The adjustment for testing many groups, any method of
#'   [stats::p.adjust()]: `"holm"` (the default), `"BH"`, `"bonferroni"`,
#'   `"none"`, ...
#' @param progress Whether to show a progress bar over the permutations.
#'
#' @return The [group_importance()] result of `forest`, with two more
#'   columns, `p_value` and `p_adjusted`, and the class
#'   `quorvane_importance_test`; its attribute `null_importance` holds the
#'   null importances, one row per permutation and one column per group.
#' @seealso [group_importance()], [group_selection_path()].
#' @examplesIf requireNamespace("ranger", quietly = TRUE)
#' set.seed(1)
#' rf <- ranger::ranger(mpg ~ ., data = mtcars, num.trees = 100,
#'                      keep.inbag = TRUE, num.threads = 1)
#' groups <- list(engine = c("cyl", "disp", "hp", "carb"),
#'                transmission = c("drat", "am", "gear"),
#'                body = c("wt", "qsec", "vs"))
#' group_importance_test(rf, mtcars, mtcars$mpg, groups, n_permutations = 19)
#' @export
group_importance_test <- function(forest, x, y, groups, n_permutations = 100, grow = NULL,
                                  ..., p_adjust = "holm", progress = interactive()) {
  call <- environment()
  check_given(call, c("forest", "x", "y", "groups"))
  check_count(n_permutations, "n_permutations", call)
  check_p_adjust(p_adjust, call)
  check_flag(progress, "progress", call)
  grower <- forest_grower(grow, forest, call)

  observed <- group_importance(forest, x, y, groups, ..., progress = FALSE)
  n_groups <- nrow(observed)
  null <- matrix(NA_real_, n_permutations, n_groups,
                 dimnames = list(NULL, observed$group))
  bar <- if (progress) {
    cli::cli_progress_bar("Regrowing forests on permuted responses",
                          total = n_permutations, .envir = environment())
  }
  for (b in seq_len(n_permutations)) {
    permuted <- y[sample.int(length(y))]
    null[b, ] <- null_importance(grower, x, permuted, groups, b, call, ...)
    if (!is.null(bar)) cli::cli_progress_update(id = bar)
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  at_least <- null >= rep(observed$importance, each = n_permutations)
  observed$p_value <- (1 + colSums(at_least, na.rm = TRUE)) / (1 + n_permutations)
  observed$p_adjusted <- stats::p.adjust(observed$p_value, method = p_adjust)
  attr(observed, "null_importance") <- null
  attr(observed, "p_adjust") <- p_adjust
  class(observed) <- c("quorvane_importance_test", class(observed))
  observed
}

null_importance <- function(grower, x, y, groups, b, call, ...) {
  forest <- tryCatch(grower(x, y), error = function(e) {
    abort_quorvane("regrow", "Growing the forest on permuted response {b} failed.",
                   parent = e, call = call)
  })
  group_importance(forest, x, y, groups, ..., progress = FALSE)$importance
}

#' @export
format.quorvane_importance_test <- function(x, ..., width = getOption("width")) {
  lines <- NextMethod()
  n_permutations <- nrow(attr(x, "null_importance"))
  if (is.null(n_permutations)) return(lines)
  c(lines, wrapped_lines(sprintf("p_value: response-permutation test over %d regrown forests (smallest possible %s); p_adjusted: %s",
                                 n_permutations, format(1 / (n_permutations + 1), digits = 3),
                                 attr(x, "p_adjust")), width))
}
