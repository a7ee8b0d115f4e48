# The test without regrowing: per-case out-of-bag loss differences, which
# the permutations of group_importance() give alongside the importance, and
# a one-sided t test of their mean across cases.

# The doubles of per-case sums a call may hold (512 MB): two matrices of
# cases by groups locally (the running sums of a block of trees and of all
# blocks), and with the future backend one per block of trees on the caller
# besides, since the workers' blocks come back one by one to be added in
# block order. Beyond it the call is refused rather than left to run short
# of memory.
case_difference_doubles_max <- 2^26

# The settings per-case differences need, refused before any work: a
# permutation method, a measure that is a sum over cases, and room for the
# sums.
check_case_differences <- function(forest, measure, method, backend, n_cases, n_groups, call) {
  if (method == "projected") {
    abort_quorvane("unsupported", c(
      "Per-case differences come from the permutations: {.code method = \"projected\"} has none.",
      i = "Use {.code method = \"permutation\"} or {.code \"conditional\"}."
    ), call = call)
  }
  if (is.null(forest_kind(forest$type)$case_loss(measure))) {
    abort_quorvane("unsupported", c(
      "The {error_measure(forest$type, measure)} is not a sum over cases, so it has no per-case differences.",
      i = "For a survival forest use {.code measure = \"brier\"}, the integrated Brier score."
    ), call = call)
  }
  matrices <- if (backend == "future") ceiling(forest$n_trees / case_block_trees) + 1 else 2
  doubles <- as.double(n_cases) * n_groups * matrices
  if (doubles > case_difference_doubles_max) {
    abort_quorvane("limit", c(
      "Per-case differences of {n_cases} cases and {n_groups} groups need too much memory.",
      x = "They take {matrices} matrices of cases by groups, {format(doubles * 8 / 2^20, digits = 3)} MB; the limit is {case_difference_doubles_max * 8 / 2^20} MB.",
      i = "Test fewer groups at a time{if (backend == 'future') ', compute on threads'}, or use {.code test = \"regrow\"}."
    ), call = call)
  }
}

# The mean differences of every case and group (NaN for a case no tree left
# out), with each case's count of trees.
case_difference_means <- function(case_sums, groups) {
  means <- case_sums$sums / case_sums$trees
  dimnames(means) <- list(NULL, groups)
  attr(means, "trees") <- case_sums$trees
  means
}

# One-sided one-sample t test of each group's mean per-case difference
# (H1: above 0) across the cases some tree left out. A group whose
# differences are all equal has p = 0 when they are positive, else 1.
case_test_p_values <- function(differences) {
  used <- attr(differences, "trees") > 0L
  apply(differences[used, , drop = FALSE], 2L, function(d) {
    n <- length(d)
    spread <- stats::sd(d)
    if (n < 2L || is.na(spread)) return(NA_real_)
    if (spread == 0) return(if (mean(d) > 0) 0 else 1)
    stats::pt(mean(d) / (spread / sqrt(n)), df = n - 1L, lower.tail = FALSE)
  })
}

# The result of the test across cases: the importance with the per-case
# differences it was computed with, their p-values, adjusted.
with_case_test <- function(observed, p_adjust) {
  differences <- attr(observed, "case_differences")
  observed$p_value <- unname(case_test_p_values(differences))
  observed$p_adjusted <- stats::p.adjust(observed$p_value, method = p_adjust)
  attr(observed, "p_adjust") <- p_adjust
  attr(observed, "test") <- "cases"
  attr(observed, "test_cases") <- sum(attr(differences, "trees") > 0L)
  class(observed) <- c("quorvane_importance_test", class(observed))
  observed
}

case_test_note <- function(x) {
  sprintf(paste("p_value: one-sided t test across %d cases of their out-of-bag %s",
                "differences, group permuted minus not (no forest regrown); p_adjusted: %s"),
          attr(x, "test_cases"), forest_kind(attr(x, "forest_type"))$case_loss(attr(x, "measure")),
          attr(x, "p_adjust"))
}
