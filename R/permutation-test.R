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
#' from the settings the forest records. The responses are permuted by case:
#' a survival response keeps every case's time with its status.
#'
#' The smallest possible p-value is \eqn{1 / (B + 1)}, so with \eqn{m}
#' groups the smallest Holm or Bonferroni adjusted one is
#' \eqn{m / (B + 1)}, the smallest BY adjusted one
#' \eqn{(1 + 1/2 + \dots + 1/m) / (B + 1)}, and for Hochberg, Hommel and
#' BH it stays \eqn{1 / (B + 1)}. When no adjusted p-value can fall below
#' 0.05 with the `n_permutations` given (for Holm, fewer than \eqn{20 m}:
#' the default 100 with six or more groups), the test warns before
#' regrowing and names the smallest `n_permutations` that can.
#'
#' Every regrown forest and every importance draws from R's random number
#' generator (a ranger forest's seed is drawn from it), so [set.seed()]
#' reproduces the test exactly, whatever the number of threads.
#'
#' @inheritParams group_importance
#' @param n_permutations The number of forests regrown on permuted responses.
#' @param grow A `function(x, y)` returning a forest grown on the columns of
#'   `x` with the response `y`, with its in-bag record; `NULL` (the default)
#'   for ranger forests, also inside the models of caret, parsnip, workflows
#'   and mlr3, regrows with the ranger fit's own settings (its kind, the
#'   number of trees, `mtry` if it was chosen, node size, split rule, sample
#'   fraction, replacement, factor mode, the number of threads and the other
#'   settings ranger records or the call gives as plain values), its case
#'   weights, which stay with their cases, when the front end kept them
#'   (caret, workflows) or the call holds them (mlr3), `importance = "none"`
#'   and `keep.inbag = TRUE`; it warns about settings it cannot carry over
#'   (class weights, for instance). Class labels given as text are grown as
#'   a factor of the forest's classes.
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
#' # With 3 groups, 60 permutations can give a Holm-adjusted p-value below 0.05.
#' group_importance_test(rf, mtcars, mtcars$mpg, groups, n_permutations = 60)
#' @export
group_importance_test <- function(forest, x, y, groups, n_permutations = 100, grow = NULL,
                                  ..., p_adjust = "holm", progress = interactive()) {
  call <- environment()
  check_given(call, "forest")
  if (missing(x)) x <- default_training_data(forest, "x", call)
  if (missing(y)) y <- default_training_data(forest, "y", call)
  check_given(call, "groups")
  check_count(n_permutations, "n_permutations", call)
  check_p_adjust(p_adjust, call)
  check_flag(progress, "progress", call)
  grower <- forest_grower(grow, forest, call)

  observed <- group_importance(forest, x, y, groups, ..., progress = FALSE)
  n_groups <- nrow(observed)
  warn_unreachable_level(n_permutations, n_groups, p_adjust, call)
  null <- matrix(NA_real_, n_permutations, n_groups,
                 dimnames = list(NULL, observed$group))
  bar <- if (progress) {
    cli::cli_progress_bar("Regrowing forests on permuted responses",
                          total = n_permutations, .envir = environment())
  }
  for (b in seq_len(n_permutations)) {
    permuted <- permuted_cases(y)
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

# Each group's p-value is at least 1 / (B + 1); adjusted, the smallest of
# them is that bound times a factor of the method and the number of groups m
# (all raw p-values at the bound give it: m for Holm and Bonferroni, the
# harmonic sum for BY, 1 for Hochberg, Hommel and BH). Warned about before the
# forests are regrown, with the smallest B that can go below the level.
warn_unreachable_level <- function(n_permutations, n_groups, p_adjust, call, level = 0.05) {
  smallest <- smallest_adjusted_p(n_permutations, n_groups, p_adjust)
  if (smallest < level) return(invisible())
  enough <- permutations_for_level(n_groups, p_adjust, level)
  adjusted <- if (p_adjust == "none") "p-value" else paste0(adjustment_name(p_adjust), "-adjusted p-value")
  cli::cli_warn(c(
    "With {n_permutations} permutation{?s} and {n_groups} group{?s}, no {adjusted} can fall below {level}.",
    i = "The smallest possible is {format(smallest, digits = 3)}; take {.arg n_permutations} of at least {enough}."
  ), call = call)
}

smallest_adjusted_p <- function(n_permutations, n_groups, p_adjust) {
  min(stats::p.adjust(rep(1 / (n_permutations + 1), n_groups), method = p_adjust))
}

# The smallest B whose smallest adjusted p-value is below `level`, found
# from the bound factor / (B + 1) and confirmed by stats::p.adjust() itself,
# so rounding cannot put it one off.
permutations_for_level <- function(n_groups, p_adjust, level) {
  factor <- switch(p_adjust, holm = , bonferroni = n_groups, BY = sum(1 / seq_len(n_groups)), 1)
  enough <- max(1, floor(factor / level) - 1)
  while (smallest_adjusted_p(enough, n_groups, p_adjust) >= level) enough <- enough + 1
  while (enough > 1 && smallest_adjusted_p(enough - 1, n_groups, p_adjust) < level) {
    enough <- enough - 1
  }
  enough
}

adjustment_name <- function(p_adjust) {
  switch(p_adjust, holm = "Holm", hochberg = "Hochberg", hommel = "Hommel",
         bonferroni = "Bonferroni", fdr = "FDR", p_adjust)
}

null_importance <- function(grower, x, y, groups, b, call, ...) {
  forest <- tryCatch(grower(x, y), error = function(e) {
    abort_quorvane("regrow", "Growing the forest on permuted response {b} failed.",
                   parent = e, call = call)
  })
  group_importance(forest, x, y, groups, ..., progress = FALSE)$importance
}

#' @export
print.quorvane_importance_test <- function(x, ...) {
  NextMethod()
  n_permutations <- nrow(attr(x, "null_importance"))
  if (!is.null(n_permutations)) {
    cat(sprintf("p_value: response-permutation test over %d regrown forests (smallest possible %s); p_adjusted: %s\n",
                n_permutations, format(1 / (n_permutations + 1), digits = 3),
                attr(x, "p_adjust")))
  }
  invisible(x)
}
