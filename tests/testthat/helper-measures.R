# Plain references for the probability, survival and per-class measures:
# the errors by their definitions, and the per-tree increases of a whole
# forest found by permuting the case matrix literally and walking every case
# again, drawing with runif(1) in the engine's order.

# 1 - Harrell's C over all pairs, ties counted as ranger counts them: for an
# event i and another case j, time_i < time_j is usable (1 when risk_i is
# higher, 1/2 when equal); equal times with j censored are usable (1/2 when
# the risks are equal); equal times of two events are not. NaN without a
# usable pair.
ref_concordance_error <- function(time, event, risk) {
  concordant <- 0
  usable <- 0
  n <- length(time)
  for (i in seq_len(n)) {
    if (event[i] != 1) next
    for (j in seq_len(n)) {
      if (j == i) next
      if (time[i] < time[j]) {
        usable <- usable + 1
        if (risk[i] > risk[j]) concordant <- concordant + 1
        if (risk[i] == risk[j]) concordant <- concordant + 0.5
      } else if (time[i] == time[j] && event[j] == 0) {
        usable <- usable + 1
        if (risk[i] == risk[j]) concordant <- concordant + 0.5
      }
    }
  }
  if (usable == 0) return(NaN)
  1 - concordant / usable
}

# 1 - Uno's C over all pairs: the pairs of Harrell's index, those of event
# i weighted by weight[i]; the events taken by descending time (ties in case
# order) and each event's pairs added up as whole counts first, the order
# in which the weighted sums are formed.
ref_uno_error <- function(time, event, risk, weight) {
  concordant <- 0
  usable <- 0
  any_usable <- FALSE
  for (i in order(-time)) {
    if (event[i] != 1) next
    halves <- 0
    pairs <- 0
    for (j in seq_along(time)) {
      if (j == i) next
      if (time[i] < time[j]) {
        pairs <- pairs + 1
        halves <- halves + 2 * (risk[i] > risk[j]) + (risk[i] == risk[j])
      } else if (time[i] == time[j] && event[j] == 0) {
        pairs <- pairs + 1
        halves <- halves + (risk[i] == risk[j])
      }
    }
    concordant <- concordant + weight[i] * halves
    usable <- usable + weight[i] * pairs
    any_usable <- any_usable || pairs > 0
  }
  if (!any_usable) return(NaN)
  1 - concordant / 2 / usable
}

# Kaplan-Meier of the censoring times by its definition: the product over
# the distinct times s before t (with `before`) or up to t of 1 - (censored
# at s) / (at risk at s).
ref_censoring_survival <- function(time, event, t, before = FALSE) {
  vapply(t, function(at) {
    g <- 1
    for (s in sort(unique(time))) {
      if (s > at || (before && s == at)) break
      g <- g * (1 - sum(time == s & event == 0) / sum(time >= s))
    }
    g
  }, double(1))
}

# The integrated Brier score of cases with node survival rows `survival`
# (cases x grid times), summed over the grid, then over the cases in order.
ref_brier_error <- function(time, event_weight, survival, brier) {
  total <- 0
  for (i in seq_along(time)) {
    term <- 0
    for (k in seq_along(brier$grid)) {
      s <- survival[i, k]
      loss <- if (time[i] <= brier$grid[k]) {
        event_weight[i] * (s * s)
      } else {
        brier$at_risk_weight[k] * ((1 - s) * (1 - s))
      }
      term <- term + brier$rule_weight[k] * loss
    }
    total <- total + term
  }
  total / length(time)
}

# Mean over the cases of (1 - p)^2, p the probability of the observed class
# (rows of `probability` are cases), summed in case order; `share_of` gives
# the sum over that class's cases divided by all cases.
ref_probability_error <- function(probability, class_code, share_of = NULL) {
  s <- 0
  for (i in seq_along(class_code)) {
    if (!is.null(share_of) && class_code[i] != share_of) next
    miss <- 1 - probability[i, class_code[i]]
    s <- s + miss * miss
  }
  s / length(class_code)
}

ref_misclassification <- function(predicted, class_code, within = NULL) {
  keep <- if (is.null(within)) seq_along(class_code) else which(class_code == within)
  if (length(keep) == 0L) return(NaN)
  1 - sum(predicted[keep] == class_code[keep]) / length(keep)
}

# Errors of one tree's predictions for its out-of-bag cases: the overall
# error first, then with `by_class` one per class.
ref_tree_errors <- function(forest, slots, leaves, response, by_class, brier = NULL) {
  switch(forest$type,
    regression = ref_error_function("regression", response, seq_along(response))(
      forest$node_value[slots][leaves]
    ),
    classification = {
      predicted <- forest$node_class[slots][leaves]
      c(ref_misclassification(predicted, response),
        if (by_class) vapply(seq_along(forest$class_levels), function(c) {
          ref_misclassification(predicted, response, c)
        }, double(1)))
    },
    probability = {
      p <- forest$node_probability[slots, , drop = FALSE][leaves, , drop = FALSE]
      c(ref_probability_error(p, response),
        if (by_class) vapply(seq_along(forest$class_levels), function(c) {
          ref_probability_error(p, response, share_of = c)
        }, double(1)))
    },
    survival = ref_survival_error(forest, slots, leaves, response, brier)
  )
}

# Harrell's index, or Uno's with pair weights in `response`, or the Brier
# score with `brier`: its grid, weights and node survival (slots x times).
ref_survival_error <- function(forest, slots, leaves, response, brier) {
  if (!is.null(brier)) {
    survival <- brier$node_survival[slots, , drop = FALSE][leaves, , drop = FALSE]
    return(ref_brier_error(response$time, response$event_weight, survival, brier))
  }
  risk <- forest$node_risk[slots][leaves]
  if (!is.null(response$pair_weight)) {
    return(ref_uno_error(response$time, response$event, risk, response$pair_weight))
  }
  ref_concordance_error(response$time, response$event, risk)
}

# Per-tree increases of every group (trees in rows) and, with `by_class`,
# per class (trees x groups x classes), with the importance: the mean over
# the trees whose baseline error is defined.
ref_forest_importance <- function(forest, cases, response, members, by_class = FALSE,
                                  brier = NULL) {
  n_trees <- forest$n_trees
  n_groups <- length(members)
  n_classes <- length(forest$class_levels)
  increase <- matrix(NaN, n_trees, n_groups)
  class_increase <- array(NaN, c(n_trees, n_groups, max(1L, n_classes)))
  sums <- rep(0, n_groups)
  counted <- 0L
  for (t in seq_len(n_trees)) {
    slots <- (t - 1L) * forest$node_capacity + seq_len(forest$tree_node_count[t])
    walk <- function(x) {
      ref_walk_tree(x, forest$left_child[slots], forest$right_child[slots],
                    forest$node_status[slots], forest$split_point[slots],
                    forest$split_var[slots], forest$n_categories,
                    forest$max_categories, forest$missing_left[slots])
    }
    oob <- which(forest$inbag[, t] == 0L)
    if (length(oob) == 0L) next
    oob_response <- ref_subset_response(response, oob)
    baseline <- ref_tree_errors(forest, slots, walk(cases)[oob], oob_response, by_class, brier)
    counts <- !is.nan(baseline[1])
    if (counts) counted <- counted + 1L
    for (g in seq_len(n_groups)) {
      permuted <- ref_permute_blocks(cases, oob, members[[g]])
      errors <- ref_tree_errors(forest, slots, walk(permuted)[oob], oob_response, by_class,
                                brier)
      delta <- errors - baseline
      if (counts) {
        sums[g] <- delta[1] + sums[g]
        increase[t, g] <- delta[1]
      } else {
        increase[t, g] <- NaN
      }
      if (by_class) class_increase[t, g, ] <- delta[-1]
    }
  }
  list(importance = sums / counted, tree_increase = increase,
       class_increase = if (by_class) class_increase)
}

ref_subset_response <- function(response, rows) {
  if (is.list(response)) lapply(response, `[`, rows) else response[rows]
}

# Times on a coarse grid and few distinct covariate values, so that times and
# risks tie and some trees' leaves share their risk.
tied_survival_data <- function(n, seed) {
  set.seed(seed)
  data <- data.frame(a = round(rnorm(n), 1), b = sample(1:4, n, replace = TRUE),
                     c = rnorm(n), d = factor(sample(c("x", "y", "z"), n, replace = TRUE)))
  rate <- exp(0.8 * data$a - 0.4 * data$b + (data$d == "y"))
  data$time <- pmax(1, round(rexp(n, rate) * 10))
  data$status <- rbinom(n, 1, 0.7)
  data
}

grow_survival <- function(data, splitrule = "logrank", ...) {
  ranger::ranger(survival::Surv(time, status) ~ a + b + c + d, data = data,
                 num.trees = 7, keep.inbag = TRUE, num.threads = 1, seed = 3,
                 splitrule = splitrule, min.node.size = 6, ...)
}
