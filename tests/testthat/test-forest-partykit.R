# partykit's cforest: leaf values against partykit's own trees
# (gettree()), the training-data check against its terminal nodes, the
# importance against the plain reference, and the forests and objects that
# are refused.

partykit_data <- function(n = 150, seed = 4) {
  set.seed(seed)
  data <- data.frame(
    num = rnorm(n),
    count = sample(1:12, n, replace = TRUE),
    colour = factor(sample(c("red", "green", "blue", "amber", "teal", "grey"), n,
                           replace = TRUE)),
    size = factor(sample(c("S", "M", "L"), n, replace = TRUE), levels = c("S", "M", "L"),
                  ordered = TRUE)
  )
  signal <- data$num + (data$colour %in% c("red", "blue", "teal")) +
    as.integer(data$size) / 2 + data$count / 6
  data$y <- signal + rnorm(n, sd = 0.5)
  data$class <- factor(cut(signal + rnorm(n, sd = 0.5), c(-Inf, 1, 2.2, Inf),
                           labels = c("low", "mid", "high")), levels = c("mid", "low", "high"))
  data
}

partykit_predictors <- c("num", "count", "colour", "size")

# Small trees with many factor splits, so that levels without a daughter
# occur at many nodes.
grow_cforest <- function(data, response, ntree = 8, ...) {
  partykit::cforest(stats::reformulate(partykit_predictors, response), data = data,
                    ntree = ntree, cores = NULL,
                    control = partykit::ctree_control(mincriterion = 0, minsplit = 10,
                                                      minbucket = 4, testtype = "Univariate"),
                    ...)
}

test_that("cforest leaves predict as partykit's own trees, and the engine agrees with the reference", {
  skip_if_not_installed("partykit")
  data <- partykit_data(n = 90)
  for (response in c("y", "class")) {
    set.seed(1)
    cf <- grow_cforest(data, response, ntree = 5)
    forest <- as_quorvane_forest(cf)
    expect_identical(forest$engine, "partykit")
    nodes <- stats::predict(cf, newdata = data, type = "node")
    for (t in seq_len(5)) {
      tree <- partykit::gettree(cf, tree = t)
      slots <- (t - 1L) * forest$node_capacity + nodes[[t]]
      if (response == "y") {
        expected <- unname(stats::predict(tree, newdata = data, type = "response"))
        expect_equal(forest$node_value[slots], expected, tolerance = 1e-14, label = t)
      } else {
        expected <- unname(stats::predict(tree, newdata = data, type = "prob"))
        classes <- match(forest$class_levels, levels(data$class))
        expect_equal(forest$node_probability[slots, ], expected[, classes, drop = FALSE],
                     tolerance = 1e-14, ignore_attr = TRUE, label = t)
      }
    }
    expect_identical(unname(forest$inbag), unname(do.call(cbind, cf$weights)))

    codes <- if (response == "y") data$y else match(data$class, forest$class_levels)
    groups <- list("num", c("colour", "size"), "count")
    set.seed(3)
    imp <- group_importance(cf, data, data[[response]], groups, rng = "r", threads = 2,
                            progress = FALSE)
    after <- .Random.seed
    set.seed(3)
    ref <- ref_forest_importance(forest, case_matrix(forest, data), codes,
                                 lapply(groups, match, forest$variable_names))
    expect_identical(imp$importance, ref$importance, label = response)
    expect_identical(after, .Random.seed, label = response)
  }
})

test_that("the training-data check holds on cforests and finds other data", {
  skip_if_not_installed("partykit")
  data <- partykit_data()
  growers <- list(
    subsample = function(r) grow_cforest(data, r),
    bootstrap = function(r) grow_cforest(data, r, perturb = list(replace = TRUE, fraction = 0.8)),
    default_control = function(r) {
      partykit::cforest(stats::reformulate(partykit_predictors, r), data = data, ntree = 8)
    }
  )
  for (response in c("y", "class")) {
    for (kind in names(growers)) {
      label <- paste(response, kind)
      set.seed(2)
      forest <- as_quorvane_forest(growers[[kind]](response))
      codes <- Quorvane:::response_vector(forest, data[[response]], nrow(data))
      check <- function(x, y = codes) {
        Quorvane:::check_training_data(forest, Quorvane:::case_columns(forest, x), y,
                                       call = NULL)
      }
      expect_true(check(data), label = label)
      # Levels without a daughter are met, and left out of the comparison.
      if (kind == "subsample") expect_false(is.null(forest$training_record$other_side))
      expect_error(check(data[c(2:150, 1), ]), "Terminal nodes differ",
                   class = "quorvane_error_training_data", label = label)
      recoded <- data
      recoded$colour <- factor(recoded$colour, levels = rev(levels(recoded$colour)))
      recoded$colour[1:30] <- "grey"
      expect_error(check(recoded), class = "quorvane_error_training_data", label = label)
      expect_error(check(data, codes[c(2:150, 1)]), "differs from the response",
                   class = "quorvane_error_training_data", label = label)
    }
  }
})

test_that("keyed results on cforests are the same on one thread and on two", {
  skip_if_not_installed("partykit")
  data <- partykit_data()
  set.seed(5)
  cf <- grow_cforest(data, "class", ntree = 20)
  groups <- list(num = "num", factors = c("colour", "size"), count = "count")
  set.seed(6)
  one <- group_importance(cf, data, data$class, groups, threads = 1, progress = FALSE,
                          by_class = TRUE)
  set.seed(6)
  two <- group_importance(cf, data, data$class, groups, threads = 2, chunk_size = 3,
                          progress = FALSE, by_class = TRUE)
  expect_identical(attr(one, "tree_increase"), attr(two, "tree_increase"))
  expect_identical(attr(one, "class_increase"), attr(two, "class_increase"))
})

test_that("cforests that cannot be read are refused with the reason", {
  skip_if_not_installed("partykit")
  skip_if_not_installed("survival")
  data <- partykit_data(n = 80)
  data$time <- rexp(80)
  data$event <- rep(0:1, 40)
  holes <- data
  holes$num[3] <- NA
  set.seed(1)
  refused <- list(
    multivariate = partykit::cforest(y + count ~ num + colour, data = data, ntree = 2),
    weighted = partykit::cforest(y ~ num + colour, data = data, ntree = 2,
                                 weights = rep(1:2, 40)),
    missing = partykit::cforest(y ~ num + colour, data = holes, ntree = 2)
  )
  for (name in names(refused)) {
    expect_error(as_quorvane_forest(refused[[name]]), class = "quorvane_error_unsupported",
                 label = name)
  }
  expect_snapshot(as_quorvane_forest(refused$multivariate), error = TRUE)
  # partykit grows survival forests only with a package not installed here:
  # their response, as the forest records it, is refused.
  expect_error(Quorvane:::partykit_response(survival::Surv(data$time, data$event)),
               "numeric or factor response", class = "quorvane_error_unsupported")
  expect_snapshot(as_quorvane_forest(refused$missing), error = TRUE)

  cf <- grow_cforest(data, "y", ntree = 2)
  faults <- list(
    weights = function(f) {
      f$weights <- f$weights[1]
      f
    },
    negative_weights = function(f) {
      f$weights[[2]][1] <- -1L
      f
    },
    no_data = function(f) {
      f$data <- NULL
      f
    }
  )
  for (name in names(faults)) {
    expect_error(as_quorvane_forest(faults[[name]](cf)), class = "quorvane_error_forest",
                 label = name)
  }
  expect_snapshot(as_quorvane_forest(faults$negative_weights(cf)), error = TRUE)
  expect_snapshot(group_importance(cf, holes, data$y, list("num"), threads = 1), error = TRUE)
})
