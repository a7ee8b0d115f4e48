importance_data <- function(n = 120) {
  set.seed(11)
  x <- data.frame(a = rnorm(n), b = rnorm(n), c = runif(n), d = rnorm(n),
                  f = factor(sample(c("p", "q", "r", "s"), n, replace = TRUE)))
  x$y <- x$a + 2 * x$b - x$c + (x$f %in% c("p", "r")) + rnorm(n, sd = 0.3)
  x$class <- factor(ifelse(x$a + x$b + (x$f == "q") > 0.3, "yes", "no"))
  x
}

grow <- function(data, response, num.trees = 25, ...) {  # nolint: object_name_linter. ranger's argument.
  set.seed(12)
  ranger::ranger(stats::reformulate(c("a", "b", "c", "d", "f"), response),
                 data = data, num.trees = num.trees, keep.inbag = TRUE, ...)
}

# Overlapping groups, one listed out of variable order, one of a single
# variable, and a factor.
test_groups <- list(ab = c("a", "b"), cb = c("c", "b"), d = "d", f = "f",
                    all = c("f", "d", "c", "b", "a"))

# One call of the entry point on the whole forest, its arguments built
# straight from the forest fields.
entry_point <- function(forest, x, y, groups) {
  cases <- case_matrix(forest, x)
  members <- lapply(groups, function(g) match(g, forest$variable_names) - 1L)
  fields <- list(
    importance = double(length(groups)), caseData = as.vector(t(cases)),
    response = response_vector(forest, y, nrow(cases)),
    nCases = nrow(cases), nVars = ncol(cases), nTrees = forest$n_trees,
    nodeStatus = forest$node_status, splitPoint = forest$split_point,
    splitVar = forest$split_var, treeNodeCount = forest$tree_node_count,
    nCategories = forest$n_categories, maxCategories = forest$max_categories,
    nGroups = length(groups), groupSizes = lengths(members),
    maxGroupSize = max(lengths(members)), groupMembers = unlist(members, use.names = FALSE),
    inBag = as.vector(forest$inbag), nodeCapacity = forest$node_capacity
  )
  if (forest$type == "classification") {
    routine <- "R_varImpGroup"
    fields$childPairs <- as.vector(rbind(forest$left_child, forest$right_child))
    fields$nodeClass <- forest$node_class
    fields$reservedCount <- 0L
  } else {
    routine <- "R_varImpGroup_Reg"
    fields$leftChild <- forest$left_child
    fields$rightChild <- forest$right_child
    fields$nodeValue <- forest$node_value
  }
  call_entry_point(routine, fields)$importance
}

# For both forest types: the forest, the expected result and generator state
# from `reference(rf, forest, response)` (seed 3), and every run(forest,
# response, threads, chunk_size) from seed 3 must give the same.
expect_same_any_threads_chunks <- function(reference, run, chunk_sizes) {
  data <- importance_data()
  for (response in c("y", "class")) {
    rf <- grow(data, response, respect.unordered.factors = "partition")
    forest <- as_quorvane_forest(rf, data = data)
    set.seed(3)
    expected <- reference(rf, forest, data, response)
    seed_after <- .Random.seed
    for (threads in c(1, 2, 4)) {
      for (chunk_size in chunk_sizes) {
        set.seed(3)
        result <- run(forest, data, response, threads, chunk_size)
        label <- paste(response, threads, "threads, chunks of", format(chunk_size))
        expect_identical(result, expected, label = label)
        expect_identical(.Random.seed, seed_after, label = label)
      }
    }
  }
}

test_that("with R's generator the result equals one call of the entry point, for any threads and chunks", {
  skip_if_not_installed("ranger")
  expect_same_any_threads_chunks(
    reference = function(rf, forest, data, response) {
      entry_point(forest, data, data[[response]], test_groups)
    },
    run = function(forest, data, response, threads, chunk_size) {
      group_importance(forest, data, data[[response]], test_groups, chunk_size = chunk_size,
                       threads = threads, rng = "r")$importance
    },
    chunk_sizes = list(NULL, 1, 7, 1000)
  )
})

test_that("the keyed generator gives the same bits for any threads, chunks and a reused forest", {
  skip_if_not_installed("ranger")
  # The reference converts the ranger forest itself; the runs reuse one
  # converted forest.
  expect_same_any_threads_chunks(
    reference = function(rf, forest, data, response) {
      without_call(group_importance(rf, data, data[[response]], test_groups, threads = 1))
    },
    run = function(forest, data, response, threads, chunk_size) {
      without_call(group_importance(forest, data, data[[response]], test_groups,
                                    chunk_size = chunk_size, threads = threads))
    },
    chunk_sizes = list(NULL, 1, 7)
  )
})

test_that("the keyed generator takes two draws of R's generator as its key, and the seed matters", {
  skip_if_not_installed("ranger")
  data <- importance_data()
  rf <- grow(data, "y")
  set.seed(3)
  first <- group_importance(rf, data, data$y, test_groups)
  after <- .Random.seed
  set.seed(3)
  runif(2)
  expect_identical(.Random.seed, after)
  set.seed(4)
  other <- group_importance(rf, data, data$y, test_groups)
  expect_false(identical(other$importance, first$importance))
})

test_that("the keyed generator's rise is exactly 0 for a group no tree splits on", {
  skip_if_not_installed("ranger")
  data <- importance_data()
  data$unused <- rnorm(nrow(data))
  rf <- grow(data, "y")
  groups <- list(ab = c("a", "b"), unused = "unused")
  forest <- as_quorvane_forest(rf)
  # The forest was grown without `unused`; give it a column it never splits on.
  forest$variable_names <- c(forest$variable_names, "unused")
  forest$variable_levels <- c(forest$variable_levels, list(NULL))
  forest$n_categories <- c(forest$n_categories, 1L)
  set.seed(5)
  result <- group_importance(forest, data, data$y, groups)
  expect_identical(attr(result, "tree_increase")[, "unused"], rep(0, forest$n_trees))
  expect_gt(result$importance[1], 0)
})

test_that("set.seed reproduces the result, chunked or not, and the data stay as given", {
  skip_if_not_installed("ranger")
  data <- importance_data()
  before <- data
  rf <- grow(data, "class", respect.unordered.factors = "partition")
  set.seed(1)
  a <- group_importance(rf, data, data$class, test_groups)
  set.seed(1)
  b <- group_importance(rf, data, data$class, test_groups, chunk_size = 7,
                        progress = TRUE)
  expect_identical(without_call(a), without_call(b))
  expect_identical(data, before)
  set.seed(2)
  c <- group_importance(rf, data, data$class, test_groups)
  expect_false(identical(a$importance, c$importance))
})

test_that("the result holds the per-tree increases behind importance and standard error", {
  skip_if_not_installed("ranger")
  data <- importance_data()
  forest <- as_quorvane_forest(grow(data, "y"), data = data)
  # Put every case in the bag of tree 2, which then has nothing to permute.
  forest$inbag[, 2] <- 1L
  set.seed(4)
  expected <- entry_point(forest, data, data$y, test_groups)
  set.seed(4)
  # The forest no longer matches its recorded out-of-bag predictions.
  result <- group_importance(forest, data, data$y, test_groups, chunk_size = 3,
                             check = FALSE, rng = "r")

  expect_s3_class(result, c("quorvane_importance", "data.frame"))
  expect_identical(names(result), c("group", "n_variables", "importance",
                                    "importance_per_variable", "std_error",
                                    "conf_low", "conf_high"))
  expect_identical(result$group, names(test_groups))
  expect_identical(result$n_variables, lengths(test_groups, use.names = FALSE))
  expect_identical(result$importance, expected)
  expect_identical(result$importance_per_variable, expected / lengths(test_groups, use.names = FALSE))

  increases <- attr(result, "tree_increase")
  expect_identical(dim(increases), c(25L, length(test_groups)))
  expect_identical(colnames(increases), names(test_groups))
  expect_true(all(is.nan(increases[2, ])))
  used <- increases[-2, ]
  expect_equal(colMeans(used), expected, ignore_attr = TRUE)
  expect_equal(result$std_error, apply(used, 2, sd) / sqrt(24), ignore_attr = TRUE)

  expect_identical(attr(result, "n_trees"), 24L)
  expect_identical(attr(result, "n_trees_total"), 25L)
  expect_identical(attr(result, "forest_type"), "regression")
  expect_identical(attr(result, "members"), test_groups)
  expect_identical(attr(result, "call")[[1]], quote(group_importance))

  # Row subsets keep each group's attributes; column subsets are plain.
  top <- result[order(-result$importance)[1:2], ]
  expect_s3_class(top, "quorvane_importance")
  expect_identical(attr(top, "tree_increase"), increases[, top$group])
  expect_identical(attr(top, "members"), test_groups[top$group])
  expect_identical(attr(top, "n_trees"), 24L)
  expect_identical(class(result[, c("group", "importance")]), "data.frame")
  expect_identical(result[, "importance"], expected)

  plain <- as.data.frame(result)
  expect_identical(class(plain), "data.frame")
  expect_identical(attributes(plain)[c("names", "row.names")],
                   list(names = c(names(result), "members"), row.names = 1:5))
  expect_identical(plain$members, unname(test_groups))
  expect_identical(plain$importance, expected)
})

test_that("single-variable groups agree with ranger's own permutation importance", {
  skip_if_not_installed("ranger")
  set.seed(21)
  n <- 300
  x <- as.data.frame(matrix(rnorm(n * 8), n, dimnames = list(NULL, paste0("x", 1:8))))
  signal <- list(
    regression = 3 * x$x1 + 2 * x$x2 + x$x3 + rnorm(n, sd = 0.5),
    classification = factor(x$x1 + 0.7 * x$x2 + 0.4 * x$x3 + rnorm(n, sd = 0.3) > 0)
  )
  for (type in names(signal)) {
    y <- signal[[type]]
    rf <- ranger::ranger(x = x, y = y, num.trees = 1000, keep.inbag = TRUE,
                         importance = "permutation",
                         scale.permutation.importance = FALSE)
    set.seed(22)
    ours <- group_importance(rf, x, y, as.list(names(x)))
    expect_gt(cor(ours$importance, unname(ranger::importance(rf)[names(x)])), 0.99)
  }
})

test_that("bad arguments are refused before any computation", {
  skip_if_not_installed("ranger")
  data <- importance_data()
  rf <- grow(data, "y")
  groups <- list(ab = c("a", "b"))
  expect_snapshot(group_importance(rf, data, data$y, groups, 7), error = TRUE)
  expect_snapshot(group_importance(rf, data, data$y, groups, chunk_sise = 7), error = TRUE)
  expect_snapshot(group_importance(rf, data, data$y, groups, chunk_size = 0), error = TRUE)
  expect_snapshot(group_importance(rf, data, data$y, groups, chunk_size = 2.5), error = TRUE)
  expect_snapshot(group_importance(rf, data, data$y, groups, chunk_size = "all"), error = TRUE)
  expect_snapshot(group_importance(rf, data, data$y, groups, progress = NA), error = TRUE)
  expect_snapshot(group_importance(rf, data, data$y), error = TRUE)
  expect_snapshot(group_importance(rf, data[1:50, ], data$y[1:50], groups), error = TRUE)
})

test_that("the keyed generator and R's agree statistically on singletons", {
  skip_on_cran()
  skip_if_not_installed("ranger")
  set.seed(31)
  n <- 300
  x <- as.data.frame(matrix(rnorm(n * 8), n, dimnames = list(NULL, paste0("x", 1:8))))
  y <- 3 * x$x1 + 2 * x$x2 + x$x3 + 0.5 * x$x4 + rnorm(n, sd = 0.5)
  rf <- ranger::ranger(x = x, y = y, num.trees = 1000, keep.inbag = TRUE, num.threads = 2)
  set.seed(32)
  keyed <- group_importance(rf, x, y, as.list(names(x)), threads = 2)
  set.seed(32)
  host <- group_importance(rf, x, y, as.list(names(x)), threads = 2, rng = "r")
  expect_gt(cor(keyed$importance, host$importance), 0.99)
  expect_false(identical(keyed$importance, host$importance))
})

test_that("the threads resolved reach the training-data check and every run of the engine", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 4)
  rf <- grow_ranger(data, "y_reg")
  seen <- new.env()
  for (routine in c("oob_predictions", "run_importance")) {
    tracer <- bquote(assign(.(routine), c(get0(.(routine), .(seen), inherits = FALSE), threads), envir = .(seen)))
    suppressMessages(trace(routine, tracer = tracer, where = asNamespace("Quorvane"),
                           print = FALSE))
  }
  on.exit(suppressMessages({
    untrace("oob_predictions", where = asNamespace("Quorvane"))
    untrace("run_importance", where = asNamespace("Quorvane"))
  }), add = TRUE)
  withr::with_envvar(c("_R_CHECK_LIMIT_CORES_" = "false"), {
    cases <- list(list(threads = 1, option = NULL, expected = 1L),
                  list(threads = NULL, option = 3, expected = 3L))
    for (case in cases) {
      rm(list = ls(seen), envir = seen)
      withr::with_options(list(Quorvane.threads = case$option), {
        group_importance(rf, data, data$y_reg, list("num", c("colour", "size")),
                         threads = case$threads, chunk_size = 10, rng = "r")
      })
      # The permutations' own walks give the check its predictions.
      expect_null(seen$oob_predictions)
      expect_identical(unique(as.integer(seen$run_importance)), case$expected)
      expect_gt(length(seen$run_importance), 1L)
      # The projected method walks no baseline, and the check walks the trees.
      withr::with_options(list(Quorvane.threads = case$option), {
        group_importance(rf, data, data$y_reg, list("num", c("colour", "size")),
                         threads = case$threads, method = "projected")
      })
      expect_identical(unique(seen$oob_predictions), case$expected)
    }
  })
})

test_that("threads and rng are checked, and R CMD check gets at most two threads", {
  expect_snapshot(resolve_threads(0, NULL), error = TRUE)
  expect_snapshot(resolve_threads("all", NULL), error = TRUE)
  expect_snapshot(check_rng("R", NULL), error = TRUE)
  expect_identical(check_rng(c("keyed", "r"), NULL), "keyed")
  withr::with_options(list(Quorvane.threads = 3), {
    withr::with_envvar(c("_R_CHECK_LIMIT_CORES_" = "false"), {
      expect_identical(resolve_threads(NULL, NULL), 3L)
      expect_identical(resolve_threads(5, NULL), 5L)
    })
    withr::with_envvar(c("_R_CHECK_LIMIT_CORES_" = "TRUE"), {
      expect_identical(resolve_threads(NULL, NULL), 2L)
      expect_identical(resolve_threads(8, NULL), 2L)
    })
  })
  withr::with_options(list(Quorvane.threads = 2.5), {
    expect_snapshot(resolve_threads(NULL, NULL), error = TRUE)
  })
})

test_that("the threads kept between calls serve a forked child and the package loaded anew", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("ranger")
  skip_if_not_installed("callr")
  data <- importance_data()
  rf <- grow(data, "y")
  run <- function(rf, data, groups) {
    set.seed(5)
    Quorvane::group_importance(rf, data, data$y, groups, threads = 2, progress = FALSE)$importance
  }
  expected <- run(rf, data, test_groups)
  child <- parallel::mccollect(parallel::mcparallel(run(rf, data, test_groups)))[[1]]
  expect_identical(child, expected)
  reloaded <- callr::r(function(run, rf, data, groups) {
    first <- run(rf, data, groups)
    unloadNamespace("Quorvane")
    list(first, run(rf, data, groups))
  }, list(run = run, rf = rf, data = data, groups = test_groups))
  expect_identical(reloaded, list(expected, expected))
})
