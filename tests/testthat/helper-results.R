# Results of every kind built without a forest, with chosen numbers, for the
# tests of printing, plotting and tidy tables.

# `groups`: a named list of column names; `importance`: the mean rise of
# each group, around which each tree's rise is drawn; `class_shares`: for a
# result split by class, each class's share of every rise.
made_up_result <- function(groups, importance, type = "regression", n_trees = 40L,
                           class_shares = NULL, seed = 1) {
  set.seed(seed)
  n_groups <- length(groups)
  increases <- matrix(rnorm(n_trees * n_groups, rep(importance, each = n_trees),
                            rep(abs(importance) / 3 + 1e-4, each = n_trees)), n_trees)
  class_increase <- NULL
  if (!is.null(class_shares)) {
    class_increase <- array(increases, c(n_trees, n_groups, length(class_shares))) *
      rep(class_shares * runif(length(class_shares), 0.5, 1.5), each = n_trees * n_groups)
  }
  forest <- list(type = type, n_trees = n_trees, class_levels = names(class_shares),
                 inbag = matrix(rep(c(1L, 0L, 1L), length.out = 9L * n_trees), 9L))
  columns <- unique(unlist(groups, use.names = FALSE))
  resolved <- list(names = names(groups), columns = unname(groups),
                   members = lapply(groups, function(g) match(g, columns) - 1L))
  computed <- list(importance = colMeans(increases), trees_with_oob = n_trees,
                   tree_increase = increases, class_increase = class_increase)
  new_group_importance(forest, resolved, computed, quote(group_importance(forest, x, y, groups)))
}

# The groups of a regression result with long names, big and small groups
# and importances from large to slightly negative.
mixed_groups <- list(
  `pressure sensors of the north wing, second floor` = paste0("pressure_", 1:12),
  humidity = c("humidity_in", "humidity_out"),
  temperature = "temperature",
  `wind speed and direction at the mast` = c("wind_speed", "wind_direction", "gust"),
  noise = "noise"
)
mixed_result <- function() made_up_result(mixed_groups, c(31.7, 0.52, 2.4, 0.0061, -0.0008))

# A response-permutation test of the mixed result.
made_up_test <- function() {
  result <- mixed_result()
  result$p_value <- c(0.0099, 0.0594, 0.0099, 0.4455, 0.8812)
  result$p_adjusted <- stats::p.adjust(result$p_value, "holm")
  attr(result, "null_importance") <- matrix(0, 100, nrow(result))
  attr(result, "p_adjust") <- "holm"
  class(result) <- c("quorvane_importance_test", class(result))
  result
}

# A result over the whole hierarchy of 15 planted predictors.
made_up_hierarchy <- function() {
  data <- planted_blocks(n = 200)$data
  hierarchy <- cluster_groups(data)
  importance <- lengths(hierarchy$clusters) * seq(0.5, 2, length.out = length(hierarchy$clusters))
  with_hierarchy(made_up_result(hierarchy$clusters, importance), hierarchy)
}

made_up_path <- function() {
  structure(
    data.frame(n_groups = 4:1, oob_error = c(10.2, 10.5, 12.9, 20.4),
               std_error = c(1.1, 1.2, 1.6, NA),
               weakest = c("wind speed and direction at the mast", "humidity", "temperature", NA),
               weakest_importance = c(0.006, 0.5, 2.4, NA), stringsAsFactors = FALSE),
    class = c("quorvane_selection_path", "data.frame"),
    kept = list(c("pressure", "humidity", "temperature", "wind speed and direction at the mast"),
                c("pressure", "humidity", "temperature"), c("pressure", "temperature"),
                "pressure"),
    chosen = 2L, best = 1L, members = list(), forest_type = "regression"
  )
}

# A result split among three classes, for plots.
classes_result_for_plot <- function() {
  made_up_result(list(sepal = c("Sepal.Length", "Sepal.Width"), petal = "Petal.Length",
                      `width of the petal` = "Petal.Width"),
                 c(0.21, 0.034, -0.0041), type = "classification",
                 class_shares = c(setosa = 0.2, versicolor = 0.3, virginica = 0.5))
}

# The ends of the per-class whiskers of the rows a class plot drew: the t
# interval of each class's importance.
class_whiskers <- function(shown) {
  levels <- sub("^importance_", "", grep("^importance_[^p]", names(shown), value = TRUE))
  limits <- lapply(levels, function(level) {
    tree_intervals(shown[[paste0("importance_", level)]], shown[[paste0("std_error_", level)]],
                   40L, 0.95)
  })
  list(lower = unlist(lapply(limits, `[[`, "low")), upper = unlist(lapply(limits, `[[`, "high")))
}
