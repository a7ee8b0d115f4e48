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
#'   a counter-based generator (Threefry-4x64-20, as in the sitmo package);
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
#' Ctrl-C stops the threads within a fraction of a second, in the
#' training-data check as in the permutations, and is then signalled as an
#' ordinary interrupt (so `tryCatch(interrupt = )` handlers run); any other
#' condition R raises while the call waits for its threads, such as the
#' error of an expired [setTimeLimit()], reaches the caller as itself.
#' Nothing the user passed in is modified, R's generator is left as it was
#' before a call that does not finish, and no memory is held afterwards.
#' Memory that runs short in any thread stops the call with an error of
#' class `quorvane_error_limit`. The chunking never changes the numbers
#' either.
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
#' standard errors are over the trees that have out-of-bag cases, and a
#' forest in which no tree has any is refused.
#'
#' Missing values in `x` (`NA` or `NaN`) go where the forest sends them: at
#' every split to the side it learned (ranger forests grown on data with
#' missing values, grf forests, `quorvane_forest(missing_left = )`), else to
#' the right daughter. A permuted group carries its cases' missing values
#' with their blocks. Ranger forests grown on complete data record no side
#' and partykit forests send missing values by surrogates or at random, so
#' for them `x` must be complete.
#'
#' @section The training-data check:
#' The forest's in-bag record refers to its training cases by position, so
#' `x` and `y` must be those cases, in the order used for growing, coded as
#' the forest saw them. Data that are not (rows reordered or filtered,
#' another data set, raw data of a model fitted on preprocessed data,
#' recoded columns) would give a wrong table without any sign of it. With
#' `check = TRUE` (the default) the call therefore confirms the data by what
#' the forest recorded about them, and stops with an error that says how far
#' off they are, before it returns any result:
#' * ranger forests (also inside caret, parsnip, workflows and mlr3 objects):
#'   the out-of-bag prediction of every case, recomputed from `x`, must equal
#'   the one ranger recorded (`forest$predictions`, for survival the
#'   cumulative hazard `forest$chf` summed over the times): for regression,
#'   probability and survival forests up to the rounding of the sums, for
#'   classification the same class except where the out-of-bag vote is tied,
#'   which ranger breaks at random. With those recorded predictions, `y` must
#'   give the out-of-bag error ranger recorded (`forest$prediction.error`).
#'   Only the cases ranger predicted are compared: in holdout mode
#'   (`holdout = TRUE`) those are the held-out cases. A forest grown with
#'   `oob.error = FALSE` records nothing and is not checked (one with no case
#'   out of bag is refused). Case weights and per-class `sample.fraction`
#'   change nothing here: the check reads the in-bag record, as the
#'   importance does.
#' * grf forests: the out-of-bag prediction of every case (class
#'   probabilities for a probability forest), recomputed from `x`, must
#'   equal grf's own (`forest$predictions`, or `predict(forest)`) up to the
#'   rounding of the sums, and with those `y` must give the error that
#'   grf's recorded response (`forest$Y.orig`) gives.
#' * partykit's `cforest`: in every tree, every case must reach the terminal
#'   node that `predict(forest, type = "node")` gives on the forest's data,
#'   except a case meeting a factor level that no in-bag case at a split had
#'   (partykit sends it at random); `y` must be the recorded response.
#' * Forests built by [quorvane_forest()] carry no record of their training
#'   cases and are not checked: the user vouches for `x` and `y`.
#'
#' `y` is checked before any permutation. The recomputed predictions of
#' `x` come from the walks of the out-of-bag cases on the data as given that
#' the permutations make anyway, so the check of `x` costs no walk of its
#' own, and data that fail it are refused once the permutations are done
#' (with `backend = "future"` and `method = "projected"` the check walks the
#' trees itself, before any permutation).
#'
#' What each kind's check of `y` can see, and what it cannot:
#' * classification: `y` must give ranger's confusion matrix
#'   (`forest$confusion.matrix`) cell by cell, so every true class keeps its
#'   count of cases predicted as each class, and of cases no tree left out.
#'   Unseen: labels exchanged between cases of the same predicted class (or
#'   between cases no tree left out).
#' * regression: the mean squared error, to 7 significant digits. Unseen: a
#'   change of `y` that keeps that mean, such as responses exchanged between
#'   cases with equal out-of-bag predictions, and the cases no tree left out.
#' * probability: the mean of \eqn{(1 - p)^2}, `p` the recorded probability
#'   of the observed class, to 7 significant digits. Unseen: changes that
#'   keep that mean, and the cases no tree left out.
#' * survival: one minus Harrell's concordance index of the recorded risks,
#'   to 7 significant digits. It depends on the order of the times and on the
#'   censoring only, so times changed in a way that keeps their order among
#'   the cases (a unit of time, a shift, a monotone transformation) are
#'   unseen, as are the cases no tree left out.
#'
#' A check that passes therefore cannot vouch for every value of `y`; the
#' check of `x` is the strong one, since every case's prediction is compared.
#'
#' Older ranger versions (0.14, for instance) do not record the levels of
#' factors; Quorvane then codes a factor or text column of `x` by its own
#' levels (text by its sorted values), as ranger does. The check confirms
#' that coding; with `check = FALSE`, or for a forest without recorded
#' out-of-bag predictions, it cannot be confirmed, and a warning (once a
#' session) says so.
#'
#' @param forest A forest grown by [ranger::ranger()] with
#'   `keep.inbag = TRUE`, a grf regression or probability forest, a
#'   partykit `cforest`, a forest built by [quorvane_forest()], or a model of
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
#' @param groups The groups of predictors, in one of three forms:
#'   * a list with one element per group, each a vector of column names of `x`
#'     or column positions in `x`; list names become group names, and unnamed
#'     groups are named after their members (up to three) or numbered;
#'   * a vector with one entry per column of `x` giving the name of the
#'     column's group, `NA` for a column in no group. A name of a column of
#'     `x` used as a label must label a group that holds that column:
#'     `names(x)` makes each column a group of its own, but a reordered
#'     vector of column names such as `rev(names(x))` lists columns rather
#'     than labelling them and is refused (`as.list()` turns it into one
#'     group per column). Numbers are group numbers, never positions;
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
#'   training data, by what a ranger forest recorded about them (see the
#'   section The training-data check: it says what the check of each kind of
#'   forest can and cannot see); `FALSE` skips it.
#' @param conf_level The confidence level of the intervals `conf_low` and
#'   `conf_high`.
#' @param threads The number of threads every step of the call runs on
#'   (the conversion of the forest, the training-data check, the
#'   permutations), or `NULL` (the default) for the option
#'   `Quorvane.threads` or, if that is unset, all cores: every core of the
#'   machine ([parallel::detectCores()]), or on a worker of a future plan
#'   the cores the plan grants it. ranger's own default has been 2 threads
#'   since version 0.16.1, to keep examples and tests of other packages
#'   within CRAN's limits; Quorvane keeps all cores, since the trees are
#'   independent, a call usually runs alone on the user's machine and its
#'   results do not depend on the number of threads, and it meets CRAN's
#'   limit where CRAN sets it: under `R CMD check` (when the environment
#'   variable `_R_CHECK_LIMIT_CORES_` is set) at most 2 threads are used.
#' @param backend Where the trees are computed: `"threads"` (the default) in
#'   this R session, or `"future"` on the workers of the [future::plan()] in
#'   force; see the section Computing on the workers of a future plan.
#' @param rng How the permutations are drawn: `"keyed"` (the default) or
#'   `"r"`; see the section Random numbers.
#' @param by_class For classification and probability forests, whether to
#'   split the rise of the error by class, adding the columns
#'   `importance_<level>` and `std_error_<level>` for every class.
#' @param measure For survival forests, the error of a tree over its
#'   out-of-bag cases: `"harrell"` (the default, one minus Harrell's
#'   concordance index, as ranger reports it), `"uno"` (one minus Uno's
#'   concordance index) or `"brier"` (the integrated Brier score); see the
#'   section Survival measures. `NULL`, the default, is `"harrell"`, or
#'   `"brier"` when `times` is given. Other forests have one measure each.
#' @param times For `measure = "brier"`, the strictly increasing times over
#'   which the Brier score is integrated; by default the event times at the
#'   10th, 12th, ..., 90th percentiles of the event times in `y`.
#'
#' @section Survival measures:
#' Both weighted measures correct for censoring with the inverse of the
#' censoring survival \eqn{G}, the Kaplan-Meier estimate of the censoring
#' times of all the cases in `y` (a censored case counting as the "event";
#' at tied times events come first, so a case censored at an event's time
#' is at risk of censoring just before it). \eqn{G} is estimated once per
#' call, from every case, not per tree.
#' * `"uno"`: one minus Uno's concordance index (Uno, Cai, Pencina,
#'   D'Agostino and Wei, Statistics in Medicine 2011). The usable pairs, and
#'   how ties of times and risks count, are those of Harrell's index above;
#'   the pairs whose earlier case is \eqn{i} (an event at time \eqn{T_i})
#'   weigh \eqn{1 / G(T_i-)^2}, and the index is the weighted concordant
#'   count over the weighted usable pairs, without truncation of the time
#'   range. It is computed in \eqn{O(n \log n)} per tree and group, as
#'   Harrell's is.
#' * `"brier"`: the integrated Brier score (Graf, Schmoor, Sauerbrei and
#'   Schumacher, Statistics in Medicine 1999). With \eqn{S_i} the survival
#'   curve of case \eqn{i}'s terminal node, \eqn{\exp(-H)} of its
#'   cumulative hazard \eqn{H} at the last time of the forest's grid not
#'   after \eqn{t} (1 before the first), the Brier score at \eqn{t} is the
#'   mean over the out-of-bag cases of \eqn{S_i(t)^2 / G(T_i-)} for an event
#'   at \eqn{T_i \le t}, 0 for a case censored at \eqn{T_i \le t}, and
#'   \eqn{(1 - S_i(t))^2 / G(t)} for \eqn{T_i > t}. The score is integrated
#'   over `times` by the trapezoid rule and divided by the span of `times`
#'   (a single time gives the Brier score at that time). The cost per tree
#'   and group grows with the number of `times`.
#'
#' A tree's rise is the rise of its measure; for both concordance indices
#' a tree without a usable pair among its out-of-bag cases is left out, as
#' described above. The training-data check always compares Harrell's
#' index with the error ranger recorded.
#' @param method `"permutation"` (the default) permutes each group among
#'   every tree's out-of-bag cases; `"conditional"` permutes it only among
#'   the cases that share a cell of the tree's splits on the group's
#'   conditioning variables, see the section Conditional importance;
#'   `"projected"` predicts them with the group's splits projected out of
#'   each tree, for regression and probability forests; see the section
#'   Projected importance.
#' @param conditioning For `method = "conditional"`: a list naming, for the
#'   groups it has elements for (by the groups' names), the columns of `x`
#'   to condition on, by name or position (`character()` for none); they
#'   must be predictors of the forest outside the group. The groups it does
#'   not name, and all groups when it is `NULL` (the default), condition on
#'   the columns chosen by `threshold`.
#' @param threshold For `method = "conditional"`, the dependence from which
#'   a column outside a group conditions the group by default: the strongest
#'   dependence, as [cluster_groups()] measures it with `method =
#'   "pearson"`, between any member of the group and the column. The default
#'   0.5 is explained in the section Conditional importance; `1` conditions
#'   on nothing but exact copies.
#'
#' @section Conditional importance:
#' With `method = "conditional"` (Strobl, Boulesteix, Kneib, Augustin and
#' Zeileis, BMC Bioinformatics 2008, extended to groups) a group is
#' permuted, as whole blocks, only among out-of-bag cases that share a cell
#' of a grid: in each tree, every split point the tree uses on each of the
#' group's conditioning variables (all its splits on them, not only those
#' on one path; a categorical split by its left set) cuts the space of
#' those variables, and the cases on the same side of every one of those
#' splits share a cell. The permuted values thus keep, roughly, their
#' relation to the conditioning variables, and the forest is not asked
#' about cases that never occur; a group that only stands in for correlated
#' variables loses most of the importance it borrows from them. It does not
#' reach zero for a pure stand-in: the grid is as fine as the tree's own
#' splits on the conditioning variables, and a cell with one case keeps it
#' in place. The attribute `conditioning` holds each group's conditioning
#' columns and `threshold` the threshold.
#'
#' By default a group conditions on the columns whose dependence with it
#' (see `threshold`) is at least 0.5: an absolute correlation of 0.5 means
#' the column accounts for a quarter of a member's variance, enough for a
#' plain permutation to produce cases off the data, while weaker ties
#' matter little for extrapolation and every further variable makes the
#' cells smaller, leaving fewer cases to exchange and shrinking every
#' importance (permimp's default threshold instead asks for a significant
#' association, which in large samples includes nearly every variable).
#'
#' Random numbers are drawn as for the permutation method, so that the
#' results do not depend on threads or chunks. The cells of a tree are
#' ordered by their sides of the splits (a numeric variable by how many of
#' its distinct split points lie below the value, a missing value beyond
#' all; a categorical one split by split in preorder, left first; the
#' variables in the order given, by default the forest's order), and each
#' cell, its cases in their order, is shuffled from the last case to the
#' first with the draws the whole shuffle would have taken: with `rng =
#' "r"` one draw of R's generator per out-of-bag case, group and tree, as
#' before; with `rng = "keyed"` the group's stream in the tree, one draw per
#' case but the first of each cell. So a group without conditioning
#' variables, or in a tree without splits on them, gives the permutation
#' method's numbers bit for bit, and R's generator ends in the same state.
#' All forest kinds and measures, `by_class` and both backends are
#' supported.
#'
#' @param interval Which interval `conf_low` and `conf_high` hold:
#'   `"trees"` (the default) the t interval over the trees, which holds the
#'   data fixed; `"subsample"` or `"jackknife"` an interval at the scale of
#'   the data, from forests regrown on subsamples of the cases; see the
#'   section Intervals at the scale of the data.
#' @param n_subsamples For `interval = "subsample"` or `"jackknife"`, the
#'   number \eqn{K} of subsamples, each a forest regrown and measured: 100
#'   by default, which puts the standard error within about 7% of its
#'   limit for many subsamples (its relative spread is about
#'   \eqn{1 / \sqrt{2K}}); at least 2.
#' @param subsample_size The number \eqn{b} of cases in each subsample,
#'   drawn without replacement: `NULL` (the default) for half of them,
#'   \eqn{\lfloor n / 2 \rfloor}; from 2 to \eqn{n - 2}.
#' @param grow For the intervals at the scale of the data, a
#'   `function(x, y)` returning a forest grown on the cases of `x` with
#'   the responses `y`, with its in-bag record; `NULL` (the default)
#'   regrows a ranger forest, also inside a front end's model, with its
#'   own settings, as [group_importance_test()] does. Forests made with
#'   [quorvane_forest()] and ranger forests grown with case weights need it.
#' @param case_differences Whether to keep, for every case and group, the
#'   mean over the trees in which the case is out of bag of its loss with
#'   the group permuted minus its loss without: the attribute
#'   `case_differences` of the result (see the section Per-case
#'   differences).
#'
#' @section Per-case differences:
#' With `case_differences = TRUE` the permutations that give the importance
#' also give, for case \eqn{i} and group \eqn{g},
#' \deqn{d_{ig} = \frac{1}{|T_i|} \sum_{t \in T_i} (l_{itg} - l_{it}),}
#' \eqn{T_i} being the trees in which \eqn{i} is out of bag, \eqn{l_{it}}
#' the case's loss in tree \eqn{t} and \eqn{l_{itg}} its loss there with
#' the group permuted: its squared error for regression, 1 when
#' misclassified for classification, \eqn{(1 - \hat p)^2} for
#' probability forests and its integrated Brier score for survival
#' forests with `measure = "brier"`. A concordance index counts pairs of
#' cases and has no per-case loss, so survival forests need `measure =
#' "brier"`; the projected method has its own per-case rises and takes no
#' permutation. The attribute `case_differences` is a matrix of the
#' \eqn{d_{ig}}, one row per case and one column per group (`NaN` for a case
#' that no tree left out), with the attribute `trees`, \eqn{|T_i|} for every
#' case. The sums are formed tree after tree within fixed blocks of 16 trees
#' and the blocks added in order, so they are the same, bit for bit, for
#' any number of threads, chunks and future workers. They take two
#' matrices of cases by groups of memory, and with `backend = "future"` one
#' more for every block of 16 trees on this session, since each block comes
#' back on its own to be added in order; above 512 MB the call is refused.
#'
#' @section Intervals at the scale of the data:
#' The t interval over the trees says how far the importance could move
#' with more trees on the same data. How far it would move on another sample
#' from the same source is what `interval = "subsample"` and `"jackknife"`
#' estimate (Ishwaran and Lu, Statistics in Medicine 2019): the forest is
#' regrown with `grow` on \eqn{K} (`n_subsamples`) subsamples of \eqn{b}
#' (`subsample_size`) of the \eqn{n} cases, drawn without replacement, and
#' the importance \eqn{I_k} measured on each with the settings of the call.
#' With \eqn{I_n} the importance on all cases and \eqn{d = n - b}, the
#' variance of \eqn{I_n} is estimated as
#' * `"subsample"`: \eqn{v = (b / n) K^{-1} \sum_k (I_k - \bar I)^2},
#'   the spread of the subsample importances scaled from \eqn{b} cases to
#'   \eqn{n};
#' * `"jackknife"`, the delete-\eqn{d} jackknife:
#'   \eqn{v = b / (d K) \sum_k (I_k - I_n)^2}, centred on the full
#'   estimate, so that it also counts how far the importance of forests
#'   grown on fewer cases lies from it: the wider and more cautious of the
#'   two.
#'
#' Use `"jackknife"`: on simulated regression data (`bench/subsample-intervals.R`
#' in the sources: 200 data sets of 200 cases, 100 trees, 100 subsamples of
#' half the cases) its 95% intervals covered the population importance of
#' the groups with a signal (the mean importance over forests grown on
#' fresh data sets from the same source) in 94.5% of the data sets, and of
#' a group of noise in all of them; the subsampling intervals in 80% and
#' the t intervals over trees in 35 to 46%. The importance of a forest grown
#' on half the cases varies less than the \eqn{1/n} scaling of the
#' subsampling estimator assumes, so its intervals come out too narrow.
#'
#' `conf_low` and `conf_high` are then \eqn{I_n \pm z \sqrt{v}} with
#' \eqn{z} the normal quantile of `conf_level`; the column `data_std_error`
#' holds \eqn{\sqrt{v}}, while `std_error` stays the standard error over
#' trees. The attribute `interval` is a list of `method`, `n_subsamples`
#' and `subsample_size`, and `subsample_importance` holds the \eqn{I_k},
#' one row per subsample and one column per group. The subsamples and the
#' regrown forests draw from R's generator (a ranger forest's seed is drawn
#' from it), so [set.seed()] reproduces the interval. It costs \eqn{K}
#' forests grown and measured on \eqn{b} cases each.
#'
#' @section Projected importance:
#' With `method = "projected"` (Sobol-MDA, Benard, Da Veiga and Scornet,
#' Biometrika 2022) nothing is permuted. Each tree predicts each of its
#' out-of-bag cases as if its splits on the group's variables were not
#' there: the case goes down the tree together with the tree's in-bag
#' training cases; at a split on a variable of the group it goes down both
#' branches, each with every training case that arrived there; at any other
#' split it goes to its side, and only the training cases on that side go
#' on. The prediction is the mean response of the training cases left (on
#' the case's side of every other split it met on any branch), weighted by
#' their in-bag counts; for a probability forest, their class shares.
#' Should the other splits a case meets leave no training case, those of
#' the deepest level are dropped, one level at a time, until some remain.
#' A case whose path meets no split on the group keeps its leaf's mean.
#'
#' The importance is then the rise of the forest's out-of-bag error: each
#' case is predicted by the mean over the trees in which it is out of bag,
#' with and without the projection, and `importance` is the mean over those
#' cases of the squared error with it minus the squared error without it
#' (for probability forests, of \eqn{(1 - \hat p)^2} for the observed
#' class). It estimates how much error a forest grown without the group
#' would add, and unlike the permutation method it does not credit a group
#' that merely stands in for correlated predictors outside it. For a
#' regression forest the column `sobol_index` divides it by the variance of
#' `y` (the total Sobol index of the group, as the paper reports it).
#' `std_error` and the interval are over the cases (their rises' standard
#' deviation over the square root of their number, and a t interval on one
#' degree of freedom less), and the per-tree rises of the projected trees'
#' errors are kept in the attribute `tree_increase` as for the permutation
#' method. The baseline predictions are the in-bag means of the leaves, which
#' is what ranger's leaves hold. No random numbers are drawn; `rng` and
#' `chunk_size` have no effect, and the computation takes one group at a time
#' on each of `threads` threads. It needs the in-bag counts of every tree
#' and the responses `y` of the training cases, which the training-data check
#' confirms.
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
#'   `n_trees_total`, `n_cases`, `oob_cases` (the mean number of out-of-bag
#'   cases per tree) and `call`. It prints as a table that fits the console
#'   ([print()][print.quorvane_importance], sorted by decreasing importance
#'   with `sort = TRUE`); [plot()][plot.quorvane_importance] draws it;
#'   [as.data.frame()] gives the plain data frame with the members of each
#'   group, and [tidy()][tidy.quorvane_importance] a long table.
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
                             backend = c("threads", "future"), measure = NULL,
                             times = NULL, method = c("permutation", "conditional", "projected"),
                             conditioning = NULL, threshold = default_conditioning_threshold,
                             interval = c("trees", "subsample", "jackknife"),
                             n_subsamples = 100, subsample_size = NULL, grow = NULL,
                             case_differences = FALSE) {
  call <- match.call()
  error_call <- environment()
  # A call that does not finish (an error, an interrupt at any point) leaves
  # R's generator as it was before the call.
  restore_generator <- keep_generator_state()
  finished <- FALSE
  on.exit(if (!finished) restore_generator(), add = TRUE)
  check_no_extra_arguments(substitute(list(...)), names(formals(group_importance)), error_call)
  if (missing(forest)) abort_quorvane("argument", "{.arg forest} is missing.", call = error_call)
  if (missing(x)) x <- default_training_data(forest, "x", error_call)
  if (missing(y)) y <- default_training_data(forest, "y", error_call)
  if (missing(groups)) abort_quorvane("argument", "{.arg groups} is missing.", call = error_call)
  check_chunk_size(chunk_size, error_call)
  check_flag(progress, "progress", error_call)
  check_flag(check, "check", error_call)
  check_conf_level(conf_level, error_call)
  # A future worker resolves the threads it was asked for where it runs.
  threads_asked <- threads
  threads <- resolve_threads(threads, error_call)
  rng <- check_rng(rng, error_call)
  check_flag(by_class, "by_class", error_call)
  backend <- check_backend(backend, error_call)
  if (is.null(measure) && !is.null(times)) measure <- "brier"
  method <- check_method(method, error_call)
  if (!is.null(conditioning) && method != "conditional") {
    abort_quorvane("argument", c(
      "{.arg conditioning} applies to {.code method = \"conditional\"} only.",
      x = "The method is {.val {method}}."
    ), call = error_call)
  }
  check_flag(case_differences, "case_differences", error_call)
  interval <- check_interval_method(interval, error_call)
  if (interval != "trees") {
    check_subsample_count(n_subsamples, error_call)
    grower <- subsample_grower(grow, forest, error_call)
    original_groups <- groups
  }
  hierarchy <- if (inherits(groups, "quorvane_clusters")) groups
  if (!is.null(hierarchy)) groups <- hierarchy$clusters

  x_kinds <- if (is.data.frame(x)) element_kinds(x)
  # The training data also supply factor levels a ranger forest may not record.
  converted_here <- !inherits(forest, "quorvane_forest")
  forest <- with_conversion_threads(threads, as_quorvane_forest(
    forest, data = level_source_columns(x, x_kinds)
  ))
  if (by_class) check_by_class(forest, error_call)
  measure <- check_measure(measure, forest$type, error_call)
  if (method == "projected") check_projected_settings(forest, by_class, backend, error_call)
  cases <- case_columns(forest, x, arg = "x", call = error_call, kinds = x_kinds,
                        threads = threads)
  n_cases <- nrow(forest$inbag)
  if (interval != "trees") size <- resolve_subsample_size(subsample_size, n_cases, error_call)
  response <- response_vector(forest, y, n_cases, arg = "y", call = error_call)
  # Plain permutations on this session's threads take the members flat,
  # without a vector per group; the other paths read them group by group.
  flat <- method == "permutation" && backend == "threads"
  resolved <- resolve_groups(groups, x, forest, arg = "groups", call = error_call, split = !flat)
  check_native_sizes(n_cases, length(cases), resolved$sizes, error_call)
  if (case_differences) {
    check_case_differences(forest, measure, method, backend, n_cases, length(resolved$sizes),
                           error_call)
  }
  check_out_of_bag_cases(forest, error_call)
  # The run's baseline walks give the out-of-bag predictions the check of
  # `x` compares, checked before any result is formed.
  tallied <- check && run_tallies_predictions(forest, method, backend, length(resolved$sizes))
  if (check) forest <- with_recorded_cases(forest)
  checked <- check && check_training_data(forest, cases, response, error_call, threads, tallied)
  check_level_sources(forest, x, converted_here, checked, error_call, x_kinds)
  if (!is.null(measure)) {
    response <- with_survival_measure(response, forest, measure, times, error_call)
  }
  given <- if (method == "conditional") {
    resolve_conditioning(conditioning, threshold, x, forest, resolved, error_call)
  }

  # Named groups name the engine's per-tree rises as it makes them.
  members <- if (flat) resolved$flat else stats::setNames(resolved$members, resolved$names)
  computed <- if (method == "projected") {
    projected_means(forest, cases, response, members, threads, error_call)
  } else if (backend == "future") {
    future_permutation_means(forest, cases, response, members,
                             chunk_size = chunk_size, progress = progress,
                             threads = threads_asked, rng = rng, by_class = by_class,
                             measure = measure, conditioning = given,
                             cases = case_differences, call = error_call)
  } else {
    permutation_means(forest, cases, response, members,
                      chunk_size = chunk_size, progress = progress,
                      threads = threads, rng = rng, by_class = by_class,
                      measure = measure, conditioning = given,
                      cases = case_differences, call = error_call, predictions = tallied,
                      sizes = if (flat) stats::setNames(resolved$sizes, resolved$names))
  }
  if (tallied) {
    check_run_predictions(forest, computed$oob_predictions, cases, error_call, threads)
  }
  result <- if (method == "projected") {
    new_projected_importance(forest, resolved, computed, response, call, conf_level)
  } else {
    new_group_importance(forest, resolved, computed, call, conf_level, measure, threads)
  }
  if (method == "conditional") {
    result <- new_conditional_importance(result, given, x, forest, threshold)
  }
  if (case_differences) {
    attr(result, "case_differences") <- case_difference_means(computed$case_sums, result$group)
  }
  warn_non_finite_importance(result, forest$type, error_call)
  if (!is.null(hierarchy)) result <- with_hierarchy(result, hierarchy)
  if (interval != "trees") {
    remeasure <- function(regrown, sub_x, sub_y) {
      group_importance(regrown, sub_x, sub_y, original_groups, progress = FALSE, check = check,
                       threads = threads_asked, rng = rng, backend = backend,
                       measure = measure, times = times, method = method,
                       conditioning = conditioning, threshold = threshold)$importance
    }
    draws <- subsample_importances(grower, x, y, n_subsamples, size, remeasure, error_call)
    result <- with_subsample_interval(result, draws, interval, size, n_cases, conf_level)
  }
  finished <- TRUE
  result
}

# An importance that is NaN or infinite is no number to rank by; the likely
# causes depend on the kind of error measured.
warn_non_finite_importance <- function(result, type, call) {
  faulty <- result$group[!is.finite(result$importance)]
  if (length(faulty) == 0L) return(invisible())
  cause <- forest_kind(type)$non_finite_cause
  cli::cli_warn(c(
    "The importance of {length(faulty)} group{?s} is not a finite number: {.val {faulty}}.",
    i = paste0("Likely cause: ", cause, ".")
  ), call = call)
}

# Without a case out of bag of any tree there is nothing to permute, and
# every importance would be NaN. The native look stops at the first in-bag
# count of 0, at once on a forest grown with sampling.
check_out_of_bag_cases <- function(forest, call) {
  if (has_out_of_bag_case(forest)) return(invisible())
  abort_quorvane("forest", c(
    "No tree of the forest has out-of-bag cases, so there is nothing to permute.",
    i = "Every training case is in every tree's bag: grow the forest with sampling that leaves cases out (for instance the default {.code replace = TRUE}, or {.code sample.fraction} below 1)."
  ), call = call)
}
