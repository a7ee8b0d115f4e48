# grf forests: the conversion against a plain walk of grf's own trees, the
# training-data check against grf's out-of-bag predictions under every way
# grf draws samples, the importance against the plain reference, and the
# forests and objects that are refused.

grf_data <- function(n = 160, seed = 3) {
  set.seed(seed)
  x <- matrix(rnorm(n * 4), n, dimnames = list(NULL, c("a", "b", "c", "d")))
  signal <- x[, "a"] + x[, "b"]^2 - x[, "c"]
  list(x = x, y = signal + rnorm(n, sd = 0.5),
       class = factor(cut(signal + rnorm(n, sd = 0.5), c(-Inf, 0, 1.5, Inf),
                          labels = c("low", "mid", "high")),
                      levels = c("mid", "high", "low")))
}

# The prediction of every case by every tree, by a plain walk of grf's own
# nodes: the mean response of the leaf's samples, or their class shares. A
# missing value goes to the side the split sends missing values, any other
# value left when it is at most the split value, never when that is missing.
ref_grf_tree_predictions <- function(forest, x, response) {
  lapply(seq_len(forest[["_num_trees"]]), function(t) {
    nodes <- grf::get_tree(forest, t)$nodes
    n_outputs <- if (is.factor(response)) nlevels(response) else 1L
    predictions <- vapply(seq_len(nrow(x)), function(i) {
      k <- 1
      while (!nodes[[k]]$is_leaf) {
        value <- x[i, nodes[[k]]$split_variable]
        point <- nodes[[k]]$split_value
        goes_left <- if (is.na(value)) nodes[[k]]$send_missing_left else !is.na(point) && value <= point
        k <- if (goes_left) nodes[[k]]$left_child else nodes[[k]]$right_child
      }
      samples <- nodes[[k]]$samples
      if (is.factor(response)) {
        as.double(table(response[samples])) / length(samples)
      } else {
        sum(response[samples]) / length(samples)
      }
    }, double(n_outputs))
    matrix(predictions, ncol = n_outputs, byrow = TRUE)
  })
}

converted_tree_predictions <- function(forest, x) {
  lapply(seq_len(forest$n_trees), function(t) {
    slots <- (t - 1L) * forest$node_capacity + seq_len(forest$tree_node_count[t])
    leaves <- ref_walk_tree(x, forest$left_child[slots], forest$right_child[slots],
                            forest$node_status[slots], forest$split_point[slots],
                            forest$split_var[slots], forest$n_categories,
                            forest$max_categories, forest$missing_left[slots])
    if (forest$type == "probability") {
      forest$node_probability[slots[leaves], , drop = FALSE]
    } else {
      matrix(forest$node_value[slots][leaves])
    }
  })
}

test_that("grf trees convert to the predictions of their own leaves, and the engine agrees with the reference", {
  skip_if_not_installed("grf")
  data <- grf_data(n = 70)
  growers <- list(
    regression = function() {
      grf::regression_forest(data$x, data$y, num.trees = 6, seed = 1, num.threads = 1)
    },
    probability = function() {
      grf::probability_forest(data$x, data$class, num.trees = 6, seed = 1, num.threads = 1)
    }
  )
  for (kind in names(growers)) {
    rf <- growers[[kind]]()
    response <- if (kind == "regression") data$y else data$class
    forest <- as_quorvane_forest(rf)
    expect_identical(forest$type, kind)
    expect_identical(forest$engine, "grf")
    expect_equal(converted_tree_predictions(forest, data$x),
                 ref_grf_tree_predictions(rf, data$x, response), tolerance = 1e-14,
                 label = kind)
    drawn <- lapply(seq_len(6), function(t) grf::get_tree(rf, t)$drawn_samples)
    expect_identical(lapply(seq_len(6), function(t) which(forest$inbag[, t] == 1L)),
                     lapply(drawn, function(s) sort(as.integer(s))), label = kind)
    expect_true(all(forest$inbag %in% 0:1))

    codes <- if (kind == "regression") data$y else match(data$class, forest$class_levels)
    members <- list(1L, c(2L, 3L), 4L)
    set.seed(2)
    imp <- group_importance(rf, data$x, response, list("a", c("b", "c"), "d"),
                            rng = "r", threads = 2, progress = FALSE)
    after <- .Random.seed
    set.seed(2)
    ref <- ref_forest_importance(forest, data$x, codes, members)
    expect_identical(imp$importance, ref$importance, label = kind)
    expect_identical(after, .Random.seed, label = kind)
  }
})

test_that("the training-data check holds under every way grf draws samples", {
  skip_if_not_installed("grf")
  skip_on_cran()
  data <- grf_data()
  clusters <- rep(1:12, times = c(rep(8, 6), rep(19, 6)))[seq_len(160)]
  settings <- list(
    default = list(),
    not_honest = list(honesty = FALSE),
    honesty_fraction = list(honesty.fraction = 0.7),
    one_per_group = list(ci.group.size = 1, sample.fraction = 0.3),
    clusters = list(clusters = clusters),
    equal_clusters = list(clusters = clusters, equalize.cluster.weights = TRUE),
    no_oob_record = list(compute.oob.predictions = FALSE)
  )
  for (kind in c("regression", "probability")) {
    response <- if (kind == "regression") data$y else data$class
    grow <- if (kind == "regression") grf::regression_forest else grf::probability_forest
    for (name in names(settings)) {
      label <- paste(kind, name)
      rf <- do.call(grow, c(list(data$x, response, num.trees = 40, seed = 2, num.threads = 1),
                            settings[[name]]))
      forest <- as_quorvane_forest(rf)
      cases <- Quorvane:::case_columns(forest, data$x)
      codes <- Quorvane:::response_vector(forest, response, nrow(data$x))
      expect_true(Quorvane:::check_training_data(forest, cases, codes, call = NULL),
                  label = label)
      shuffled <- Quorvane:::case_columns(forest, data$x[c(2:160, 1), ])
      expect_error(Quorvane:::check_training_data(forest, shuffled, codes, call = NULL),
                   class = "quorvane_error_training_data", label = label)
      swapped <- Quorvane:::response_vector(forest, response[c(2:160, 1)], nrow(data$x))
      expect_error(Quorvane:::check_training_data(forest, cases, swapped, call = NULL),
                   class = "quorvane_error_training_data", label = label)
    }
  }
})

test_that("keyed results on grf forests are the same on one thread and on two", {
  skip_if_not_installed("grf")
  data <- grf_data()
  groups <- list(ab = c("a", "b"), c = "c", d = "d")
  forests <- list(
    grf::regression_forest(data$x, data$y, num.trees = 30, seed = 4, num.threads = 1),
    grf::probability_forest(data$x, data$class, num.trees = 30, seed = 4, num.threads = 1)
  )
  for (rf in forests) {
    response <- if (inherits(rf, "probability_forest")) data$class else data$y
    forest <- as_quorvane_forest(rf)
    set.seed(6)
    one <- group_importance(forest, data$x, response, groups, threads = 1, progress = FALSE)
    set.seed(6)
    two <- group_importance(forest, data$x, response, groups, threads = 2, chunk_size = 7,
                            progress = FALSE)
    expect_identical(attr(one, "tree_increase"), attr(two, "tree_increase"))
    expect_identical(one$importance, two$importance)
  }
})

test_that("grf forests that cannot be read are refused with the reason", {
  skip_if_not_installed("grf")
  data <- grf_data(n = 100)
  x <- data$x
  treated <- rep(0:1, 50)
  refused <- list(
    causal = grf::causal_forest(x, data$y, treated, num.trees = 4, seed = 1),
    instrumental = grf::instrumental_forest(x, data$y, treated, rev(treated),
                                            num.trees = 4, seed = 1),
    survival = grf::survival_forest(x, abs(data$y) + 0.1, treated, num.trees = 4, seed = 1),
    quantile = grf::quantile_forest(x, data$y, num.trees = 4, seed = 1),
    weighted = grf::regression_forest(x, data$y, sample.weights = seq_len(100),
                                      num.trees = 4, seed = 1),
    empty_leaves = grf::regression_forest(x, data$y, honesty.prune.leaves = FALSE,
                                          min.node.size = 1, num.trees = 4, seed = 1)
  )
  for (name in names(refused)) {
    expect_error(as_quorvane_forest(refused[[name]]), class = "quorvane_error_unsupported",
                 label = name)
  }
  expect_snapshot(as_quorvane_forest(refused$causal), error = TRUE)
  expect_snapshot(as_quorvane_forest(refused$survival), error = TRUE)

  rf <- grf::regression_forest(x, data$y, num.trees = 4, seed = 1)
  faults <- list(
    no_response = function(f) {
      f$Y.orig <- NULL
      f
    },
    no_trees = function(f) {
      f[["_num_trees"]] <- 0
      f
    },
    leaf_sample_beyond = function(f) {
      f[["_leaf_samples"]][[1]] <- lapply(f[["_leaf_samples"]][[1]], function(s) s + 1000)
      f
    },
    split_variable_beyond = function(f) {
      f[["_split_vars"]][[1]] <- f[["_split_vars"]][[1]] + 10
      f
    }
  )
  for (name in names(faults)) {
    expect_error(as_quorvane_forest(faults[[name]](rf)), class = "quorvane_error_forest",
                 label = name)
  }
  expect_snapshot(as_quorvane_forest(faults$leaf_sample_beyond(rf)), error = TRUE)
  expect_snapshot(as_quorvane_forest(faults$split_variable_beyond(rf)), error = TRUE)
})

test_that("missing values go where grf sends them, in the conversion, the check and the importance", {
  skip_if_not_installed("grf")
  skip_on_cran()
  data <- grf_data(n = 120, seed = 5)
  holes <- data$x
  holes[sample(length(holes), 60)] <- NA
  # Missing where c is high: grf also splits on whether c is missing.
  holes[!is.na(holes[, "c"]) & holes[, "c"] > 0.8, "c"] <- NA
  growers <- list(
    regression = function(x) {
      grf::regression_forest(x, data$y, num.trees = 30, seed = 2, num.threads = 1)
    },
    probability = function(x) {
      grf::probability_forest(x, data$class, num.trees = 30, seed = 2, num.threads = 1)
    }
  )
  members <- list(1L, c(2L, 3L), 4L)
  for (kind in names(growers)) {
    rf <- growers[[kind]](holes)
    response <- if (kind == "regression") data$y else data$class
    forest <- as_quorvane_forest(rf)
    expect_true(any(forest$missing_left == 1L) && any(forest$split_point == Inf), label = kind)
    expect_equal(converted_tree_predictions(forest, holes),
                 ref_grf_tree_predictions(rf, holes, response), tolerance = 1e-14, label = kind)
    codes <- Quorvane:::response_vector(forest, response, nrow(holes))
    expect_true(Quorvane:::check_training_data(forest, Quorvane:::case_columns(forest, holes),
                                               codes, call = NULL), label = kind)
    set.seed(3)
    imp <- group_importance(rf, holes, response, list("a", c("b", "c"), "d"), rng = "r",
                            threads = 2, progress = FALSE)
    set.seed(3)
    ref <- ref_forest_importance(forest, holes, codes, members)
    expect_identical(imp$importance, ref$importance, label = kind)
    keyed <- lapply(1:2, function(threads) {
      set.seed(4)
      group_importance(rf, holes, response, list("a", c("b", "c"), "d"), threads = threads,
                       chunk_size = 7, progress = FALSE)
    })
    expect_identical(attr(keyed[[1]], "tree_increase"), attr(keyed[[2]], "tree_increase"),
                     label = kind)

    # Trees grown on complete data send missing values by their splits' sides too.
    complete <- as_quorvane_forest(growers[[kind]](data$x))
    expect_equal(converted_tree_predictions(complete, holes),
                 ref_grf_tree_predictions(growers[[kind]](data$x), holes, response),
                 tolerance = 1e-14, label = kind)
  }
})
