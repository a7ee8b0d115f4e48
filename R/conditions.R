#' Errors Quorvane raises
#'
#' Every error Quorvane raises has the class `quorvane_error` and one class
#' `quorvane_error_<kind>` that says what went wrong, on top of rlang's
#' `rlang_error`. Code that calls Quorvane can catch one kind and let the
#' others through, with [tryCatch()] or `rlang::try_fetch()`, and tests can
#' expect one, with `testthat::expect_error(class = )`. The message says the
#' rest: the argument at fault, the value it got and what to do instead.
#'
#' The kinds:
#'
#' * `quorvane_error_argument`: an argument has the wrong type, length or
#'   value, is missing, is not an argument of the function, or contradicts
#'   another argument.
#' * `quorvane_error_data`: `x` or `y` do not fit the forest: not a data
#'   frame or matrix, predictors missing, a wrong number of rows, values of
#'   the wrong type, unknown classes, missing or infinite responses (and the
#'   same for the `x` of [cluster_groups()]).
#' * `quorvane_error_groups`: `groups` cannot be resolved against the
#'   columns of `x`, or do not suit the call (a selection path needs at
#'   least two groups that share no columns). One error lists every faulty
#'   group. [dummy_groups()] raises it too, for columns it cannot place
#'   in one group for certain.
#' * `quorvane_error_forest`: the forest is malformed or incomplete: node
#'   arrays given to [quorvane_forest()] that do not form trees, a ranger
#'   object without a forest, an in-bag record or the levels of a factor it
#'   splits by sets of levels, a front end's model that is not fitted, an
#'   object that is not a forest at all, a forest none of whose trees has a
#'   case out of bag.
#' * `quorvane_error_training_data`: `x` or `y` do not look like the data
#'   the forest was grown on (the training-data check of
#'   [group_importance()]), or the check is needed to trust `x` and cannot
#'   be made.
#' * `quorvane_error_unsupported`: a forest or a setting Quorvane does not
#'   handle: ranger tree types other than classification, regression,
#'   probability and survival, quantile regression forests, forests that
#'   send missing values left, grf forests other than regression and
#'   probability forests or grown with sample weights, cforests with case
#'   weights or a survival response, engines that record no bags or split
#'   obliquely, data with missing values for grf and partykit forests, a
#'   front end's model that holds no ranger
#'   forest or a probability forest, survival data that are not right-censored,
#'   `backend = "future"` without the future package or with a
#'   user-supplied generator.
#' * `quorvane_error_limit`: the data or the forest exceed what the
#'   compiled core represents: counts beyond 2^31, or a level beyond the
#'   32nd of a factor split by sets of levels that a split sends left; or
#'   the memory a computation needs cannot be had (the message says what
#'   for and, where known, how much was asked for).
#' * `quorvane_error_regrow`: growing a forest again failed, in
#'   [group_importance_test()] or [group_selection_path()]: the grower's
#'   own error is the parent of this one, or the out-of-bag error of the
#'   regrown forest cannot be read.
#' * `quorvane_error_worker`: a worker of the future plan failed or was
#'   lost (`backend = "future"`). The error also has the class
#'   `quorvane_worker_error`, which older versions gave it, and holds the
#'   worker's own condition in its field `worker_condition`.
#' * `quorvane_error_internal`: a thread of the compiled core stopped in a
#'   way no check foresees; the message holds what it reported. The
#'   computation is abandoned whole, never returned in part.
#'
#' Warnings have no such classes. The compiled core checks its input again
#' and stops with a plain error on a fault, which the checks of the R
#' functions leave no way to reach.
#'
#' @examples
#' forest <- quorvane_forest(
#'   left = list(c(2, 0, 0)), right = list(c(3, 0, 0)),
#'   split_var = list(c(1, NA, NA)), split_point = list(c(0.5, NA, NA)),
#'   value = list(c(NA, 1, 2)), inbag = matrix(c(1, 0, 1, 0), ncol = 1),
#'   variable_names = "a"
#' )
#' x <- data.frame(a = c(0.2, 0.7, 0.1, 0.9))
#' tryCatch(
#'   group_importance(forest, x, c(1, 2, 1, 2), list(b = "b")),
#'   quorvane_error_groups = function(e) conditionMessage(e)
#' )
#' @name quorvane_conditions
NULL

error_kinds <- c("argument", "data", "groups", "forest", "training_data",
                 "unsupported", "limit", "regrow", "worker", "internal")

# Raises the error of `kind` (one of error_kinds) as cli::cli_abort() does:
# `message` is interpolated in `.envir`, the caller's frame by default, and
# the error is reported from `call`, the caller by default. `class` adds
# classes between the kind's and "quorvane_error"; `...` become fields of
# the condition.
abort_quorvane <- function(kind, message, ..., class = NULL, call = .envir,
                           .envir = parent.frame()) {
  stopifnot(kind %in% error_kinds)
  cli::cli_abort(message, ...,
                 class = c(paste0("quorvane_error_", kind), class, "quorvane_error"),
                 call = call, .envir = .envir)
}

# Raises the error of `kind` when `found`, the values at fault, is not
# empty; `message` names them by the caller's variable, in whose frame it
# is interpolated.
abort_if_found <- function(found, kind, message, call, .envir = parent.frame()) {
  if (length(found) > 0L) abort_quorvane(kind, message, call = call, .envir = .envir)
}
