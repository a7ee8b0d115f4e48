# Small ranger forests and the tools to compare a converted forest, tree by
# tree, with ranger's own predictions.

# Training data with every kind of predictor ranger handles: numbers, whole
# numbers, a logical, factors (one with a level no case has) and text. The
# responses depend on all of them, so every kind is split on.
ranger_training_data <- function(n = 150, seed = 1) {
  set.seed(seed)
  colours <- c("red", "green", "blue", "amber", "violet", "teal")
  data <- data.frame(
    num = rnorm(n),
    colour = factor(sample(colours, n, replace = TRUE),
                    levels = c(colours, "grey")),
    size = factor(sample(c("S", "M", "L"), n, replace = TRUE),
                  levels = c("S", "M", "L")),
    flag = sample(c(TRUE, FALSE), n, replace = TRUE),
    shape = sample(c("round", "square", "oval", "star"), n, replace = TRUE),
    count = rpois(n, 3),
    stringsAsFactors = FALSE
  )
  colour_effect <- c(red = 2, green = -1, blue = 0.5, amber = -2, violet = 1,
                     teal = 0, grey = 0)
  shape_effect <- c(round = 1, square = -1, oval = 0, star = 0.5)
  signal <- data$num + colour_effect[as.character(data$colour)] +
    as.integer(data$size) / 2 + data$flag + shape_effect[data$shape] +
    data$count / 3
  data$y_reg <- unname(signal) + rnorm(n, sd = 0.5)
  # Levels in an order that is neither alphabetical nor that of first
  # appearance, so class codes cannot line up by accident.
  data$y_class <- factor(
    cut(signal, stats::quantile(signal, c(0, 1 / 3, 2 / 3, 1)),
        labels = c("low", "mid", "high"), include.lowest = TRUE),
    levels = c("mid", "high", "low")
  )
  # A numeric response grown as classification: ranger's classes are the
  # response values themselves.
  data$y_code <- ifelse(signal > stats::median(signal), 7, -2)
  data
}

ranger_predictors <- c("num", "colour", "size", "flag", "shape", "count")

# A forest on a factor `f` of 40 levels, split by sets of levels, whose
# cases hold only the levels `used`, and a number `z`.
many_levels_ranger <- function(used, n = 200) {
  many <- data.frame(
    f = factor(sample(sprintf("L%02d", used), n, replace = TRUE),
               levels = sprintf("L%02d", 1:40)),
    z = rnorm(n)
  )
  many$y <- as.integer(many$f) %% 5 + many$z
  rf <- ranger::ranger(y ~ ., data = many, num.trees = 5, keep.inbag = TRUE,
                       respect.unordered.factors = "partition",
                       splitrule = "extratrees", num.threads = 1, seed = 1)
  list(data = many, rf = rf)
}

grow_ranger <- function(data, response, mode = "ignore", num.trees = 25,  # nolint: object_name_linter. ranger's argument.
                        ...) {
  formula <- stats::reformulate(ranger_predictors, response = response)
  ranger::ranger(formula, data = data, num.trees = num.trees,
                 keep.inbag = TRUE, respect.unordered.factors = mode,
                 classification = if (response == "y_code") TRUE,
                 num.threads = 1, seed = 42, ...)
}

# Terminal node numbers (from 1) reached by every case (rows) in every tree
# (columns), walking the converted forest's arrays with the reference walk.
converted_terminal_nodes <- function(forest, cases) {
  capacity <- forest$node_capacity
  vapply(seq_len(forest$n_trees), function(t) {
    slots <- (t - 1L) * capacity + seq_len(forest$tree_node_count[t])
    ref_walk_tree(cases, forest$left_child[slots], forest$right_child[slots],
                  forest$node_status[slots], forest$split_point[slots],
                  forest$split_var[slots], forest$n_categories,
                  forest$max_categories, forest$missing_left[slots])
  }, integer(nrow(cases)))
}

# What each tree predicts for each case: class labels or numbers.
converted_predictions <- function(forest, nodes) {
  slots <- (col(nodes) - 1L) * forest$node_capacity + nodes
  if (forest$type == "classification") {
    matrix(forest$class_levels[forest$node_class[slots]], nrow(nodes))
  } else {
    matrix(forest$node_value[slots], nrow(nodes))
  }
}

# Ranger's own per-tree predictions, classes as labels.
ranger_predictions <- function(rf, data) {
  predicted <- predict(rf, data, predict.all = TRUE, type = "response",
                       num.threads = 1)$predictions
  if (rf$treetype == "Classification") {
    labels <- if (is.null(rf$forest$levels)) {
      as.character(predicted)
    } else {
      rf$forest$levels[predicted]
    }
    predicted <- matrix(labels, nrow(predicted))
  }
  predicted
}

ranger_terminal_nodes <- function(rf, data) {
  predict(rf, data, type = "terminalNodes", num.threads = 1)$predictions + 1L
}

# The training data as a user may hand them over: columns in another order,
# extra columns, and factor levels in another order than in training.
reshuffled_predictors <- function(data) {
  x <- data[c("count", "y_reg", "shape", "size", "flag", "colour", "num")]
  x$size <- factor(x$size, levels = rev(levels(x$size)))
  x$colour <- factor(x$colour, levels = rev(levels(x$colour)))
  x$unused <- "ignored"
  x
}

# An importance result without the call that made it, for comparing results
# of different calls.
without_call <- function(result) {
  attr(result, "call") <- NULL
  result
}
