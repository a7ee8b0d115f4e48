#' Quorvane: grouped out-of-bag permutation importance for random forests
#'
#' Quorvane measures how much a random forest relies on a group of
#' predictors: the dummies of one factor, the wavelengths of one band of a
#' spectrum, the genes of one pathway. For every tree, the group's variables
#' are permuted together, as whole per-case blocks, among the cases the tree
#' did not train on, and the rise of the tree's out-of-bag error is averaged
#' over the trees.
#'
#' * [group_importance()] computes the importance of every group, with
#'   standard errors across trees; its result prints as a table and has a
#'   [plot()][plot.quorvane_importance] method.
#' * [group_importance_test()] tests every group against forests regrown on
#'   the permuted response, or (`test = "cases"`) by the per-case
#'   out-of-bag loss differences of the forest itself, regrowing nothing;
#'   [group_selection_path()] drops the least
#'   important group step by step and records the out-of-bag error.
#' * [cluster_groups()] builds groups from a hierarchical clustering of the
#'   predictors by dependence, every level at once; [dummy_groups()] groups
#'   the dummy columns of a design matrix by their factor.
#' * [as_quorvane_forest()] reads a forest grown by ranger;
#'   [quorvane_forest()] builds one from the node arrays of any other engine.
#'
#' The computation runs in compiled code, on all cores, and draws from R's
#' random number generator: [set.seed()] reproduces every result.
#'
#' @keywords internal
#' @useDynLib Quorvane, .registration = TRUE
#' @importFrom rlang abort
"_PACKAGE"
