# as_quorvane_forest(): the generic every input goes through, and the
# methods for a forest already converted and for objects no method reads.

#' Read a fitted forest as a Quorvane forest
#'
#' Converts a fitted forest into the node arrays that [group_importance()]
#' works on (see [quorvane_forest()]). [group_importance()] calls it itself,
#' so calling it directly is needed only to convert once and reuse the
#' result, to inspect it, or to give `data` for older ranger forests.
#'
#' The trees are checked and flattened in compiled code, tree by tree on
#' all cores, or on `getOption("Quorvane.threads")` threads when that option
#' is set (at most 2 under `R CMD check`); the result does not depend on the
#' number of threads.
#'
#' @section Ranger forests:
#' The forest must be a classification, regression, probability
#' (`probability = TRUE`) or survival forest grown with
#' `keep.inbag = TRUE` (the in-bag record tells which cases each tree did not
#' see) and `write.forest = TRUE`. A probability forest keeps each terminal node's
#' class frequencies; a survival forest (any split rule: `"logrank"`, `"C"`,
#' `"maxstat"`, `"extratrees"`) keeps each terminal node's cumulative hazard
#' summed over `unique.death.times`, its risk. Quantile regression forests
#' (`quantreg = TRUE`) are refused.
#'
#' The trees are read from `object$forest` and every tree predicts every case
#' as ranger's own [predict()][ranger::predict.ranger] does:
#' * numeric predictors: a case goes left when its value is at most the
#'   split value;
#' * factor predictors grown with `respect.unordered.factors = "ignore"` or
#'   `"order"` are split numerically on their level codes. In `"order"` mode
#'   ranger sorts the levels once before growing and stores that order in
#'   `object$forest$covariate.levels`; the data are recoded in that order;
#' * factor predictors grown with `"partition"` are split by sets of levels.
#'   Quorvane can send only the first 32 levels of a factor to the left
#'   daughter. Where a split sends a later level left, the forest is used
#'   only on data in which no such level occurs ([group_importance()] refuses
#'   other data); ranger sends levels that no case at a node has to the left,
#'   so unused levels are best dropped ([droplevels()]) before growing.
#'
#' Older ranger versions (0.14, for instance) record the levels of factor
#' predictors only in `"order"` mode. For their factors split in `"partition"`
#' mode, pass the training data as `data` so the levels can be read from its
#' factor or text columns; for factors in `"ignore"` mode, `data` is
#' optional and only its factor columns are read (text may be a numeric
#' predictor stored as text): without it, a factor column is coded by its
#' own level positions, as ranger does. Recent versions record the levels,
#' and data columns are matched to them by level name.
#'
#' Missing values: ranger 0.16 and later grow forests on data with missing
#' values and learn at every split where they go; a missing value in the
#' data goes there, in every walk (the permutations, the training-data check,
#' the projected and conditional methods). A forest grown on complete data
#' records no such direction (ranger 0.16 and later send missing values left
#' everywhere, earlier versions refuse them), so the data given for it must
#' be complete. A level the forest does not know is read as a missing value.
#'
#' Holdout mode (`holdout = TRUE`): ranger grows every tree on the cases of
#' positive case weight and measures its importance on the held-out cases
#' (case weight 0) alone. Here too each tree's out-of-bag cases are the
#' held-out cases: a case with weight that a tree did not draw counts as in
#' its bag (the converted in-bag record gives it 1). The held-out cases are
#' those ranger predicted out of bag, which it does for them alone (for a
#' survival forest, whose record does not tell, the cases no tree drew), so
#' a holdout forest grown with `oob.error = FALSE` is refused.
#'
#' The forest's out-of-bag predictions and error are kept
#' (`training_record`), for the training-data check of [group_importance()].
#'
#' @section Front ends:
#' Models fitted through caret (`train`, its `finalModel`), parsnip
#' (`model_fit`), workflows (a fitted `workflow`, its
#' [workflows::extract_fit_engine()]) and mlr3 (a trained learner of
#' mlr3learners, its `$model`) are unwrapped to the ranger forest inside,
#' of any kind ranger grows here, with an in-bag record (`keep.inbag =
#' TRUE`). parsnip grows probability forests for classification by default,
#' as caret does with `trainControl(classProbs = TRUE)` and mlr3 with
#' `predict_type = "prob"`; their error is that of probability forests. The
#' errors of [group_importance()] about `x` then say which data the front
#' end fitted the forest on.
#'
#' @param object The forest: a `ranger` object, a model of a front end
#'   holding one (see below), or a `quorvane_forest`, which is returned
#'   unchanged.
#' @param data For ranger forests, the training data (a data frame), read only
#'   for the levels of factor predictors that the forest does not record.
#' @param ... Passed on to the methods.
#'
#' @return A `quorvane_forest`, as described in [quorvane_forest()].
#' @seealso [quorvane_forest()], [group_importance()].
#' @examplesIf requireNamespace("ranger", quietly = TRUE)
#' rf <- ranger::ranger(Species ~ ., data = iris, num.trees = 20,
#'                      keep.inbag = TRUE, num.threads = 1, seed = 1)
#' forest <- as_quorvane_forest(rf)
#' forest
#'
#' # A factor predictor split by sets of levels.
#' warpbreaks_rf <- ranger::ranger(breaks ~ wool + tension, data = warpbreaks,
#'                                 num.trees = 20, keep.inbag = TRUE,
#'                                 respect.unordered.factors = "partition",
#'                                 num.threads = 1, seed = 1)
#' as_quorvane_forest(warpbreaks_rf, data = warpbreaks)
#' @export
as_quorvane_forest <- function(object, ...) {
  UseMethod("as_quorvane_forest")
}

#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.quorvane_forest <- function(object, ...) {
  object
}

#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.default <- function(object, ...) {
  abort_quorvane("forest", c(
    "Can't read {.obj_type_friendly {object}} as a forest.",
    i = supported_forests()
  ), call = NULL)
}
