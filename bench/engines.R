# Agreement of single-variable importances on the forests of other engines
# and of ranger's holdout mode, per data set:
# * partykit cforest: Quorvane against partykit's own varimp(conditional =
#   FALSE) on the same forest. For a numeric response Quorvane's error is the
#   mean squared error and partykit's risk "loglik"; for a factor response
#   the forest is also read as a classification forest (each leaf's class
#   the one with the largest weighted share, the first of a tie), so that
#   both measure the misclassification rate (risk "misclassification"); and
#   as the probability forest it is, Quorvane's mean (1 - p)^2 against
#   partykit's risk "loglik".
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
#   Rscript bench/engines.R [threads] [trees]
#
# Uses the installed Quorvane (R_LIBS=build/lib after bash tools/install.sh).
suppressPackageStartupMessages({
  library(Quorvane)
  library(partykit)
})
arguments <- as.integer(commandArgs(TRUE))
threads <- if (length(arguments) >= 1L) arguments[1] else 4L
n_trees <- if (length(arguments) >= 2L) arguments[2] else 500L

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
partykit_varimp <- function(cf, predictors, risk = "loglik") {
  lapply(c(12, 13), function(seed) {
    set.seed(seed)
    importance <- varimp(cf, conditional = FALSE, risk = risk)[predictors]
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

compare_cforest <- function(name, data, response) {
  predictors <- setdiff(names(data), response)
  set.seed(11)
  cf <- cforest(stats::reformulate(predictors, response), data = data, ntree = n_trees)
  classes <- is.factor(data[[response]])
  forest <- if (classes) as_classification(as_quorvane_forest(cf)) else cf
  risk <- if (classes) "misclassification" else "loglik"
  theirs <- partykit_varimp(cf, predictors, risk)
  ours <- singletons(forest, data, response, predictors, 1)
  again <- singletons(forest, data, response, predictors, 2)
  agreement(sprintf("%s: cforest, Quorvane vs varimp(risk = \"%s\")", name, risk),
            ours, theirs[[1]], stats::cor(ours, again), stats::cor(theirs[[1]], theirs[[2]]))
}

# A factor response's cforest read as a probability forest: Quorvane's mean
# (1 - p)^2 of the observed class against varimp's log-likelihood.
compare_cforest_probability <- function(name, data, response) {
  predictors <- setdiff(names(data), response)
  set.seed(11)
  cf <- cforest(stats::reformulate(predictors, response), data = data, ntree = n_trees)
  theirs <- partykit_varimp(cf, predictors, "loglik")
  ours <- singletons(cf, data, response, predictors, 1)
  again <- singletons(cf, data, response, predictors, 2)
  agreement(sprintf("%s: cforest, Quorvane (1 - p)^2 vs varimp(risk = \"loglik\")", name),
            ours, theirs[[1]], stats::cor(ours, again), stats::cor(theirs[[1]], theirs[[2]]))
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
