# Conditional importance: the engine against the plain reference bit for
# bit on small regression forests with numeric and factor splits, the
# identity with the permutation method when nothing conditions, the
# default choice of conditioning variables, and the faults refused.

conditional_data <- function(n, seed) {
  set.seed(seed)
  data <- data.frame(a = round(rnorm(n), 1), c = rnorm(n),
                     d = factor(sample(c("w", "x", "y", "z"), n, replace = TRUE)),
                     e = sample(1:5, n, replace = TRUE))
  data$b <- data$a + round(rnorm(n, sd = 0.3), 1)
  data$y <- data$a + data$c + (data$d %in% c("x", "y")) + rnorm(n, sd = 0.5)
  data
}

grow_conditional <- function(data, seed, trees = 6) {
  ranger::ranger(y ~ a + b + c + d + e, data = data, num.trees = trees, keep.inbag = TRUE,
                 num.threads = 1, min.node.size = 3, respect.unordered.factors = "partition",
                 seed = seed)
}

conditional_groups <- list(a = "a", bd = c("b", "d"), ce = c("c", "e"), e = "e")

test_that("conditional importance is the plain reference's, bit for bit", {
  skip_if_not_installed("ranger")
  settings <- list(
    chosen = list(a = c("b", "d"), bd = c("a", "e"), ce = "d", e = c("a", "c", "b")),
    by_threshold = NULL
  )
  for (seed in 1:2) {
    data <- conditional_data(60, seed)
    rf <- grow_conditional(data, seed)
    forest <- as_quorvane_forest(rf, data = data)
    for (name in names(settings)) {
      for (threads in c(1, 3)) {
        set.seed(seed)
        imp <- group_importance(rf, data, data$y, conditional_groups, method = "conditional",
                                conditioning = settings[[name]], threshold = 0.3,
                                rng = "r", threads = threads, chunk_size = 2)
        after <- .Random.seed
        members <- lapply(conditional_groups, function(g) match(g, forest$variable_names) - 1L)
        conditioning <- lapply(attr(imp, "conditioning"),
                               function(v) match(v, forest$variable_names) - 1L)
        set.seed(seed)
        ref <- ref_conditional_importance(forest, case_matrix(forest, data),
                                          data$y, members, conditioning)
        label <- paste(name, seed, threads)
        expect_identical(imp$importance, ref$importance, label = label)
        expect_identical(unname(attr(imp, "tree_increase")), ref$tree_increase, label = label)
        expect_identical(after, .Random.seed, label = label)
      }
    }
    expect_identical(unname(lengths(attr(imp, "conditioning")) > 0), c(TRUE, TRUE, FALSE, FALSE))
  }
})

test_that("without conditioning variables it is the permutation method exactly", {
  skip_if_not_installed("ranger")
  data <- conditional_data(120, 3)
  rf <- grow_conditional(data, 3, trees = 20)
  none <- lapply(conditional_groups, function(g) character())
  runs <- expand.grid(rng = c("keyed", "r"), threads = c(1, 3), chunk_size = c(7, 20),
                      stringsAsFactors = FALSE)
  for (k in seq_len(nrow(runs))) {
    run <- runs[k, ]
    importance_with <- function(...) {
      set.seed(11)
      imp <- group_importance(rf, data, data$y, conditional_groups, rng = run$rng,
                              threads = run$threads, chunk_size = run$chunk_size, ...)
      list(imp$importance, imp$std_error, attr(imp, "tree_increase"), .Random.seed)
    }
    label <- paste(run, collapse = " ")
    plain <- importance_with()
    expect_identical(importance_with(method = "conditional", conditioning = none), plain,
                     label = label)
    # A threshold no dependence reaches leaves every group unconditioned too.
    expect_identical(importance_with(method = "conditional", threshold = 1), plain,
                     label = label)
  }
})

test_that("conditioning on a close proxy shrinks the importance it borrows", {
  skip_if_not_installed("ranger")
  set.seed(4)
  n <- 600
  x <- data.frame(x1 = rnorm(n))
  x$x2 <- 0.95 * x$x1 + rnorm(n, sd = 0.3)
  x$x3 <- rnorm(n)
  y <- x$x1 + x$x3 + rnorm(n, sd = 0.3)
  rf <- ranger::ranger(x = x, y = y, num.trees = 60, keep.inbag = TRUE, num.threads = 1,
                       seed = 4)
  set.seed(1)
  plain <- group_importance(rf, x, y, as.list(names(x)), threads = 2)
  set.seed(1)
  conditional <- group_importance(rf, x, y, as.list(names(x)), threads = 2,
                                  method = "conditional")
  expect_identical(attr(conditional, "method"), "conditional")
  expect_identical(attr(conditional, "conditioning"),
                   list(x1 = "x2", x2 = "x1", x3 = character()))
  expect_lt(conditional$importance[2], plain$importance[2] / 2)
  expect_identical(conditional$importance[3], plain$importance[3])
})

test_that("faulty conditioning is refused, naming the argument", {
  skip_if_not_installed("ranger")
  data <- conditional_data(40, 5)
  rf <- grow_conditional(data, 5)
  faults <- list(
    list(conditioning = list("b"), message = "uniquely named"),
    list(conditioning = c(a = "b"), message = "uniquely named"),
    list(conditioning = list(a = "b", a = "c"), message = "uniquely named"),
    list(conditioning = list(zz = "b"), message = "does not hold"),
    list(conditioning = list(a = "nope"), message = "Not columns"),
    list(conditioning = list(a = 99), message = "Not columns"),
    list(conditioning = list(a = NA), message = "by name or position"),
    list(conditioning = list(a = "y"), message = "does not use"),
    list(conditioning = list(bd = c("a", "d")), message = "outside the group"),
    list(threshold = 2, message = "threshold"),
    list(threshold = NA_real_, message = "threshold"),
    list(threshold = "high", message = "threshold")
  )
  for (fault in faults) {
    args <- c(list(rf, data, data$y, conditional_groups, method = "conditional", threads = 1),
              fault[setdiff(names(fault), "message")])
    expect_error(do.call(group_importance, args), fault$message,
                 class = "quorvane_error_argument", label = fault$message)
  }
})

test_that("conditioning with another method is refused", {
  skip_if_not_installed("ranger")
  data <- conditional_data(40, 6)
  rf <- grow_conditional(data, 6)
  for (method in c("permutation", "projected")) {
    expect_error(group_importance(rf, data, data$y, conditional_groups, method = method,
                                  conditioning = list(a = "b"), threads = 1),
                 "applies to", class = "quorvane_error_argument")
  }
})

test_that("the test and the selection path measure the method they are given", {
  skip_if_not_installed("ranger")
  data <- conditional_data(80, 7)
  x <- data[c("a", "b", "c", "d", "e")]
  rf <- ranger::ranger(x = x, y = data$y, num.trees = 20, keep.inbag = TRUE, num.threads = 1,
                       seed = 7)
  groups <- list(a = "a", bd = c("b", "d"), ce = c("c", "e"))
  for (method in c("conditional", "projected")) {
    set.seed(3)
    direct <- group_importance(rf, x, data$y, groups, method = method, threads = 1)
    set.seed(3)
    tested <- group_importance_test(rf, x, data$y, groups, n_permutations = 3, method = method,
                                    threads = 1, progress = FALSE, p_adjust = "none",
                                    level = 0.5)
    expect_identical(tested$importance, direct$importance, label = method)
    expect_identical(attr(tested, "method"), method)
    expect_true(all(is.finite(attr(tested, "null_importance"))), label = method)
    set.seed(3)
    path <- group_selection_path(rf, x, data$y, groups, method = method, threads = 1,
                                 progress = FALSE,
                                 conditioning = if (method == "conditional") list(a = "b"))
    expect_identical(attr(path, "method"), method)
    expect_identical(path$weakest_importance[1], min(direct$importance), label = method)
  }
})

test_that("every kind of forest and measure, and the future backend, take the same path", {
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  set.seed(8)
  n <- 120
  x <- data.frame(a = rnorm(n), c = rnorm(n))
  x$b <- x$a + rnorm(n, sd = 0.3)
  class <- factor(ifelse(x$a + x$c + rnorm(n) > 0, "u", "v"))
  time <- stats::rexp(n, exp(x$a))
  status <- stats::rbinom(n, 1, 0.7)
  data <- cbind(x, class = class, time = time, status = status)
  grow <- function(formula, ...) {
    ranger::ranger(formula, data, num.trees = 12, keep.inbag = TRUE, num.threads = 1, seed = 8,
                   ...)
  }
  kinds <- list(
    list(forest = grow(class ~ a + b + c), y = class, by_class = TRUE),
    list(forest = grow(class ~ a + b + c, probability = TRUE), y = class, by_class = TRUE),
    list(forest = grow(survival::Surv(time, status) ~ a + b + c), y = survival::Surv(time, status),
         by_class = FALSE, measure = "uno")
  )
  groups <- list(a = "a", b = "b", c = "c")
  none <- list(a = character(), b = character(), c = character())
  for (kind in kinds) {
    for (rng in c("keyed", "r")) {
      importance_with <- function(...) {
        set.seed(9)
        as.data.frame(group_importance(kind$forest, x, kind$y, groups, rng = rng, threads = 3,
                                       by_class = kind$by_class, measure = kind$measure, ...))
      }
      label <- paste(kind$forest$treetype, rng)
      expect_identical(importance_with(method = "conditional", conditioning = none),
                       importance_with(), label = label)
      conditional <- importance_with(method = "conditional")
      expect_true(conditional$importance[1] != importance_with()$importance[1], label = label)
    }
  }
  skip_if_not_installed("future")
  future::plan("multisession", workers = 2)
  on.exit(future::plan("sequential"), add = TRUE)
  for (rng in c("keyed", "r")) {
    on_workers <- lapply(c("threads", "future"), function(backend) {
      set.seed(10)
      imp <- group_importance(kinds[[2]]$forest, x, class, groups, method = "conditional",
                              rng = rng, threads = 1, backend = backend)
      list(imp$importance, attr(imp, "tree_increase"), .Random.seed)
    })
    expect_identical(on_workers[[2]], on_workers[[1]], label = rng)
  }
})

test_that("by default a group conditions on what cluster_groups() finds dependent on it", {
  skip_if_not_installed("ranger")
  set.seed(12)
  n <- 150
  x <- data.frame(a = rnorm(n), c = rnorm(n), e = rnorm(n))
  x$b <- x$a + rnorm(n, sd = 0.6)
  x$d <- x$c * 0.6 + rnorm(n, sd = 0.8)
  x$f <- cut(x$e, c(-Inf, -0.5, 0.5, Inf))
  y <- x$a + x$c + rnorm(n)
  groups <- list(a = "a", cd = c("c", "d"), e = "e", b = "b")
  for (columns in list(c("a", "b", "c", "d", "e"), names(x))) {
    data <- x[columns]
    rf <- ranger::ranger(x = data, y = y, num.trees = 5, keep.inbag = TRUE, num.threads = 1,
                         seed = 1)
    dependence <- cluster_groups(data)$dependence
    for (threshold in c(0.3, 0.5, 0.7)) {
      imp <- group_importance(rf, data, y, groups[vapply(groups, function(g) all(g %in% columns),
                                                         logical(1))],
                              method = "conditional", threshold = threshold, threads = 1)
      for (group in imp$group) {
        members <- groups[[group]]
        strongest <- apply(dependence[members, , drop = FALSE], 2L, max, na.rm = TRUE)
        expected <- columns[strongest >= threshold & !columns %in% members]
        expect_setequal(attr(imp, "conditioning")[[group]], expected)
      }
    }
  }
})
