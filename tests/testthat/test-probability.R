# Probability forests and errors split by class: the converted forest's
# class probabilities, the importance and its per-class columns against the
# plain reference bit for bit, and the quorvane_forest() form.

test_that("probability and per-class importance are the reference's, bit for bit", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(n = 90, seed = 21)
  groups <- list(num = "num", sets = c("colour", "shape"), counts = c("count", "size", "flag"))
  cases_of <- function(forest) case_matrix(forest, data)
  runs <- list(
    list(probability = TRUE, by_class = FALSE),
    list(probability = TRUE, by_class = TRUE),
    list(probability = FALSE, by_class = TRUE)
  )
  for (run in runs) {
    label <- paste("probability", run$probability, "by_class", run$by_class)
    rf <- grow_ranger(data, "y_class", "partition", num.trees = 6,
                      probability = run$probability)
    forest <- as_quorvane_forest(rf, data = data)
    members <- lapply(groups, match, forest$variable_names)
    response <- match(as.character(data$y_class), forest$class_levels)
    set.seed(5)
    imp <- group_importance(forest, data, data$y_class, groups, chunk_size = 4,
                            progress = FALSE, by_class = run$by_class, rng = "r", threads = 2)
    after <- .Random.seed
    set.seed(5)
    ref <- ref_forest_importance(forest, cases_of(forest), response, members,
                                 by_class = run$by_class)
    expect_identical(imp$importance, ref$importance, label = label)
    expect_identical(unname(attr(imp, "tree_increase")), ref$tree_increase, label = label)
    expect_identical(after, .Random.seed, label = label)
    if (run$by_class) {
      expect_identical(unname(attr(imp, "class_increase")), ref$class_increase, label = label)
      per_class <- paste0("importance_", forest$class_levels)
      expect_identical(names(imp)[names(imp) %in% per_class], per_class)
    }
    if (run$probability && run$by_class) {
      # The class shares add up to the error.
      expect_equal(rowSums(as.data.frame(imp)[per_class]), imp$importance)
    }
  }
})

test_that("class probabilities follow ranger's classes whatever their order", {
  skip_if_not_installed("ranger")
  # Cases of the last level come first, so ranger's class order is not the
  # order of the levels.
  data <- iris[c(101:150, 1:100), ]
  data$Species <- factor(data$Species, levels = c("versicolor", "virginica", "setosa"))
  rf <- ranger::ranger(Species ~ ., data = data, num.trees = 5, probability = TRUE,
                       keep.inbag = TRUE, num.threads = 1, seed = 2)
  forest <- as_quorvane_forest(rf)
  expect_identical(forest$class_levels, levels(data$Species))
  cases <- case_matrix(forest, data)
  nodes <- converted_terminal_nodes(forest, cases)
  predicted <- predict(rf, data, predict.all = TRUE, num.threads = 1)$predictions
  for (t in seq_len(forest$n_trees)) {
    slots <- (t - 1L) * forest$node_capacity + nodes[, t]
    expect_equal(unname(forest$node_probability[slots, ]), unname(predicted[, , t]))
  }
})

test_that("probability forests built from matrices check them", {
  build <- function(value, class_levels = c("a", "b")) {
    quorvane_forest(
      left = list(c(2, 0, 0)), right = list(c(3, 0, 0)), split_var = list(c(1, NA, NA)),
      split_point = list(c(0.5, NA, NA)), value = value, inbag = matrix(c(0, 0, 1)),
      variable_names = "x", class_levels = class_levels
    )
  }
  forest <- build(list(rbind(NA, c(0.25, 0.75), c(1, 0))))
  expect_identical(forest$type, "probability")
  x <- data.frame(x = c(0, 1, 1))
  set.seed(1)
  imp <- group_importance(forest, x, factor(c("b", "a", "b")), list("x"), by_class = TRUE, rng = "r")
  set.seed(1)
  ref <- ref_forest_importance(forest, as.matrix(x), c(2L, 1L, 2L), list(1L), by_class = TRUE)
  expect_identical(imp$importance, ref$importance)
  expect_snapshot(error = TRUE, {
    build(list(rbind(NA, c(0.25, 0.75), c(1, 0))), class_levels = NULL)
    build(list(rbind(NA, c(0.25, 0.75))))
    build(list(rbind(NA, c(2, 6), c(1, 0))))
    build(list(rbind(NA, c(0.25, 0.5), c(1, 0))))
  })
})

test_that("by_class needs classes", {
  forest <- quorvane_forest(
    left = list(c(2, 0, 0)), right = list(c(3, 0, 0)), split_var = list(c(1, NA, NA)),
    split_point = list(c(0.5, NA, NA)), value = list(c(NA, 1, 2)), inbag = matrix(c(0, 1)),
    variable_names = "x"
  )
  expect_snapshot(error = TRUE, {
    group_importance(forest, data.frame(x = 1:2), c(1, 2), list("x"), by_class = TRUE)
    group_importance(forest, data.frame(x = 1:2), c(1, 2), list("x"), by_class = NA)
  })
})

test_that("print and plot show the per-class columns", {
  skip_if_not_installed("ranger")
  rf <- ranger::ranger(Species ~ ., data = iris, num.trees = 20, keep.inbag = TRUE,
                       num.threads = 1, seed = 4)
  groups <- list(sepal = c("Sepal.Length", "Sepal.Width"), petal = c("Petal.Length", "Petal.Width"),
                 width = "Sepal.Width")
  set.seed(3)
  imp <- group_importance(rf, iris, iris$Species, groups, by_class = TRUE)
  printed <- capture.output(print(imp))
  # The per-class table follows the note that says what it holds, one
  # column per class and a row per group.
  note <- grep("^Per class", printed)
  expect_length(note, 1L)
  class_header <- grep("^group +setosa +versicolor +virginica$", printed)
  expect_gt(class_header, note)
  expect_identical(sub(" .*", "", printed[class_header + 1:3]), names(groups))
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = 800, height = 600)
  shown <- tryCatch(plot(imp, n = 2), finally = grDevices::dev.off())
  expect_gt(file.size(file), 1000)
  expect_identical(shown$group, c("petal", "sepal"))
  # Subsets keep the per-class rises of the groups kept.
  expect_identical(dimnames(attr(imp[2:1, ], "class_increase"))[[2]], c("petal", "sepal"))
})
