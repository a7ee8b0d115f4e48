test_that("every tree of a converted forest predicts every case as ranger does", {
  skip_if_not_installed("ranger")
  skip_on_cran()
  data <- ranger_training_data()
  x <- reshuffled_predictors(data)
  for (response in c("y_reg", "y_class", "y_code")) {
    for (mode in c("ignore", "order", "partition")) {
      label <- paste(response, "in", mode, "mode")
      rf <- grow_ranger(data, response, mode)
      forest <- as_quorvane_forest(rf, data = data)

      nodes <- converted_terminal_nodes(forest, case_matrix(forest, x))
      expected_nodes <- ranger_terminal_nodes(rf, data)
      storage.mode(expected_nodes) <- "integer"
      expect_identical(nodes, expected_nodes, label = label)
      expect_identical(converted_predictions(forest, nodes),
                       ranger_predictions(rf, data), label = label)

      # The factors are really split on, by sets of levels in partition mode.
      factor_vars <- match(c("colour", "size", "shape"), forest$variable_names)
      expect_true(any(forest$split_var %in% factor_vars), label = label)
      expect_identical(forest$n_categories[factor_vars] > 1L,
                       rep(mode == "partition", 3), label = label)
      expect_identical(forest$inbag,
                       matrix(as.integer(unlist(rf$inbag.counts)), ncol = 25))
    }
  }
})

test_that("leaf classes index all levels of the response, unused ones included", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 9)
  data$y_class <- factor(data$y_class, levels = c("none", "mid", "high", "low"))
  # Ranger warns that it drops the unused level while growing.
  rf <- suppressWarnings(grow_ranger(data, "y_class", num.trees = 10))
  forest <- as_quorvane_forest(rf, data = data)
  expect_identical(forest$class_levels, c("none", "mid", "high", "low"))
  nodes <- converted_terminal_nodes(forest, case_matrix(forest, data))
  expect_identical(converted_predictions(forest, nodes),
                   ranger_predictions(rf, data))
  expect_identical(response_vector(forest, data$y_class, nrow(data)),
                   as.integer(data$y_class))
})

test_that("forests that do not record their levels take factor codes as ranger does", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 2)
  data$shape <- NULL
  formula <- y_reg ~ num + colour + size + flag + count
  for (mode in c("ignore", "partition")) {
    rf <- ranger::ranger(formula, data = data, num.trees = 20,
                         keep.inbag = TRUE, respect.unordered.factors = mode,
                         num.threads = 1, seed = 7)
    expected <- ranger_predictions(rf, data)
    # As older ranger versions leave it.
    rf$forest$covariate.levels <- NULL
    forest <- if (mode == "ignore") {
      as_quorvane_forest(rf)
    } else {
      as_quorvane_forest(rf, data = data)
    }
    nodes <- converted_terminal_nodes(forest, case_matrix(forest, data))
    expect_identical(converted_predictions(forest, nodes), expected,
                     label = mode)
    # The columns that can hold levels give the levels all columns give.
    with_text <- cbind(data, shape = sample(c("round", "star"), nrow(data), replace = TRUE))
    expect_identical(
      as_quorvane_forest(rf, data = level_source_columns(with_text, element_kinds(with_text))),
      as_quorvane_forest(rf, data = with_text), label = mode
    )
  }
})

test_that("recorded levels are found by name as [[ finds them, else by position", {
  looked_up <- function(stored, names) {
    levels <- lapply(seq_along(names), function(v) {
      recorded <- if (is.null(names(stored))) {
        if (v <= length(stored)) stored[[v]]
      } else {
        stored[[names[v]]]
      }
      if (!is.null(recorded)) as.character(recorded)
    })
    stats::setNames(levels, names)
  }
  cases <- list(
    list(stored = list(b = c("x", "y"), a = NULL, c = factor(c("q", "p"))), names = c("a", "b", "c", "d")),
    list(stored = list("x", NULL, c("z", "w")), names = c("a", "b")),
    list(stored = list("x", NULL), names = c("a", "b", "c")),
    list(stored = stats::setNames(list("one", "two", "three"), c("a", "", "a")), names = c("a", "", "b")),
    list(stored = stats::setNames(list(1:2, "t"), c(NA, "b")), names = c("b", "NA"))
  )
  for (case in cases) {
    expect_identical(recorded_levels(case$stored, case$names), looked_up(case$stored, case$names))
  }
})

test_that("forests grown from a numeric matrix convert too", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 3)
  x <- as.matrix(data[c("num", "count")])
  rf <- ranger::ranger(x = x, y = data$y_class, num.trees = 20,
                       keep.inbag = TRUE, num.threads = 1, seed = 1)
  forest <- as_quorvane_forest(rf)
  expect_identical(forest$variable_names, c("num", "count"))
  nodes <- converted_terminal_nodes(forest, case_matrix(forest, unname(x)))
  expect_identical(converted_predictions(forest, nodes),
                   ranger_predictions(rf, x))
})

test_that("a third daughter for missing values gives each split's side", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 4)
  rf <- grow_ranger(data, "y_reg", num.trees = 5)
  plain <- as_quorvane_forest(rf, data = data)

  # Recent ranger versions add the daughter that takes missing values, 0
  # standing for the left one.
  with_side <- function(rf, side) {
    rf$forest$child.nodeIDs <- lapply(rf$forest$child.nodeIDs, function(ids) {
      split <- ids[[1]] != 0
      list(ids[[1]], ids[[2]], ifelse(split, side(ids), 0))
    })
    rf
  }
  right_side <- as_quorvane_forest(with_side(rf, function(ids) ids[[2]]), data = data)
  # Only a forest without the third daughter refuses missing values in the data.
  expect_match(plain$missing_refused, "records no direction")
  expect_identical(unclass(right_side), unclass(plain)[names(plain) != "missing_refused"])

  root_left <- with_side(rf, function(ids) ids[[2]])
  root_left$forest$child.nodeIDs[[1]][[3]][1] <- 0
  sides <- as_quorvane_forest(root_left, data = data)$missing_left
  expect_identical(which(sides == 1L), 1L)
  all_left <- as_quorvane_forest(with_side(rf, function(ids) ids[[1]]), data = data)
  expect_identical(all_left$missing_left, as.integer(all_left$node_status == 1L))
})

test_that("a forest grown on complete data refuses missing values in the data", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 5)
  rf <- grow_ranger(data, "y_reg", num.trees = 5)
  data$num[3] <- NA
  expect_snapshot(group_importance(rf, data, data$y_reg, as.list(ranger_predictors),
                                   threads = 1), error = TRUE)
})

test_that("missing values in a predictor no split reads are accepted", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 5)
  # A constant predictor cannot be split on.
  data$still <- 0
  rf <- ranger::ranger(x = data[c("num", "count", "still")], y = data$y_reg, num.trees = 5,
                       keep.inbag = TRUE, num.threads = 1, seed = 42)
  groups <- list("num", c("count", "still"), "still")
  set.seed(3)
  complete <- group_importance(rf, data, data$y_reg, groups, threads = 1)
  data$still[c(2, 9)] <- c(NA, NaN)
  set.seed(3)
  expect_identical(group_importance(rf, data, data$y_reg, groups, threads = 1)$importance,
                   complete$importance)
  data$count[4] <- NA
  expect_error(group_importance(rf, data, data$y_reg, groups, threads = 1),
               class = "quorvane_error_unsupported", regexp = "missing values in \"count\",")
})

test_that("the scan for missing values finds them on any number of threads", {
  set.seed(8)
  # Columns enough for several blocks of a thread's share, and missing values
  # at the ends of columns and on both sides of the scan's inner blocks of 256.
  columns <- replicate(700, rnorm(1001), simplify = FALSE)
  spots <- list(c(3, 1), c(140, 1001), c(141, 256), c(299, 257), c(500, 512), c(699, 700))
  for (spot in spots) columns[[spot[1]]][spot[2]] <- NA
  columns[[41]][600] <- NaN
  columns[[42]][c(1, 1001)] <- c(Inf, -Inf)
  columns[[700]] <- double()
  expected <- vapply(columns, anyNA, logical(1))
  # Under R CMD check at most 2 threads, as the package itself takes.
  for (threads in vapply(c(1L, 3L, 8L), resolve_threads, integer(1), call = NULL)) {
    expect_identical(columns_with_missing(columns, threads), expected)
  }
  expect_identical(columns_with_missing(list(), resolve_threads(4L, NULL)), logical())
})

# Forests of the current ranger on data with missing values in numbers and
# factors: airquality's ozone, and classes of iris with holes and a colour.
ranger_missing_value_forests <- function() {
  ozone <- airquality[!is.na(airquality$Ozone), ]
  set.seed(8)
  holes <- iris
  holes$colour <- factor(sample(c("red", "green", "blue"), 150, replace = TRUE))
  for (v in c(1:4, 6)) holes[[v]][sample(150, 15)] <- NA
  grow <- function(formula, data, ...) {
    ranger::ranger(formula, data = data, num.trees = 40, keep.inbag = TRUE, num.threads = 1,
                   seed = 3, ...)
  }
  list(
    ozone = list(rf = grow(Ozone ~ ., ozone), data = ozone, y = ozone$Ozone),
    classes = list(rf = grow(Species ~ ., holes, respect.unordered.factors = "partition"),
                   data = holes, y = holes$Species),
    probability = list(rf = grow(Species ~ ., holes, probability = TRUE), data = holes,
                       y = holes$Species)
  )
}

test_that("forests ranger grew on missing values send them where ranger does", {
  skip_if_not_installed("ranger")
  skip_if(utils::packageVersion("ranger") < "0.16", "this ranger version does not grow on missing values")
  skip_on_cran()
  for (name in c("ozone", "classes", "probability")) {
    grown <- ranger_missing_value_forests()[[name]]
    forest <- as_quorvane_forest(grown$rf)
    expect_true(any(forest$missing_left == 1L), label = name)
    cases <- Quorvane:::case_columns(forest, grown$data)
    expect_true(Quorvane:::check_training_data(
      forest, cases, Quorvane:::response_vector(forest, grown$y, nrow(grown$data)), call = NULL
    ), label = name)
    nodes <- converted_terminal_nodes(forest, case_matrix(forest, grown$data))
    expect_equal(nodes, ranger_terminal_nodes(grown$rf, grown$data), label = name)
    keyed <- lapply(1:2, function(threads) {
      set.seed(4)
      group_importance(grown$rf, grown$data, grown$y, as.list(forest$variable_names),
                       threads = threads, chunk_size = 7, progress = FALSE)
    })
    expect_identical(attr(keyed[[1]], "tree_increase"), attr(keyed[[2]], "tree_increase"),
                     label = name)
  }
})

test_that("a factor of over 32 levels is refused only where x holds a later level that goes left", {
  skip_if_not_installed("ranger")
  set.seed(6)
  # Ranger sends levels that no case at a node has left: the unused levels
  # 31 to 40 go left, and no case holds them.
  unused <- many_levels_ranger(1:30)
  forest <- as_quorvane_forest(unused$rf, data = unused$data)
  expect_true(all(forest$late_left_levels$f %in% 33:40))
  nodes <- converted_terminal_nodes(forest, case_matrix(forest, unused$data))
  expect_identical(converted_predictions(forest, nodes),
                   ranger_predictions(unused$rf, unused$data))
  expect_s3_class(group_importance(unused$rf, unused$data, unused$data$y, list("f", "z")),
                  "quorvane_importance")

  # Which later levels go left depends on how ranger grew the trees.
  all_used <- many_levels_ranger(1:40)
  expect_snapshot(case_matrix(as_quorvane_forest(all_used$rf, data = all_used$data), all_used$data),
                  error = TRUE,
                  transform = function(lines) gsub("\"L[0-9]{2}\"(, (and )?\"L[0-9]{2}\")*", "<levels>", lines))
})

test_that("ranger's sets of levels going right become sets going left", {
  # Levels 2 and 5 of 5 go right: 1, 3 and 4 go left.
  expect_identical(left_category_sets(2^1 + 2^4, 5L), 2^0 + 2^2 + 2^3)
  # All levels right, none right, and 40 levels with 33 to 40 going right.
  expect_identical(left_category_sets(c(7, 0), c(3L, 3L)), c(0, 7))
  late_right <- sum(2^(32:39)) + 2^0 + 2^2
  expect_identical(left_category_sets(late_right, 40L), 2^32 - 1 - 2^0 - 2^2)
})

test_that("forests that cannot be used are refused with what to do", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 7)
  grow <- function(...) {
    ranger::ranger(y_class ~ num + count, data = data, num.trees = 3,
                   num.threads = 1, seed = 1, ...)
  }
  quantile_rf <- ranger::ranger(y_reg ~ num + count, data = data, num.trees = 60,
                                quantreg = TRUE, keep.inbag = TRUE,
                                num.threads = 1, seed = 1)
  unknown_rf <- grow(keep.inbag = TRUE)
  unknown_rf$treetype <- "Competing risks"
  expect_snapshot(error = TRUE, {
    as_quorvane_forest(quantile_rf)
    as_quorvane_forest(unknown_rf)
    as_quorvane_forest(grow())
    as_quorvane_forest(grow(keep.inbag = TRUE, write.forest = FALSE))
  })
})

test_that("factors split by sets of levels need their levels", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 8)
  rf <- grow_ranger(data, "y_reg", "partition", num.trees = 3)
  rf$forest$covariate.levels <- NULL
  expect_snapshot(error = TRUE, {
    as_quorvane_forest(rf)
    as_quorvane_forest(rf, data = data["num"])
  })
})

test_that("other objects are refused and Quorvane forests pass through", {
  expect_snapshot(as_quorvane_forest(lm(dist ~ speed, cars)), error = TRUE)
  forest <- quorvane_forest(
    left = list(0), right = list(0), split_var = list(NA),
    split_point = list(NA), value = list(1.5), inbag = matrix(1),
    variable_names = "a"
  )
  expect_identical(as_quorvane_forest(forest), forest)
})

test_that("in holdout mode each tree's out-of-bag cases are the held-out ones", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  data <- ranger_training_data(n = 120, seed = 14)
  weights <- rep(1, 120)
  held_out <- seq.int(1L, 120L, by = 3L)
  weights[held_out] <- 0
  data$time <- rexp(120) + data$num^2
  data$event <- rep(c(1, 1, 0), 40)
  holdout <- TRUE
  # Two trees leave cases of weight 1 drawn by neither: they are measured
  # on by no tree, as ranger has it. A survival forest's record cannot tell
  # them, so it gets trees enough to draw every case of weight.
  grow <- function(response, ...) {
    grow_ranger(data, response, num.trees = 2, case.weights = weights, ...)
  }
  runs <- list(
    regression = list(grow("y_reg", holdout = TRUE), data$y_reg),
    classification = list(grow("y_class", holdout = TRUE), data$y_class),
    probability = list(grow("y_class", holdout = TRUE, probability = TRUE), data$y_class),
    survival = list(ranger::ranger(survival::Surv(time, event) ~ num + colour + count,
                                   data = data, num.trees = 30, keep.inbag = TRUE,
                                   case.weights = weights, holdout = TRUE,
                                   num.threads = 1, seed = 3),
                    survival::Surv(data$time, data$event)),
    expression = list(grow("y_reg", holdout = holdout), data$y_reg)
  )
  for (kind in names(runs)) {
    rf <- runs[[kind]][[1]]
    drawn_by_none <- Reduce(`&`, lapply(rf$inbag.counts, function(counts) counts == 0))
    if (kind != "survival") expect_gt(sum(drawn_by_none), length(held_out))
    forest <- as_quorvane_forest(rf, data = data)
    expect_identical(which(rowSums(forest$inbag != 0L) == 0L), held_out, label = kind)
    expect_true(all(forest$inbag[-held_out, ] != 0L), label = kind)
    response <- Quorvane:::response_vector(forest, runs[[kind]][[2]], 120)
    expect_true(Quorvane:::check_training_data(forest, Quorvane:::case_columns(forest, data),
                                               response, call = NULL),
                label = kind)
  }

  not_holdout <- grow("y_reg", holdout = !holdout)
  expect_true(all(as_quorvane_forest(not_holdout, data = data)$inbag ==
                    simplify2array(not_holdout$inbag.counts)))
  unrecorded <- ranger::ranger(y_reg ~ num + count, data = data, num.trees = 2,
                               keep.inbag = TRUE, case.weights = weights, holdout = TRUE,
                               oob.error = FALSE, num.threads = 1, seed = 1)
  expect_snapshot(as_quorvane_forest(unrecorded, data = data), error = TRUE)
})
