# Agreement of single-variable importances on the forests of other engines
# and of ranger's holdout mode, per data set:
# * partykit cforest: Quorvane against partykit's own varimp(conditional =
#   FALSE) on the same forest. For a numeric response Quorvane's error is the
#   mean squared error and partykit's risk "loglik"; for a factor response
#   the forest is also read as a classification forest (each leaf's class
#   the one with the largest weighted share, the first of a tie), so that
#   both measure the misclassification rate (risk "misclassification"); and
#   as the probability forest it is, Quorvane's mean (1 - p)^2 against
#   partykit's risk "loglik". varimp runs with `nperm` shuffles per tree for
#   a factor response, so that its own noise leaves room to see the rest.
# * grf regression forest: Quorvane against a plain recomputation in R (each
#   tree's out-of-bag samples, one variable permuted among them, the rise of
#   the tree's mean squared error), and against partykit's varimp of a
#   cforest grown on the same data.
# * ranger in holdout mode: Quorvane against ranger's own holdout
#   importance (importance = "permutation", unscaled).
# `ceiling` is the correlation of two Quorvane runs with different seeds,
# `their_ceiling` that of two runs of varimp: the agreement that permutation
# noise alone allows.
#
# varimp measures another quantity than Quorvane in two ways, found from
# its help pages and black-box runs and written out in R below
# (plain_cforest_varimp(), which gives varimp's numbers to rounding from
# the same seed):
# * A variable's importance is the mean of its rises over the trees that
#   split on it, not over all trees: a tree that does not split on it adds
#   no zero. Where nearly every tree splits on every variable (Friedman 1
#   and BostonHousing: few predictors, deep trees) the two means agree. On
#   Sonar a tree of about nine splits meets few of the 60 predictors, 22 to
#   220 of 500 trees split on a given one, and dividing by that count
#   reorders the variables: it alone holds the agreement near 0.92, with
#   nperm = 1 (0.918) as with nperm = 5 (0.924). Multiplied by the number
#   of trees over the number splitting on each variable, Quorvane's values
#   agree with varimp about as well as the noise of both allows (500 trees,
#   nperm = 5: 0.924 becomes 0.986, ceilings 0.983 and 0.995).
# * At every split on the variable it shuffles which daughter each case at
#   that split goes to, among all cases of the data (in-bag ones too),
#   rather than the variable's values among the tree's out-of-bag cases;
#   the error is still the tree's over its out-of-bag cases. Over the same
#   trees the two readings give the same importances within noise (the row
#   "Quorvane vs the plain recomputation of varimp over all trees", 0.998
#   against a ceiling of 0.998), which also shows that Quorvane reads the
#   leaves, splits and bags of the forest as varimp does.
# The log-likelihood rows differ by the error measure as well: on Sonar the
# rescaling lifts 0.916 to 0.971; on iris, where most trees split on the
# two petal variables that dominate the four values, it changes little.
#
#   Rscript bench/engines.R [threads] [trees] [nperm]
#
# Uses the installed Quorvane (R_LIBS=build/lib after bash tools/install.sh).
suppressPackageStartupMessages({
  library(Quorvane)
  library(partykit)
})
arguments <- as.integer(commandArgs(TRUE))
threads <- if (length(arguments) >= 1L) arguments[1] else 4L
n_trees <- if (length(arguments) >= 2L) arguments[2] else 500L
n_perm <- if (length(arguments) >= 3L) arguments[3] else 5L

friedman <- function(n = 400, seed = 1) {
  set.seed(seed)
  simulated <- mlbench::mlbench.friedman1(n, sd = 1)
  data <- data.frame(simulated$x)
  data$y <- simulated$y
  data
}

boston <- function() {
  data("BostonHousing", package = "mlbench", envir = environment())
  BostonHousing
}

sonar <- function() {
  data("Sonar", package = "mlbench", envir = environment())
  Sonar
}

singletons <- function(forest, data, response, predictors, seed) {
  set.seed(seed)
  imp <- group_importance(forest, data, data[[response]], as.list(predictors),
                          threads = threads, progress = FALSE)
  stats::setNames(imp$importance, imp$group)[predictors]
}

agreement <- function(label, ours, theirs, ceiling, their_ceiling = NA) {
  data.frame(comparison = label, correlation = round(stats::cor(ours, theirs), 4),
             ceiling = round(ceiling, 4), their_ceiling = round(their_ceiling, 4))
}

# varimp of a cforest twice, with different seeds.
partykit_varimp <- function(cf, predictors, risk = "loglik", nperm = 1L) {
  lapply(c(12, 13), function(seed) {
    set.seed(seed)
    importance <- varimp(cf, nperm = nperm, conditional = FALSE, risk = risk)[predictors]
    importance[is.na(importance)] <- 0
    importance
  })
}

# The converted probability cforest as a classification forest: each leaf
# takes the class of its largest share.
as_classification <- function(forest) {
  trees <- seq_len(forest$n_trees)
  per_tree <- function(field) {
    lapply(trees, function(t) {
      field[(t - 1L) * forest$node_capacity + seq_len(forest$tree_node_count[t])]
    })
  }
  leaf_class <- max.col(forest$node_probability, ties.method = "first")
  terminal <- forest$node_status == -1L
  quorvane_forest(
    left = per_tree(ifelse(terminal, 0L, forest$left_child)),
    right = per_tree(ifelse(terminal, 0L, forest$right_child)),
    split_var = per_tree(ifelse(terminal, NA, forest$split_var)),
    split_point = per_tree(forest$split_point),
    value = per_tree(ifelse(terminal, leaf_class, NA)),
    inbag = forest$inbag, variable_names = forest$variable_names,
    class_levels = forest$class_levels,
    factor_levels = Filter(Negate(is.null), stats::setNames(forest$variable_levels,
                                                            forest$variable_names)),
    categorical = forest$variable_names[forest$n_categories > 1L], engine = "partykit"
  )
}

# How many trees split on each variable.
splitting_trees <- function(forest) {
  slots <- unlist(lapply(seq_len(forest$n_trees), function(t) {
    (t - 1L) * forest$node_capacity + seq_len(forest$tree_node_count[t])
  }))
  inner <- slots[forest$node_status[slots] != -1L]
  pairs <- unique(data.frame(tree = (inner - 1L) %/% forest$node_capacity,
                             variable = forest$split_var[inner]))
  stats::setNames(tabulate(pairs$variable, length(forest$variable_names)),
                  forest$variable_names)
}

# Quorvane's means over all trees turned into means over the trees that
# split on each variable, as varimp takes them.
over_splitting <- "over the trees splitting on each variable"
over_splitting_trees <- function(importance, forest) {
  splitting <- splitting_trees(forest)[names(importance)]
  ifelse(splitting > 0L, importance * forest$n_trees / pmax(splitting, 1L), 0)
}

# varimp(risk = "misclassification") of a factor response's cforest,
# recomputed from the converted probability forest: tree by tree, for each
# variable it splits on, the daughters of the cases at every split on it
# are shuffled among those cases, all cases of the data taking part, and the
# tree's misclassification rate over its out-of-bag cases rises; `nperm`
# shuffles are averaged. `over_splitting` averages the rises over the trees
# that split on the variable, as varimp does, `over_all` over all trees, as
# Quorvane does. Variables come in the order of their first split in the
# tree and splits depth first, the daughter of the first case at a split
# before the other: varimp draws in this order, and the same seed gives its
# numbers.
plain_cforest_varimp <- function(forest, data, y, nperm) {
  x <- as.matrix(data[forest$variable_names])
  observed <- match(y, forest$class_levels)
  rises <- uses <- stats::setNames(double(ncol(x)), forest$variable_names)
  for (t in seq_len(forest$n_trees)) {
    slots <- (t - 1L) * forest$node_capacity + seq_len(forest$tree_node_count[t])
    split_var <- ifelse(forest$node_status[slots] == -1L, 0L, forest$split_var[slots])
    leaf_class <- max.col(forest$node_probability[slots, , drop = FALSE], ties.method = "first")
    oob <- forest$inbag[, t] == 0
    error <- function(shuffled) {
      leaf <- integer(nrow(x))
      pending <- list(list(node = 1L, cases = seq_len(nrow(x))))
      while (length(pending) > 0L) {
        at <- pending[[length(pending)]]
        pending[[length(pending)]] <- NULL
        v <- split_var[at$node]
        if (v == 0L) {
          leaf[at$cases] <- at$node
          next
        }
        slot <- slots[at$node]
        left <- x[at$cases, v] <= forest$split_point[slot]
        if (v == shuffled) left <- left[sample.int(length(left))]
        daughters <- list(list(node = forest$left_child[slot], cases = at$cases[left]),
                          list(node = forest$right_child[slot], cases = at$cases[!left]))
        if (!left[1]) daughters <- rev(daughters)
        daughters <- Filter(function(daughter) length(daughter$cases) > 0L, daughters)
        pending <- c(pending, rev(daughters))
      }
      mean(leaf_class[leaf[oob]] != observed[oob])
    }
    baseline <- error(0L)
    for (v in unique(split_var[split_var > 0L])) {
      rises[v] <- rises[v] + sum(vapply(seq_len(nperm), function(p) error(v) - baseline,
                                        double(1))) / nperm
      uses[v] <- uses[v] + 1
    }
  }
  list(over_splitting = ifelse(uses > 0, rises / pmax(uses, 1), 0),
       over_all = rises / forest$n_trees)
}

compare_cforest <- function(name, data, response) {
  predictors <- setdiff(names(data), response)
  set.seed(11)
  cf <- cforest(stats::reformulate(predictors, response), data = data, ntree = n_trees)
  classes <- is.factor(data[[response]])
  probability <- if (classes) as_quorvane_forest(cf)
  forest <- if (classes) as_classification(probability) else cf
  risk <- if (classes) "misclassification" else "loglik"
  nperm <- if (classes) n_perm else 1L
  shuffles <- if (classes) sprintf(", nperm = %d", nperm) else ""
  theirs_call <- sprintf("varimp(risk = \"%s\"%s)", risk, shuffles)
  theirs <- partykit_varimp(cf, predictors, risk, nperm)
  their_ceiling <- stats::cor(theirs[[1]], theirs[[2]])
  ours <- singletons(forest, data, response, predictors, 1)
  again <- singletons(forest, data, response, predictors, 2)
  rows <- agreement(sprintf("%s: cforest, Quorvane vs %s", name, theirs_call),
                    ours, theirs[[1]], stats::cor(ours, again), their_ceiling)
  if (!classes) return(rows)
  ours_over <- over_splitting_trees(ours, forest)
  again_over <- over_splitting_trees(again, forest)
  set.seed(12)
  plain <- plain_cforest_varimp(probability, data, data[[response]], nperm)
  plain_over <- plain$over_splitting[predictors]
  difference <- max(abs(plain_over - theirs[[1]]))
  rbind(
    rows,
    agreement(sprintf("%s: cforest, Quorvane %s vs %s", name, over_splitting, theirs_call),
              ours_over, theirs[[1]], stats::cor(ours_over, again_over), their_ceiling),
    agreement(sprintf("%s: cforest, plain recomputation of varimp vs %s, %s %.1g)", name,
                      theirs_call, "same seed (largest difference", difference),
              plain_over, theirs[[1]], NA, their_ceiling),
    agreement(sprintf("%s: cforest, Quorvane vs the plain recomputation of varimp over all trees",
                      name),
              ours, plain$over_all[predictors], stats::cor(ours, again))
  )
}

# A factor response's cforest read as a probability forest: Quorvane's mean
# (1 - p)^2 of the observed class against varimp's log-likelihood.
compare_cforest_probability <- function(name, data, response) {
  predictors <- setdiff(names(data), response)
  set.seed(11)
  cf <- cforest(stats::reformulate(predictors, response), data = data, ntree = n_trees)
  theirs_call <- sprintf("varimp(risk = \"loglik\", nperm = %d)", n_perm)
  theirs <- partykit_varimp(cf, predictors, "loglik", n_perm)
  their_ceiling <- stats::cor(theirs[[1]], theirs[[2]])
  ours <- singletons(cf, data, response, predictors, 1)
  again <- singletons(cf, data, response, predictors, 2)
  forest <- as_quorvane_forest(cf)
  ours_over <- over_splitting_trees(ours, forest)
  again_over <- over_splitting_trees(again, forest)
  rbind(
    agreement(sprintf("%s: cforest, Quorvane (1 - p)^2 vs %s", name, theirs_call),
              ours, theirs[[1]], stats::cor(ours, again), their_ceiling),
    agreement(sprintf("%s: cforest, Quorvane (1 - p)^2 %s vs %s", name, over_splitting,
                      theirs_call),
              ours_over, theirs[[1]], stats::cor(ours_over, again_over), their_ceiling)
  )
}

# The plain recomputation: every tree walked in R on its out-of-bag
# samples, one variable permuted among them.
plain_grf_importance <- function(rf, x, y) {
  rises <- vapply(seq_len(rf[["_num_trees"]]), function(t) {
    tree <- grf::get_tree(rf, t)
    oob <- setdiff(seq_len(nrow(x)), tree$drawn_samples)
    nodes <- tree$nodes
    leaf_mean <- vapply(nodes, function(node) {
      if (node$is_leaf) mean(y[node$samples]) else NA_real_
    }, double(1))
    predict_tree <- function(cases) {
      at <- rep(1L, nrow(cases))
      repeat {
        inner <- which(!vapply(nodes[at], `[[`, logical(1), "is_leaf"))
        if (length(inner) == 0L) break
        for (i in inner) {
          node <- nodes[[at[i]]]
          at[i] <- if (cases[i, node$split_variable] <= node$split_value) {
            node$left_child
          } else {
            node$right_child
          }
        }
      }
      leaf_mean[at]
    }
    cases <- x[oob, , drop = FALSE]
    baseline <- mean((y[oob] - predict_tree(cases))^2)
    vapply(seq_len(ncol(x)), function(v) {
      permuted <- cases
      permuted[, v] <- permuted[sample.int(length(oob)), v]
      mean((y[oob] - predict_tree(permuted))^2) - baseline
    }, double(1))
  }, double(ncol(x)))
  stats::setNames(rowMeans(rises), colnames(x))
}

compare_grf <- function(name, data, response) {
  predictors <- setdiff(names(data), response)
  x <- as.matrix(data[predictors])
  rf <- grf::regression_forest(x, data[[response]], num.trees = n_trees, seed = 3,
                               num.threads = threads)
  frame <- data.frame(x, y = data[[response]])
  ours <- singletons(rf, frame, "y", predictors, 1)
  again <- singletons(rf, frame, "y", predictors, 2)
  set.seed(4)
  plain <- plain_grf_importance(rf, x, data[[response]])[predictors]
  set.seed(11)
  cf <- cforest(stats::reformulate(predictors, "y"), data = frame, ntree = n_trees)
  theirs <- partykit_varimp(cf, predictors)
  rbind(
    agreement(paste0(name, ": grf, Quorvane vs plain recomputation in R"), ours, plain,
              stats::cor(ours, again)),
    agreement(paste0(name, ": grf, Quorvane vs varimp of a cforest on the same data"),
              ours, theirs[[1]], stats::cor(ours, again), stats::cor(theirs[[1]], theirs[[2]]))
  )
}

compare_holdout <- function(name, data, response) {
  predictors <- setdiff(names(data), response)
  set.seed(5)
  weights <- rep(1, nrow(data))
  weights[sample(nrow(data), round(nrow(data) / 3))] <- 0
  rf <- ranger::ranger(stats::reformulate(predictors, response), data = data,
                       num.trees = n_trees, keep.inbag = TRUE, holdout = TRUE,
                       case.weights = weights, importance = "permutation",
                       num.threads = threads, seed = 6)
  ours <- singletons(rf, data, response, predictors, 1)
  again <- singletons(rf, data, response, predictors, 2)
  agreement(paste0(name, ": ranger holdout, Quorvane vs ranger's importance"), ours,
            rf$variable.importance[predictors], stats::cor(ours, again))
}

boston_numeric <- within(boston(), chas <- as.numeric(as.character(chas)))
rows <- list(
  compare_cforest("Friedman 1 (400)", friedman(), "y"),
  compare_cforest("BostonHousing", boston(), "medv"),
  compare_cforest("Sonar", sonar(), "Class"),
  compare_cforest_probability("Sonar", sonar(), "Class"),
  compare_cforest_probability("iris", iris, "Species"),
  compare_grf("Friedman 1 (400)", friedman(), "y"),
  compare_grf("BostonHousing", boston_numeric, "medv"),
  compare_holdout("Friedman 1 (400)", friedman(), "y"),
  compare_holdout("BostonHousing", boston(), "medv"),
  compare_holdout("Sonar", sonar(), "Class")
)
options(width = 200)
cat(sprintf("%d trees, %d threads\n", n_trees, threads))
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
