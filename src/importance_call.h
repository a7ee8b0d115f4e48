// .Call routines of the R interface to the importance engine (see
// importance_call.cpp); registered in init.cpp.
#ifndef QUORVANE_IMPORTANCE_CALL_H
#define QUORVANE_IMPORTANCE_CALL_H

#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

/* forest: a quorvane_forest list; columns: one double vector of the cases'
 * values per forest predictor; response: integer class codes or doubles;
 * members: one integer vector of 0-based predictor positions per group,
 * or with sizes (not NULL: the count of each group's members) all groups'
 * positions in one integer vector, group after group;
 * measure: the registered name of the error measure; conditioning: NULL,
 * or one integer vector of 0-based predictor positions per group, whose
 * splits in each tree cut the cells the group is permuted within; cases:
 * TRUE to keep the per-case loss differences (a measure that is a sum over
 * cases only); threads: the threads that check the trees. The columns of
 * the per-tree increases take the groups' names when `members` (or
 * `sizes`, with flat members) is named.
 * Returns the prepared call, an external pointer. */
SEXP qv_importance_prepare(SEXP forest, SEXP columns, SEXP response, SEXP members, SEXP sizes,
                           SEXP measure, SEXP conditioning, SEXP cases, SEXP threads);

/* Runs trees firstTree ... firstTree + treeCount - 1 (0-based) on `threads`
 * threads, with the keyed generator under `key` (two 32-bit halves, high
 * first) or, when keyed is FALSE, R's generator in the order of the .C
 * routines; after `seconds` (Inf: no limit) it takes no further trees.
 * treeOffset: the number of the prepared forest's first tree in the forest
 * it was cut from (0 for a whole forest), which the keyed streams count
 * from. Returns list(done, failure): the trees finished from firstTree on, and
 * NULL or what the run ran short of. A condition R raised while the run
 * asked about interrupts is raised again as itself. */
SEXP qv_importance_run(SEXP prepared, SEXP firstTree, SEXP treeCount, SEXP keyed, SEXP key,
                       SEXP treeOffset, SEXP threads, SEXP seconds);

/* list(sums, trees_with_oob, tree_increase, tree_draws) of the trees run so
 * far; tree_draws: the draws of R's generator each tree takes with
 * keyed = FALSE. */
SEXP qv_importance_result(SEXP prepared);

/* list(sums, trees) of a call that keeps per-case differences: the sums
 * over the trees run so far (cases by groups, added tree by tree within
 * blocks of 16 trees, the blocks in order) and each case's count of those
 * trees with it out of bag; clear = TRUE starts them again from zero. */
SEXP qv_importance_case_differences(SEXP prepared, SEXP clear);

/* Tallies, in the runs from here on, the forest's out-of-bag predictions
 * of the node outputs `leaves`: class codes, one integer per node slot, when
 * nClasses > 0, else doubles, a vector or matrix of one row per node slot.
 * The runs must take every tree, from the first on. */
SEXP qv_importance_tally(SEXP prepared, SEXP leaves, SEXP nClasses);

/* The tallied predictions in the form of quorvane_oob_predictions() (the
 * votes, or the means in the shape of the node outputs), or NULL when the
 * runs did not take every tree or a terminal node holds an unknown class. */
SEXP qv_importance_oob_predictions(SEXP prepared);

/* Frees the prepared call now; later use is an error. */
SEXP qv_importance_release(SEXP prepared);

/* Projected importance of every group (see projected.h), with the forest,
 * columns and members of qv_importance_prepare() and the response as
 * doubles (regression) or class codes (probability forests, whose
 * n_classes the forest holds), on `threads` threads. Returns
 * list(importance, case_sd, tree_increase, cases_used, trees_with_oob), or
 * NULL when the user interrupted. */
SEXP qv_projected_importance(SEXP forest, SEXP columns, SEXP response, SEXP members, SEXP threads);

#ifdef __cplusplus
}
#endif

#endif
