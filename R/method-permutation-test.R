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
#' `level` (0.05) with the `n_permutations` given (for Holm, fewer than
#' \eqn{20 m}: the default 100 with six or more groups), the test warns
#' before regrowing and names the smallest `n_permutations` that can.
#'
#' @section Sequential testing:
#' With `sequential = TRUE` the p-values are Besag and Clifford's (1991)
#' sequential Monte Carlo p-values, and each group takes only as many
#' regrown forests as it needs. A group stops once \eqn{h} (`exceedances`)
#' of its null importances reached the observed one, after \eqn{L}
#' forests, with \eqn{p = h / L}; a group that gets fewer, \eqn{k < h}, in
#' all \eqn{B} = `n_permutations` forests has \eqn{p = (k + 1) / (B + 1)},
#' as in the full test. These p-values are valid (under the null,
#' \eqn{P(p \le \alpha) \le \alpha}). A regrown forest is measured only on
#' the groups still running, and the regrowing stops altogether once every
#' group's decision (adjusted p-value below `level`) is the same whatever
#' the forests not yet grown would give: a running group with count
#' \eqn{k} after \eqn{b} forests ends between \eqn{(k + 1) / (B + 1)} and
#' \eqn{h / (b + h - k)}, and the decisions are settled when they agree at
#' both ends for every group. Groups still running then get
#' \eqn{(k + 1) / (B + 1)}, which keeps the decisions: they are exactly
#' those of the procedure run to its end. Groups far from significance stop
#' after about \eqn{h / p} forests; a group near or beyond significance runs
#' almost to `n_permutations`, so the regrowing ends early only when no
#' group needs the full count (no group is important, or `n_permutations`
#' is well above what the decisions need), while the measuring of the other
#' groups stops early in every case. The column `n_permutations` of the
#' result gives the forests each group's p-value rests on.
#'
#' @section The test across cases:
#' `test = "cases"` regrows nothing. The permutations that give the
#' importance also give every case's out-of-bag loss difference
#' \eqn{d_{ig}}, its loss with group \eqn{g} permuted minus its loss
#' without, averaged over the trees in which case \eqn{i} is out of bag
#' (see the section Per-case differences of [group_importance()]; survival
#' forests need `measure = "brier"`). Each group is tested by a one-sided
#' one-sample t test of \eqn{H_0: E(d_{ig}) \le 0} against
#' \eqn{E(d_{ig}) > 0} over the \eqn{n} cases some tree left out:
#' \eqn{t = \bar d_g / (s_g / \sqrt n)} on \eqn{n - 1} degrees of
#' freedom, adjusted by `p_adjust` as the regrowing test is. It costs one
#' importance, a small share of the regrowing.
#'
#' The t test takes the cases as independent given the forest, and they
#' are not: every tree is grown on some of the cases and judged on others,
#' and the same trees serve many cases, so the \eqn{d_{ig}} are correlated.
#' Its level therefore rests on calibration: on simulated noise
#' (`bench/calibration.R` in the sources) the share of its p-values below
#' 0.05 was within 0.02 to 0.08, as the regrowing test's was; on other data
#' the regrowing test, exact under its own assumptions, is the safer one,
#' and it stays the default. A group whose differences are all equal gets
#' 0 when they are positive (the permutation raised every case's loss by
#' the same amount) and 1 otherwise.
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
#'   null importances; a data-level `interval` (with `n_subsamples` and
#'   `subsample_size`) is computed for the observed importance only, its
#'   forests regrown with `grow`.
#' @param method,conditioning,threshold The importance measured, on the
#'   forest and on every regrown one, as in [group_importance()]: the
#'   permutation (the default), conditional or projected importance.
#' @param p_adjust The adjustment for testing many groups, any method of
#'   [stats::p.adjust()]: `"holm"` (the default), `"BH"`, `"bonferroni"`,
#'   `"none"`, ...
#' @param progress Whether to show a progress bar over the permutations.
#' @param sequential Whether to stop regrowing early, by Besag and
#'   Clifford's sequential p-values (see the section Sequential testing);
#'   `n_permutations` is then the most forests regrown.
#' @param exceedances For the sequential test, the number \eqn{h} of null
#'   importances at least as large as the observed one after which a group
#'   stops (10 by default; larger values give finer p-values for the groups
#'   that stop and cost more forests).
#' @param test How the p-values are found: `"regrow"` (the default) from
#'   forests regrown on permuted responses, `"cases"` from the per-case
#'   out-of-bag loss differences of this forest, regrowing nothing (see the
#'   section The test across cases; `n_permutations`, `grow`, `sequential`,
#'   `exceedances` and `level` do not apply to it).
#' @param level The level at which the adjusted p-values are judged: by the
#'   warning about too few permutations, and by the sequential test's
#'   decisions.
#'
#' @return The [group_importance()] result of `forest`, with two more
#'   columns, `p_value` and `p_adjusted`, and the class
#'   `quorvane_importance_test`; its attribute `test` is `"regrow"` or
#'   `"cases"`. The test across cases keeps the per-case differences in the
#'   attribute `case_differences` and their number of cases in
#'   `test_cases`. The attribute `null_importance` of the regrowing test holds the
#'   null importances, one row per permutation and one column per group.
#'   A sequential test adds the column `n_permutations` (the forests each
#'   group's p-value rests on) and the attribute `sequential`: a list of
#'   `exceedances`, `level`, `n_regrown` (the forests regrown) and
#'   `max_permutations`; its null importances are `NA` for a group after it
#'   stopped.
#' @references Besag, J. and Clifford, P. (1991). Sequential Monte Carlo
#'   p-values. *Biometrika* 78(2), 301--304.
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
#'
#' # Sequentially: the groups that are plainly not important stop early.
#' group_importance_test(rf, mtcars, mtcars$mpg, groups, n_permutations = 60,
#'                       sequential = TRUE)
#' @export
group_importance_test <- function(forest, x, y, groups, n_permutations = 100, grow = NULL,
                                  ..., p_adjust = "holm", progress = interactive(),
                                  sequential = FALSE, exceedances = 10, level = 0.05,
                                  method = c("permutation", "conditional", "projected"),
                                  conditioning = NULL,
                                  threshold = default_conditioning_threshold,
                                  test = c("regrow", "cases")) {
  call <- environment()
  check_given(call, "forest")
  if (missing(x)) x <- default_training_data(forest, "x", call)
  if (missing(y)) y <- default_training_data(forest, "y", call)
  check_given(call, "groups")
  test <- check_choice(test, test_methods, "test", call)
  check_p_adjust(p_adjust, call)
  method <- check_method(method, call)
  check_flag(progress, "progress", call)
  if (test == "cases") {
    check_case_test_settings(call)
    observed <- group_importance(forest, x, y, groups, ..., progress = progress, method = method,
                                 conditioning = conditioning, threshold = threshold,
                                 case_differences = TRUE)
    return(with_case_test(observed, p_adjust))
  }
  check_count(n_permutations, "n_permutations", call)
  check_flag(sequential, "sequential", call)
  check_count(exceedances, "exceedances", call)
  check_level(level, call)
  grower <- forest_grower(grow, forest, call)

  observed <- group_importance(forest, x, y, groups, ..., grow = grow, progress = FALSE,
                               method = method, conditioning = conditioning,
                               threshold = threshold)
  warn_unreachable_level(n_permutations, nrow(observed), p_adjust, call, level)
  bar <- if (progress) {
    cli::cli_progress_bar("Regrowing forests on permuted responses",
                          total = n_permutations, .envir = environment())
  }
  # The regrown forests are measured with the observed forest's
  # conditioning variables, so that observed and null importances are the
  # same statistic.
  fixed <- attr(observed, "conditioning")
  regrow <- function(b, members) {
    given <- if (!is.null(fixed) && !is.null(names(members))) fixed[names(members)] else fixed
    null <- null_importance(grower, x, permuted_cases(y), members, b, call, ...,
                            method = method, conditioning = given, threshold = threshold)
    if (!is.null(bar)) cli::cli_progress_update(id = bar)
    null
  }
  tested <- if (sequential) {
    sequential_p_values(regrow, observed, n_permutations, exceedances, level, p_adjust)
  } else {
    fixed_p_values(regrow, observed, n_permutations, groups)
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  observed$p_value <- tested$p_value
  observed$p_adjusted <- stats::p.adjust(tested$p_value, method = p_adjust)
  if (sequential) observed$n_permutations <- tested$n_permutations
  attr(observed, "null_importance") <- tested$null
  attr(observed, "p_adjust") <- p_adjust
  if (sequential) {
    attr(observed, "sequential") <- list(exceedances = exceedances, level = level,
                                         n_regrown = nrow(tested$null),
                                         max_permutations = n_permutations)
  }
  attr(observed, "test") <- "regrow"
  class(observed) <- c("quorvane_importance_test", class(observed))
  observed
}

test_methods <- c("regrow", "cases")

# The settings of the regrowing that the test across cases has no use for,
# refused when given rather than ignored.
check_case_test_settings <- function(call) {
  given <- c("n_permutations", "grow", "sequential", "exceedances", "level")
  given <- given[!vapply(given, function(name) eval(base::call("missing", as.name(name)), call),
                         logical(1))]
  if (length(given) == 0L) return(invisible())
  abort_quorvane("argument", c(
    "{.code test = \"cases\"} regrows no forest: {.arg {given}} do{?es/} not apply.",
    i = "Leave out {.arg {given}}, or use {.code test = \"regrow\"}."
  ), call = call)
}

# p = (1 + #{b : I_b >= I_obs}) / (1 + B) over all B regrown forests. A
# null importance that is not a number (no out-of-bag case) counts as not
# reaching the observed one.
fixed_p_values <- function(regrow, observed, n_permutations, groups) {
  null <- matrix(NA_real_, n_permutations, nrow(observed), dimnames = list(NULL, observed$group))
  for (b in seq_len(n_permutations)) null[b, ] <- regrow(b, groups)
  at_least <- null >= rep(observed$importance, each = n_permutations)
  list(p_value = (1 + colSums(at_least, na.rm = TRUE)) / (1 + n_permutations), null = null)
}

# Besag and Clifford's sequential p-values: a group stops once h of its null
# importances reached the observed one, with p = h / L after L regrown
# forests, or else after B forests with p = (k + 1) / (B + 1), k < h being
# its count. Only the groups still running are measured on a regrown
# forest, and the regrowing stops as soon as every group's decision at
# `level` after adjustment is the same whatever the forests left would give:
# the groups still running then get the smallest p-value left to them,
# (k + 1) / (B + 1), which keeps those decisions.
sequential_p_values <- function(regrow, observed, n_permutations, exceedances, level, p_adjust) {
  members <- attr(observed, "members")
  n_groups <- length(members)
  null <- matrix(NA_real_, n_permutations, n_groups, dimnames = list(NULL, observed$group))
  count <- integer(n_groups)
  used <- integer(n_groups)
  p_value <- rep(NA_real_, n_groups)
  for (b in seq_len(n_permutations)) {
    running <- which(is.na(p_value))
    null[b, running] <- regrow(b, members[running])
    reached <- null[b, running] >= observed$importance[running]
    count[running] <- count[running] + (!is.na(reached) & reached)
    used[running] <- b
    done <- running[count[running] >= exceedances]
    p_value[done] <- exceedances / b
    if (all(!is.na(p_value)) ||
        decisions_settled(p_value, count, b, n_permutations, exceedances, level, p_adjust)) {
      break
    }
  }
  running <- is.na(p_value)
  p_value[running] <- (count[running] + 1) / (n_permutations + 1)
  list(p_value = p_value, null = null[seq_len(b), , drop = FALSE], n_permutations = used)
}

# Whether the decisions (adjusted p-value below `level`) are settled after b
# of B regrown forests. A running group with count k ends with a p-value
# between (k + 1) / (B + 1), no null importance reaching it any more, and
# h / (b + h - k), the next h - k all reaching it (or, when B comes first,
# (k + B - b + 1) / (B + 1)). Every method of stats::p.adjust() raises no
# adjusted p-value when a raw one falls, so the decisions with all running
# groups at their least and at their most bound every outcome.
decisions_settled <- function(p_value, count, b, n_permutations, exceedances, level, p_adjust) {
  running <- is.na(p_value)
  k <- count[running]
  least <- most <- p_value
  least[running] <- (k + 1) / (n_permutations + 1)
  reach <- b + exceedances - k
  most[running] <- ifelse(reach <= n_permutations, exceedances / reach,
                          (k + n_permutations - b + 1) / (n_permutations + 1))
  identical(stats::p.adjust(least, p_adjust) < level, stats::p.adjust(most, p_adjust) < level)
}

check_level <- function(level, call) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    abort_quorvane("argument", c(
      "{.arg level} must be a single number between 0 and 1.",
      x = "It is {value_description(level)}."
    ), call = call)
  }
}

# Each group's p-value is at least 1 / (B + 1); adjusted, the smallest of
# them is that bound times a factor of the method and the number of groups m
# (all raw p-values at the bound give it: m for Holm and Bonferroni, the
# harmonic sum for BY, 1 for Hochberg, Hommel and BH). Warned about before the
# forests are regrown, with the smallest B that can go below the level.
warn_unreachable_level <- function(n_permutations, n_groups, p_adjust, call, level) {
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
  null_group_importance(forest, x, y, groups, ...)$importance
}

# The null importances need no interval: the settings of the observed one's
# data-level interval are not passed on, so each regrown forest is measured
# once.
null_group_importance <- function(forest, x, y, groups, ..., interval = NULL, n_subsamples = NULL,
                                  subsample_size = NULL) {
  group_importance(forest, x, y, groups, ..., progress = FALSE)
}

#' @export
format.quorvane_importance_test <- function(x, ..., width = getOption("width")) {
  lines <- NextMethod()
  null <- attr(x, "null_importance")
  sequential <- attr(x, "sequential")
  note <- if (identical(attr(x, "test"), "cases")) {
    case_test_note(x)
  } else if (!is.null(sequential)) {
    sprintf(paste("p_value: sequential response-permutation test (Besag-Clifford, %d exceedances),",
                  "%d of at most %d forests regrown, decided at %s; p_adjusted: %s"),
            sequential$exceedances, sequential$n_regrown, sequential$max_permutations,
            format(sequential$level), attr(x, "p_adjust"))
  } else if (!is.null(null)) {
    sprintf("p_value: response-permutation test over %d regrown forests (smallest possible %s); p_adjusted: %s",
            nrow(null), format(1 / (nrow(null) + 1), digits = 3), attr(x, "p_adjust"))
  }
  if (is.null(note)) return(lines)
  c(lines, wrapped_lines(note, width))
}
