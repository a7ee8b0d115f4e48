#' Grouped out-of-bag permutation importance
#'
#' Measures how much a random forest relies on each group of predictors. For
#' every tree, the values of a group's variables are permuted together, as
#' whole per-case blocks, among the cases the tree did not train on (its
#' out-of-bag cases), and the rise of the tree's out-of-bag error is recorded.
#' A group's importance is that rise averaged over the trees. The error of a
#' tree over its out-of-bag cases is
#' * for classification forests, the misclassification rate;
#' * for regression forests, the mean squared error;
#' * for probability forests (ranger's `probability = TRUE`), the mean of
#'   \eqn{(1 - \hat p)^2}, \eqn{\hat p} being the probability that the
#'   case's terminal node gives the case's observed class (ranger's own error
#'   for these forests);
#' * for survival forests, one minus Harrell's concordance index, each case's
#'   risk being the sum of its terminal node's cumulative hazard over the
#'   forest's time grid, as ranger defines it. Pairs count as ranger counts
#'   them for its out-of-bag error: for a case with an event and any other
#'   case, a later time of the other case makes a usable pair, concordant (1)
#'   when the event's risk is higher and half concordant when the risks are
#'   equal; an equal time of a censored other case makes a usable pair that
#'   counts 1/2 when the risks are equal and 0 otherwise; equal times of two
#'   events, and pairs whose earlier case is censored, are not used. A tree
#'   without a usable pair among its out-of-bag cases (say, all of them
#'   censored) has no error: it takes its draws but is left out of the
#'   averages and counts as a tree without out-of-bag cases.
#'
#' With `by_class = TRUE` (classification and probability forests) the rise
#' is also split by class. For a classification forest, the column
#' `importance_<level>` is the mean over the trees of the rise of the
#' misclassification rate among the tree's out-of-bag cases of that class
#' (trees without such cases are left out of that class's mean). For a
#' probability forest it is the mean rise of that class's share of the
#' error: the sum of \eqn{(1 - \hat p)^2} over the out-of-bag cases of the
#' class divided by all out-of-bag cases, so that the shares of the classes
#' add up to `importance`.
#'
#' @section Random numbers:
#' [set.seed()] reproduces every result exactly, in either of two ways of
#' drawing the permutations (`rng`):
#' * `"keyed"` (the default) takes two draws from R's generator as the key of
#'   a counter-based generator (Threefry-4x64-20, from the sitmo package);
#'   the permutation of group g in tree t comes from the stream that the key,
#'   t and g select. The result is the same for any number of threads, any
#'   chunking and on any machine, and R's generator advances by exactly two
#'   draws. A group on whose variables a tree does not split takes no draws
#'   in that tree: its rise there is exactly 0.
#' * `"r"` draws every permutation from R's generator, one draw per
#'   out-of-bag case, group and tree, in the order of the package's `.C`
#'   entry points, and gives their results bit for bit. With several threads
#'   the calling thread draws the next trees' permutations while the others
#'   compute, so the generator's speed bounds the call.
#'
#' Both are the same estimator: the numbers from one seed differ between
#' the two as they would between two seeds.
#'
#' @section Threads and interrupts:
#' Trees are computed in parallel, each thread with its own scratch memory;
#' the per-tree rises are added up in tree order, so the numbers never depend
#' on the number of threads. The trees are processed in chunks; between
#' chunks a progress bar is updated (shown once a call has run for longer
#' than the cli option `cli.progress_show_after`, 2 seconds by default).
#' Ctrl-C stops the threads within a fraction of a second and is then
#' signalled as an ordinary interrupt (so `tryCatch(interrupt = )` handlers
#' run); nothing the user passed in is modified and no memory is held
#' afterwards. The chunking never changes the numbers either.
#'
#' @section Computing on the workers of a future plan:
#' With `backend = "future"`, the trees are cut into as many contiguous
#' blocks as the plan has workers ([future::nbrOfWorkers()]), and each worker
#' receives the case data, the response and the forest once and computes its
#' block on `threads` threads. With `threads = NULL` a worker uses the option
#' `Quorvane.threads` set there or else the cores the future framework grants
#' it ([future::availableCores()], one on a multisession worker). The
#' per-tree rises come back and are added up in tree order, so the result is
#' identical, bit for bit, to the local call's, whatever the plan and the
#' number of workers, and R's generator ends in the same state. With `rng =
#' "r"` each worker starts from a copy of this session's generator state and
#' first takes the draws of the trees before its block (one per out-of-bag
#' case and group), so the worker of the last block takes about as many
#' draws as the whole call; a user-supplied generator ([RNGkind()]) cannot be
#' carried to the workers.
#'
#' Every worker needs Quorvane installed. Progress is reported through
#' \pkg{progressr} as chunks finish on the workers (wrap the call in
#' `progressr::with_progress()` or enable `progressr::handlers(global =
#' TRUE)`); without progressr, a cli bar advances as blocks come back. An
#' error on a worker stops the call with the worker's message, and a worker
#' that dies stops it with an error naming the trees it held: no partial
#' result is returned. The futures of the other blocks then finish on their
#' workers in the background.
#'
#' A tree without out-of-bag cases contributes nothing; the averages and the
#' standard errors are over the trees that have out-of-bag cases, and a call
#' in which no tree has any warns.
#'
#' Missing values in `x` are passed on to the trees as they are: at a split on
#' a numeric variable a missing value goes to the right daughter, and at a
#' categorical split it is in no category and goes right too.
#'
#' @section The training-data check:
#' The forest's in-bag record refers to its training cases by position, so
#' `x` and `y` must be those cases, in the order used for growing, coded as
#' the forest saw them. Data that are not (rows reordered or filtered,
#' another data set, raw data of a model fitted on preprocessed data,
#' recoded columns) would give a wrong table without any sign of it. With
#' `check = TRUE` (the default) the call therefore first confirms the data by
#' what the forest recorded about them, and stops with an error that says how
#' far off they are:
#' * ranger forests (also inside caret, parsnip, workflows and mlr3 objects):
#'   the out-of-bag prediction of every case, recomputed from `x`, must equal
#'   the one ranger recorded (`forest$predictions`): for regression up to the
#'   rounding of the sums, for classification the same class except where the
#'   out-of-bag vote is tied, which ranger breaks at random. With those
#'   recorded predictions, `y` must give the out-of-bag error ranger recorded
#'   (`forest$prediction.error`): the same number of misclassified cases, or
#'   the same mean squared error up to rounding. Only the cases ranger
#'   predicted are compared: in holdout mode (`holdout = TRUE`) those are the
#'   held-out cases. A forest grown with `oob.error = FALSE`, or one with no
#'   case out of bag, records nothing and is not checked. Case weights and
#'   per-class `sample.fraction` change nothing here: the check reads the
#'   in-bag record, as the importance does.
#' * Forests built by [quorvane_forest()] carry no record of their training
#'   cases and are not checked: the user vouches for `x` and `y`.
#'
#' Older ranger versions (0.14, for instance) do not record the levels of
#' factors; Quorvane then codes a factor column of `x` by its own levels (as
#' ranger does) only when the check confirms `x`, and refuses otherwise.
#'
#' @param forest A forest grown by [ranger::ranger()] with
#'   `keep.inbag = TRUE`, a forest built by [quorvane_forest()], or a model of
#'   a front end holding a ranger forest: caret's `train`, parsnip's
#'   `model_fit`, a fitted `workflow` or an mlr3 learner; anything
#'   [as_quorvane_forest()] accepts. For a ranger forest that does not record
#'   the levels of its factors (ranger before 0.18), `x` also supplies them.
#' @param x The training data: a data frame or matrix holding the forest's
#'   predictors as columns, matched by name (in any order; other columns are
#'   ignored). The rows must be the cases the forest was grown on, in the same
#'   order, since the forest's in-bag record refers to them. Column types
#'   follow the forest: a predictor it splits as a number must be numeric,
#'   and factor or text columns are matched to the forest's levels by name.
#'   For a fitted workflow, `x` defaults to its processed training predictors
#'   (`workflows::extract_mold()`).
#' @param y The response of the training cases: a factor (or logical, or the
#'   class values) for a classification or probability forest, a numeric
#'   vector for a regression forest, and for a survival forest a
#'   right-censored [survival::Surv()] object or a matrix with two columns,
#'   the times and the statuses (1 or `TRUE` for an event, 0 or `FALSE` for a
#'   censored time). For a fitted workflow, `y` defaults to its processed
#'   training outcome.
#' @param groups The groups of predictors, in one of two forms:
#'   * a list with one element per group, each a vector of column names of `x`
#'     or column positions in `x`; list names become group names, and unnamed
#'     groups are named after their members (up to three) or numbered;
#'   * a vector with one entry per column of `x` giving the name of the
#'     column's group, `NA` for a column in no group;
#'   * a hierarchy of predictors from [cluster_groups()]: every cluster of it
#'     is a group, the single predictors included.
#'
#'   A column may belong to several groups, and a single group is allowed.
#' @param ... Not used; arguments after it must be named.
#' @param chunk_size The number of trees processed between two progress
#'   updates, or `NULL` (the default) to choose chunks that take about
#'   half a second each on all threads (all trees in one chunk when there
#'   is no progress bar).
#' @param progress Whether to show a progress bar for long computations.
#' @param check Whether to confirm first that `x` and `y` are the forest's
#'   training data (see the section below); `FALSE` skips it.
#' @param conf_level The confidence level of the intervals `conf_low` and
#'   `conf_high`.
#' @param threads The number of threads, or `NULL` (the default) for the
#'   option `Quorvane.threads` or, if that is unset, every core the machine
#'   offers ([parallel::detectCores()]), as ranger does. Under `R CMD check`
#'   (when the environment variable `_R_CHECK_LIMIT_CORES_` is set, as CRAN
#'   sets it) at most 2 threads are used.
#' @param backend Where the trees are computed: `"threads"` (the default) in
#'   this R session, or `"future"` on the workers of the [future::plan()] in
#'   force; see the section Computing on the workers of a future plan.
#' @param rng How the permutations are drawn: `"keyed"` (the default) or
#'   `"r"`; see the section Random numbers.
#' @param by_class For classification and probability forests, whether to
#'   split the rise of the error by class, adding the columns
#'   `importance_<level>` and `std_error_<level>` for every class.
#'
#' @return A `quorvane_importance` object: a data frame with one row per group,
#'   in the order of `groups`, and the columns
#'   * `group`: the group's name;
#'   * `n_variables`: the number of the group's variables;
#'   * `importance`: the mean rise in out-of-bag error over the trees;
#'   * `importance_per_variable`: `importance / n_variables`;
#'   * `std_error`: the standard error of `importance` across trees, the
#'     standard deviation of the per-tree rises divided by the square root of
#'     the number of trees with out-of-bag cases;
#'   * with `by_class = TRUE`, for every class level `importance_<level>` and
#'     `std_error_<level>`, computed in the same way from the per-class rises.
#'   * `conf_low`, `conf_high`: the limits of a `conf_level` t interval for
#'     the mean over trees, `importance` plus or minus the t quantile with
#'     one degree of freedom less than the number of trees times
#'     `std_error`. The interval treats the trees as exchangeable given the
#'     data: it covers the importance a forest of many more trees would show
#'     on the same data, and leaves out the uncertainty of the data
#'     themselves (another sample would give another forest). `NA` with
#'     fewer than two trees with out-of-bag cases.
#'
#'   When `groups` is a hierarchy from [cluster_groups()], the rows are its
#'   clusters and the result also has class `quorvane_hierarchy_importance`,
#'   whose [plot()][plot.quorvane_hierarchy_importance] draws the dendrogram.
#'
#'   Its attributes hold `tree_increase` (a matrix of the per-tree rises, one
#'   row per tree and one column per group; `NaN` for a tree without
#'   out-of-bag cases), with `by_class = TRUE` `class_increase` (an array of
#'   the per-class rises, trees by groups by classes), `members` (the columns
#'   of each group), `forest_type`,
#'   `n_trees` (the trees with out-of-bag cases, which the averages are over),
#'   `n_trees_total` and `call`. It prints as a table sorted by decreasing
#'   importance; [plot()][plot.quorvane_importance] draws it; [as.data.frame()]
#'   gives the plain data frame.
#'
#' @seealso [plot.quorvane_importance()], [as_quorvane_forest()].
#' @examplesIf requireNamespace("ranger", quietly = TRUE)
#' data(mtcars)
#' set.seed(1)
#' rf <- ranger::ranger(mpg ~ ., data = mtcars, num.trees = 200,
#'                      keep.inbag = TRUE)
#' groups <- list(
#'   engine = c("cyl", "disp", "hp", "carb"),
#'   transmission = c("drat", "am", "gear"),
#'   body = c("wt", "qsec", "vs")
#' )
#' imp <- group_importance(rf, mtcars, mtcars$mpg, groups)
#' imp
#' plot(imp)
#'
#' # The same groups given as one label per column (NA: in no group).
#' labels <- c(NA, "engine", "engine", "engine", "transmission", "body",
#'             "body", "body", "transmission", "transmission", "engine")
#' set.seed(2)
#' group_importance(rf, mtcars, mtcars$mpg, labels)
#' @export
group_importance <- function(forest, x, y, groups, ..., chunk_size = NULL,
                             progress = interactive(), check = TRUE,
                             conf_level = 0.95, threads = NULL,
                             rng = c("keyed", "r"), by_class = FALSE,
                             backend = c("threads", "future")) {
  call <- match.call()
  error_call <- environment()
  check_no_extra_arguments(substitute(list(...)), error_call)
  if (missing(forest)) abort_quorvane("argument", "{.arg forest} is missing.", call = error_call)
  if (missing(x)) x <- default_training_data(forest, "x", error_call)
  if (missing(y)) y <- default_training_data(forest, "y", error_call)
  if (missing(groups)) abort_quorvane("argument", "{.arg groups} is missing.", call = error_call)
  check_chunk_size(chunk_size, error_call)
  check_flag(progress, "progress", error_call)
  check_flag(check, "check", error_call)
  check_conf_level(conf_level, error_call)
  worker_threads <- threads
  threads <- resolve_threads(threads, error_call)
  rng <- check_rng(rng, error_call)
  check_flag(by_class, "by_class", error_call)
  backend <- check_backend(backend, error_call)
  hierarchy <- if (inherits(groups, "quorvane_clusters")) groups
  if (!is.null(hierarchy)) groups <- hierarchy$clusters

  # The training data also supply factor levels a ranger forest may not record.
  converted_here <- !inherits(forest, "quorvane_forest")
  forest <- with_conversion_threads(threads, as_quorvane_forest(forest, data = x))
  if (by_class) check_by_class(forest, error_call)
  cases <- case_columns(forest, x, arg = "x", call = error_call)
  n_cases <- nrow(forest$inbag)
  response <- response_vector(forest, y, n_cases, arg = "y", call = error_call)
  resolved <- resolve_groups(groups, x, forest, arg = "groups", call = error_call)
  check_native_sizes(n_cases, length(cases), resolved$members, error_call)
  checked <- check && check_training_data(forest, cases, response, error_call, threads)
  check_level_sources(forest, x, converted_here, checked, error_call)

  computed <- if (backend == "future") {
    future_permutation_means(forest, cases, response, resolved$members,
                             chunk_size = chunk_size, progress = progress,
                             threads = worker_threads, rng = rng, by_class = by_class,
                             call = error_call)
  } else {
    permutation_means(forest, cases, response, resolved$members,
                      chunk_size = chunk_size, progress = progress,
                      threads = threads, rng = rng, by_class = by_class)
  }
  warn_without_oob(computed$trees_with_oob, error_call)
  result <- new_group_importance(forest, resolved, computed, call, conf_level)
  if (is.null(hierarchy)) result else with_hierarchy(result, hierarchy)
}

warn_without_oob <- function(trees_with_oob, call) {
  if (trees_with_oob > 0L) return(invisible())
  cli::cli_warn(c(
    "No tree has out-of-bag cases, so every importance is {.code NaN}.",
    i = "Every training case is in every tree's bag: grow the forest with sampling that leaves cases out (for instance the default {.code replace = TRUE}, or {.code sample.fraction} below 1)."
  ), call = call)
}
