# backend = "future": the workers of each plan must give the local call's
# bits and leave R's generator where the local call leaves it.

future_data <- function(n = 150) {
  set.seed(21)
  x <- data.frame(a = rnorm(n), b = rnorm(n), c = runif(n), d = rnorm(n),
                  f = factor(sample(c("p", "q", "r"), n, replace = TRUE)))
  x$y <- x$a - 2 * x$b + x$c * x$d + (x$f == "q") + rnorm(n, sd = 0.3)
  x$class <- factor(ifelse(x$a + x$b + (x$f == "r") > 0.2, "yes", "no"))
  x
}

future_groups <- list(ab = c("a", "b"), cd = c("c", "d"), f = "f", bf = c("f", "b"))

# A regression forest with one tree that has no out-of-bag case, and a
# classification forest; both with an odd number of trees, so that the
# blocks of two workers differ in size.
future_forests <- function(data) {
  set.seed(22)
  grow <- function(response) {
    ranger::ranger(stats::reformulate(c("a", "b", "c", "d", "f"), response), data = data,
                   num.trees = 15, keep.inbag = TRUE, num.threads = 1,
                   respect.unordered.factors = "partition")
  }
  regression <- as_quorvane_forest(grow("y"), data = data)
  regression$inbag[, 4] <- 1L
  list(y = regression, class = as_quorvane_forest(grow("class"), data = data))
}

# The result and the generator state after it, from set.seed(seed). The
# training-data check is off: it would rightly flag the altered in-bag
# record.
seeded_importance <- function(seed, ...) {
  set.seed(seed)
  result <- group_importance(..., progress = FALSE, check = FALSE)
  attr(result, "call") <- NULL
  list(result = result, state = .Random.seed)
}

# Evaluates `code` under the plan that set_plan() sets, then returns to the
# plan in force before.
with_plan <- function(set_plan, code) {
  old <- set_plan()
  on.exit(future::plan(old), add = TRUE)
  code
}

test_that("every plan gives the local call's bits and generator state", {
  skip_if_not_installed("future")
  skip_if_not_installed("ranger")
  data <- future_data()
  forests <- future_forests(data)
  # Two local threads; the workers take their own default (one thread on a
  # multisession worker).
  runs <- expand.grid(response = names(forests), rng = c("keyed", "r"),
                      stringsAsFactors = FALSE)
  expected <- lapply(seq_len(nrow(runs)), function(k) {
    seeded_importance(31, forests[[runs$response[k]]], data, data[[runs$response[k]]],
                      future_groups, rng = runs$rng[k], threads = 2)
  })
  plans <- list(
    sequential = function() future::plan(future::sequential),
    multisession = function() future::plan(future::multisession, workers = 2),
    cluster = function() {
      future::plan(future::cluster, workers = c("localhost", "localhost"),
                   rscript_libs = .libPaths())
    }
  )
  for (name in names(plans)) {
    if (name != "sequential") skip_on_cran()
    with_plan(plans[[name]], for (k in seq_len(nrow(runs))) {
      computed <- seeded_importance(31, forests[[runs$response[k]]], data,
                                    data[[runs$response[k]]], future_groups,
                                    rng = runs$rng[k], backend = "future")
      expect_identical(computed, expected[[k]],
                       label = paste(name, runs$response[k], runs$rng[k]))
    })
  }
})

test_that("a worker's error surfaces with its message, a lost worker with a clear error", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("ranger")
  data <- future_data()
  forest <- future_forests(data)$y
  # Each worker's copy of the chunk routine is replaced at its start-up, so
  # the fault happens on the worker only.
  faults <- list(
    list(fault = quote(stop("disk full on node 3")),
         message = "failed on trees 1-8.*disk full on node 3"),
    list(fault = quote(tools::pskill(Sys.getpid(), tools::SIGKILL)),
         message = "did not return trees 1-8.*No result is returned")
  )
  for (case in faults) {
    startup <- bquote({
      loadNamespace("Quorvane")
      utils::assignInNamespace("tree_range_rises", function(...) .(case$fault), "Quorvane")
    })
    faulty_workers <- function() {
      future::plan(future::cluster, workers = c("localhost", "localhost"),
                   rscript_libs = .libPaths(), rscript_startup = startup)
    }
    with_plan(faulty_workers, {
      set.seed(5)
      before <- .Random.seed
      error <- expect_error(group_importance(forest, data, data$y, future_groups,
                                             progress = FALSE, check = FALSE,
                                             backend = "future"),
                            case$message, class = "quorvane_error_worker")
      # The class of earlier versions stays, for the handlers written for it.
      expect_identical(class(error)[1:3],
                       c("quorvane_error_worker", "quorvane_worker_error", "quorvane_error"))
      expect_identical(.Random.seed, before)
    })
  }
})

test_that("blocks cover the trees in order, one per worker and at most one per tree", {
  cases <- list(
    list(trees = 15, workers = 2, first = c(0L, 8L), count = c(8L, 7L)),
    list(trees = 3, workers = 8, first = 0:2, count = rep(1L, 3)),
    list(trees = 4, workers = Inf, first = 0:3, count = rep(1L, 4)),
    list(trees = 5, workers = 1, first = 0L, count = 5L)
  )
  for (case in cases) {
    blocks <- tree_blocks(case$trees, case$workers)
    expect_identical(blocks$first, case$first)
    expect_identical(blocks$count, case$count)
  }
})

test_that("progress reaches every tree through progressr", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
  skip_if_not_installed("ranger")
  data <- future_data()
  forest <- future_forests(data)$class
  steps <- 0
  # progressr reports only where enabled, by default in interactive sessions.
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  with_plan(function() future::plan(future::multisession, workers = 2), {
    withCallingHandlers(
      group_importance(forest, data, data$class, future_groups, progress = TRUE,
                       check = FALSE, backend = "future"),
      progression = function(p) if (identical(p$type, "update")) steps <<- steps + p$amount
    )
  })
  expect_identical(steps, as.double(forest$n_trees))
})

test_that("backend must be one of its choices", {
  data <- future_data(20)
  expect_error(group_importance(NULL, data, data$y, future_groups, backend = "gpu"),
               "`backend` must be \"threads\" or \"future\"")
})

# Replaces a function of the package's namespace until the calling frame
# ends.
local_package_function <- function(name, value, frame = parent.frame()) {
  original <- utils::getFromNamespace(name, "Quorvane")
  utils::assignInNamespace(name, value, "Quorvane")
  withr::defer(utils::assignInNamespace(name, original, "Quorvane"), envir = frame)
  original
}

test_that("each block carries only its trees and gives the local bits of every kind", {
  skip_if_not_installed("future")
  skip_if_not_installed("ranger")
  skip_if_not_installed("survival")
  data <- future_data()
  forests <- future_forests(data)
  set.seed(23)
  probability <- as_quorvane_forest(
    ranger::ranger(class ~ a + b + c + d + f, data = data, num.trees = 13, keep.inbag = TRUE,
                   num.threads = 1, probability = TRUE),
    data = data
  )
  survival_data <- tied_survival_data(60, 4)
  survival_forest <- as_quorvane_forest(grow_survival(survival_data), data = survival_data)
  cases <- list(
    list(forest = forests$y, x = data, y = data$y, groups = future_groups),
    list(forest = forests$y, x = data, y = data$y, groups = future_groups,
         method = "conditional"),
    list(forest = forests$class, x = data, y = data$class, groups = future_groups,
         by_class = TRUE),
    list(forest = probability, x = data, y = data$class, groups = future_groups),
    list(forest = survival_forest, x = survival_data,
         y = survival::Surv(survival_data$time, survival_data$status),
         groups = list(a = "a", bd = c("b", "d")), measure = "brier"),
    with(forest_with_directions(3), list(forest = forest, x = data, y = data$y,
                                         groups = list(a = "a", bd = c("b", "d"), e = "e")))
  )
  # Three blocks under the sequential plan, so that the blocks run in this
  # process and what each receives can be looked at.
  blocks_of <- local_package_function("tree_blocks", function(n_trees, n_workers, unit = 1L) {
    blocks_of(n_trees, 3, unit)
  })
  received <- list()
  run_block <- local_package_function("run_tree_block", function(block) {
    received[[length(received) + 1L]] <<- block
    run_block(block)
  })
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  for (case in cases) {
    for (rng in c("keyed", "r")) {
      label <- paste(case$forest$type, case$method %||% "", case$measure %||% "", rng)
      received <- list()
      expected <- do.call(seeded_importance, c(list(41), case, rng = rng, threads = 2))
      computed <- do.call(seeded_importance, c(list(41), case, rng = rng, backend = "future"))
      expect_identical(computed, expected, label = label)
      forest <- case$forest
      expect_length(received, 3L)
      for (block in received) {
        trees <- block$first + seq_len(block$count)
        slots <- (block$first * forest$node_capacity) + seq_len(block$count * forest$node_capacity)
        expect_identical(block$forest$n_trees, block$count, label = label)
        expect_identical(unname(block$forest$inbag), unname(forest$inbag[, trees, drop = FALSE]),
                         label = label)
        expect_identical(block$forest$split_point, forest$split_point[slots], label = label)
        if (is.list(block$response) && !is.null(block$response$node_survival)) {
          expect_identical(nrow(block$response$node_survival), length(slots), label = label)
        }
      }
      # The blocks together carry one forest's node arrays and in-bag
      # record, not one each (three would be three times the forest; each
      # block's own names and attributes weigh on a forest of a few trees).
      whole <- length(serialize(forest, NULL))
      shipped <- sum(vapply(received, function(block) length(serialize(block$forest, NULL)), 0))
      expect_lt(shipped, 1.5 * whole)
    }
  }
})
