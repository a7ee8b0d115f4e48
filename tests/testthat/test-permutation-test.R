test_that("the test follows its definition: regrown forests on permuted responses", {
  skip_if_not_installed("ranger")
  case <- small_case(n = 80, num.trees = 15)
  groups <- list(ab = c("a", "b"), a = c("a", "a2"), c = "c", df = c("d", "f"))
  grow <- function(x, y) {
    ranger::ranger(x = x, y = y, num.trees = 15, keep.inbag = TRUE, num.threads = 1,
                   seed = sample.int(1000, 1))
  }
  set.seed(9)
  expect_warning(
    result <- group_importance_test(case$forest, case$x, case$y, groups, n_permutations = 9,
                                    grow = grow, p_adjust = "BH", chunk_size = 4),
    "no BH-adjusted p-value can fall below 0.05"
  )
  after <- .Random.seed

  set.seed(9)
  observed <- group_importance(case$forest, case$x, case$y, groups)$importance
  null <- t(vapply(1:9, function(b) {
    permuted <- case$y[sample.int(80)]
    group_importance(grow(case$x, permuted), case$x, permuted, groups)$importance
  }, double(4)))
  p_value <- (1 + colSums(null >= rep(observed, each = 9))) / 10

  expect_identical(.Random.seed, after)
  expect_s3_class(result, c("quorvane_importance_test", "quorvane_importance"))
  expect_identical(result$importance, observed)
  expect_identical(unname(attr(result, "null_importance")), null)
  expect_identical(result$p_value, p_value)
  expect_identical(result$p_adjusted, stats::p.adjust(p_value, "BH"))
  expect_lt(result$p_value[1], 0.2)
  expect_output(print(result), "9 regrown forests .* p_adjusted: BH")
})

test_that("ranger forests are regrown with their own settings, reproducibly", {
  skip_if_not_installed("ranger")
  case <- small_case(n = 80)
  x <- case$x
  classes <- factor(case$y > 0, labels = c("low", "high"))
  settings <- list(
    list(y = case$y, num.trees = 12, mtry = 2, min.node.size = 7, splitrule = "extratrees",
         num.random.splits = 3, replace = FALSE, sample.fraction = 0.5,
         respect.unordered.factors = "partition", max.depth = 4),
    list(y = classes, num.trees = 10, splitrule = "gini", respect.unordered.factors = "order"),
    list(y = case$y, num.trees = 10, respect.unordered.factors = "ignore")
  )
  for (s in settings) {
    rf <- do.call(ranger::ranger, c(list(x = x), s, list(keep.inbag = TRUE, num.threads = 1)))
    grower <- ranger_grower(rf, NULL)
    set.seed(1)
    again <- grower(x, s$y)
    set.seed(1)
    twice <- grower(x, s$y)
    expect_identical(twice$predictions, again$predictions)
    for (field in c("num.trees", "mtry", "min.node.size", "splitrule", "replace", "treetype")) {
      expect_identical(again[[field]], rf[[field]])
    }
    expect_identical(again$call$respect.unordered.factors, s$respect.unordered.factors)
    expect_identical(dim(again$inbag.counts[[1]]), dim(rf$inbag.counts[[1]]))
    # Not all versions record these: read them from the call of the regrown forest.
    for (field in intersect(names(s), c("sample.fraction", "num.random.splits", "max.depth"))) {
      expect_identical(eval(again$call[[field]]), s[[field]])
    }
  }
  # Fewer predictors: a chosen mtry shrinks to fit.
  rf <- ranger::ranger(x = x, y = case$y, num.trees = 5, mtry = 4, keep.inbag = TRUE, num.threads = 1)
  expect_identical(ranger_grower(rf, NULL)(x[c("a", "b")], case$y)$mtry, 2)
})

test_that("the test is reproducible under set.seed() and refuses what it cannot do", {
  skip_if_not_installed("ranger")
  case <- small_case(n = 60, num.trees = 8)
  run <- function() {
    expect_warning(tested <- group_importance_test(case$forest, case$x, case$y,
                                                   list(a = "a", f = "f"), n_permutations = 3),
                   "can fall below")
    tested
  }
  set.seed(3)
  first <- run()
  set.seed(3)
  expect_identical(run(), first)

  weighted <- ranger::ranger(x = case$x, y = case$y, num.trees = 5, keep.inbag = TRUE,
                             num.threads = 1, case.weights = rep(1, 60))
  expect_warning(ranger_grower(weighted, NULL), "case.weights")
  converted <- as_quorvane_forest(case$forest)
  expect_snapshot(error = TRUE, {
    group_importance_test(converted, case$x, case$y, list("a"))
    group_importance_test(case$forest, case$x, case$y, list("a"), n_permutations = 0)
    group_importance_test(case$forest, case$x, case$y, list("a"), p_adjust = "tukey")
    group_importance_test(case$forest, case$x, case$y, list("a"), grow = "ranger")
    group_importance_test(case$forest, case$x, case$y, list("a"), n_permutations = 1,
                          grow = function(x, y) stop("no memory"))
  })
})

test_that("too few permutations for any adjusted p-value below 0.05 are warned about, with enough", {
  # The smallest adjusted p-value is 1 / (B + 1) times m for Holm and
  # Bonferroni, times the harmonic sum of 1..m for BY, and 1 / (B + 1)
  # itself for Hochberg, Hommel, BH and none: B + 1 must pass 20 times that
  # factor.
  enough <- list(
    list("holm", 6, 120), list("holm", 1, 20), list("bonferroni", 3, 60), list("BH", 6, 20),
    list("fdr", 2, 20), list("hochberg", 4, 20), list("hommel", 5, 20), list("none", 9, 20),
    list("BY", 2, 30), list("BY", 3, 36), list("BY", 10, 58)
  )
  for (case in enough) {
    method <- case[[1]]
    m <- case[[2]]
    expect_identical(permutations_for_level(m, method, 0.05), case[[3]], label = paste(method, m))
    # At that count all p-values at their least go below 0.05 after
    # adjustment; one fewer, no set of p-values that count can give does.
    expect_lt(min(p.adjust(rep(1 / (case[[3]] + 1), m), method)), 0.05)
    fewer <- case[[3]] - 1
    counts <- matrix(sample(0:3, 200 * m, replace = TRUE), 200)
    smallest <- apply(counts, 1, function(k) min(p.adjust((1 + k) / (1 + fewer), method)))
    expect_true(all(smallest >= 0.05), label = paste(method, m))
    expect_no_warning(warn_unreachable_level(case[[3]], m, method, NULL, 0.05))
    expect_warning(warn_unreachable_level(fewer, m, method, NULL, 0.05), as.character(case[[3]]))
  }

  skip_if_not_installed("ranger")
  case <- small_case(n = 60, num.trees = 5)
  bands <- as.list(names(case$x))
  expect_snapshot(
    group_importance_test(case$forest, case$x, case$y, bands, n_permutations = 1,
                          grow = function(x, y) stop("stopped after the warning")),
    error = TRUE
  )
})

# Besag and Clifford's procedure written out: every group runs until h null
# importances reached its observed one (p = h / L) or all B forests are
# grown (p = (k + 1) / (B + 1)); the forest b is measured on the groups
# still running.
besag_clifford_reference <- function(forest, x, y, groups, grow, n_forests, h) {
  observed <- group_importance(forest, x, y, groups)$importance
  count <- integer(length(groups))
  p_value <- rep(NA_real_, length(groups))
  null <- matrix(NA_real_, n_forests, length(groups))
  for (b in seq_len(n_forests)) {
    running <- which(is.na(p_value))
    if (length(running) == 0L) break
    permuted <- y[sample.int(length(y))]
    null[b, running] <- group_importance(grow(x, permuted), x, permuted, groups[running])$importance
    count[running] <- count[running] + (null[b, running] >= observed[running])
    p_value[running[count[running] >= h]] <- h / b
  }
  open <- is.na(p_value)
  p_value[open] <- (count[open] + 1) / (n_forests + 1)
  list(p_value = p_value, null = null)
}

test_that("the sequential test stops each group after h exceedances and keeps every decision", {
  skip_if_not_installed("ranger")
  set.seed(12)
  n <- 80
  x <- data.frame(a = rnorm(n), b = rnorm(n), c = rnorm(n), d = runif(n))
  y <- 2 * x$a + rnorm(n, sd = 0.5)
  grow <- function(x, y) {
    ranger::ranger(x = x, y = y, num.trees = 8, keep.inbag = TRUE, num.threads = 1,
                   seed = sample.int(1000, 1))
  }
  forest <- grow(x, y)
  groups <- list(a = "a", b = "b", cd = c("c", "d"))
  run <- function(...) {
    group_importance_test(forest, x, y, groups, n_permutations = 60, grow = grow, ...)
  }
  set.seed(13)
  tested <- run(sequential = TRUE, exceedances = 4)
  set.seed(13)
  reference <- besag_clifford_reference(forest, x, y, groups, grow, n_forests = 60, h = 4)
  set.seed(13)
  full <- run()

  regrown <- attr(tested, "sequential")$n_regrown
  stopped <- tested$n_permutations < regrown | tested$p_value == 4 / tested$n_permutations
  expect_true(any(stopped))
  expect_identical(tested$p_value[stopped], reference$p_value[stopped])
  expect_identical(unname(attr(tested, "null_importance")),
                   reference$null[seq_len(regrown), , drop = FALSE])
  # The same decisions as the procedure run to its end, and on this clear
  # case as the test over all 60 forests: the signal group alone.
  decided <- function(p) p.adjust(p, "holm") < 0.05
  expect_identical(tested$p_adjusted < 0.05, decided(reference$p_value))
  expect_identical(tested$p_adjusted < 0.05, full$p_adjusted < 0.05)
  expect_identical(tested$p_adjusted < 0.05, c(TRUE, FALSE, FALSE))
  expect_output(print(tested), "sequential .* 4 exceedances.*of at most 60 forests regrown")

  # Nothing to find: every group is done after a few forests each.
  set.seed(14)
  noise <- group_importance_test(forest, x, y, list(b = "b", c = "c"), n_permutations = 200,
                                 grow = grow, sequential = TRUE, exceedances = 3)
  expect_lt(attr(noise, "sequential")$n_regrown, 60)
  expect_identical(noise$p_value, 3 / noise$n_permutations)

  expect_snapshot(error = TRUE, {
    run(sequential = "yes")
    run(sequential = TRUE, exceedances = 0)
    run(sequential = TRUE, level = 5)
  })
})
