# Ctrl-C as a user presses it: a real SIGINT sent to a child R process while
# group_importance() runs on several threads, with and without the progress
# bar showing, and while the training-data check runs on one. The interrupt
# must reach a tryCatch(interrupt = ) handler, nothing may be reported as an
# error, the data and R's generator must be as they were before the call and
# the package must work on afterwards. An error R raises while the call asks
# about interrupts (an expired setTimeLimit()) must reach tryCatch(error = ).

interrupted_child <- function(progress, threads, rng) {
  library(Quorvane)
  set.seed(1)
  n <- 3000
  x <- as.data.frame(matrix(rnorm(n * 40), n))
  y <- x$V1 + rnorm(n)
  rf <- ranger::ranger(x = x, y = y, num.trees = 400, keep.inbag = TRUE,
                       num.threads = 2, seed = 1)
  options(cli.progress_show_after = 0)
  before <- x
  # A first call loads the package's functions, which R loads lazily: an
  # interrupt during a lazy load makes R warn when the load is restarted.
  group_importance(rf, x, y, list("V1"), threads = threads, progress = progress)
  cat("ready\n")
  started <- Sys.time()
  # Calls one after the other, so that the signal lands in one of them
  # however fast the machine is.
  outcome <- tryCatch({
    for (k in 1:100) {
      seed_before <- .Random.seed
      group_importance(rf, x, y, as.list(names(x)), progress = progress,
                       threads = threads, chunk_size = if (progress) 2, rng = rng)
    }
    "finished"
  }, interrupt = function(e) "interrupted")
  cat("outcome:", outcome, "\n")
  cat("unchanged:", identical(x, before), "\n")
  cat("generator as before the call:", identical(.Random.seed, seed_before), "\n")
  again <- group_importance(rf, x, y, list("V1"), threads = threads)
  cat("works on:", is.finite(again$importance), "\n")
}

run_interrupted <- function(delay, child_function = interrupted_child, ...) {
  child <- callr::r_bg(child_function, list(...), stdout = "|", stderr = "2>&1")
  on.exit(child$kill(), add = TRUE)
  output <- ""
  deadline <- Sys.time() + 60
  while (!grepl("ready", output) && Sys.time() < deadline) {
    child$poll_io(1000)
    output <- paste0(output, child$read_output())
  }
  Sys.sleep(delay)
  signalled <- Sys.time()
  child$interrupt()
  while (!grepl("outcome", output) && child$is_alive() && Sys.time() < signalled + 30) {
    child$poll_io(50)
    output <- paste0(output, child$read_output())
  }
  answered <- as.numeric(difftime(Sys.time(), signalled, units = "secs"))
  child$wait(30000)
  list(output = paste0(output, child$read_all_output()), seconds = answered,
       status = child$get_exit_status())
}

test_that("Ctrl-C during a threaded call ends cleanly every time, progress bar or not", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if_not_installed("ranger")
  skip_on_os("windows")
  for (progress in c(FALSE, TRUE)) {
    for (delay in c(0.2, 0.7, 1.2)) {
      rng <- if (delay == 0.7) "keyed" else "r"
      run <- run_interrupted(delay, progress = progress, threads = 4, rng = rng)
      label <- paste("progress", progress, "rng", rng, "after", delay, "s:", run$output)
      expect_match(run$output, "outcome: interrupted", label = label)
      expect_match(run$output, "unchanged: TRUE", label = label)
      expect_match(run$output, "generator as before the call: TRUE", label = label)
      expect_match(run$output, "works on: TRUE", label = label)
      expect_no_match(run$output, "Error|Warning", label = label)
      expect_identical(run$status, 0L, label = label)
      expect_lt(run$seconds, 5)
    }
  }
})

# A forest whose training-data check takes seconds on one thread (deep
# trees over many cases), while the permutation of its one group is short.
checked_child <- function() {
  library(Quorvane)
  set.seed(1)
  n <- 20000
  x <- as.data.frame(matrix(rnorm(n * 10), n))
  y <- x$V1 + rnorm(n)
  rf <- ranger::ranger(x = x, y = y, num.trees = 500, keep.inbag = TRUE, num.threads = 2,
                       seed = 1, mtry = 1, splitrule = "extratrees", num.random.splits = 1)
  forest <- as_quorvane_forest(rf, data = x)
  # The package's functions loaded (see interrupted_child()) on a small forest.
  small <- ranger::ranger(x = x[1:200, ], y = y[1:200], num.trees = 5, keep.inbag = TRUE,
                          num.threads = 1, seed = 1)
  group_importance(small, x[1:200, ], y[1:200], list("V1"), threads = 1)
  cat("ready\n")
  outcome <- tryCatch({
    for (k in 1:20) group_importance(forest, x, y, list("V1"), threads = 1, progress = FALSE)
    "finished"
  }, interrupt = function(e) "interrupted")
  cat("outcome:", outcome, "\n")
}

# Conversions of a large forest on one thread, one after the other.
converting_child <- function() {
  library(Quorvane)
  set.seed(1)
  n <- 2000
  x <- as.data.frame(matrix(rnorm(n * 10), n))
  rf <- ranger::ranger(x = x, y = x$V1 + rnorm(n), num.trees = 1000, keep.inbag = TRUE,
                       num.threads = 2, seed = 1, min.node.size = 1)
  options(Quorvane.threads = 1)
  as_quorvane_forest(ranger::ranger(x = x[1:50, ], y = x$V1[1:50], num.trees = 2,
                                    keep.inbag = TRUE, num.threads = 1))
  cat("ready\n")
  outcome <- tryCatch({
    for (k in 1:50) as_quorvane_forest(rf)
    "finished"
  }, interrupt = function(e) "interrupted")
  cat("outcome:", outcome, "\n")
}

test_that("Ctrl-C during the training-data check or a conversion on one thread ends it at once", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if_not_installed("ranger")
  skip_on_os("windows")
  for (child in list(check = checked_child, conversion = converting_child)) {
    run <- run_interrupted(0.3, child)
    expect_match(run$output, "outcome: interrupted", label = run$output)
    expect_no_match(run$output, "Error|Warning", label = run$output)
    # Work that did not ask would run on for some 3 seconds.
    expect_lt(run$seconds, 1.5)
  }
})

# A call of about a second under a time limit of a fraction of it.
timed_out_child <- function(rng) {
  library(Quorvane)
  set.seed(1)
  n <- 4000
  x <- as.data.frame(matrix(rnorm(n * 40), n))
  y <- x$V1 + rnorm(n)
  rf <- ranger::ranger(x = x, y = y, num.trees = 600, keep.inbag = TRUE, num.threads = 2,
                       seed = 1)
  forest <- as_quorvane_forest(rf, data = x)
  group_importance(forest, x, y, list("V1"), threads = 2)
  before <- .Random.seed
  started <- Sys.time()
  caught <- tryCatch({
    setTimeLimit(elapsed = 0.3, transient = TRUE)
    group_importance(forest, x, y, as.list(names(x)), threads = 2, rng = rng,
                     progress = FALSE, check = FALSE)
    "finished"
  }, error = function(e) paste("error:", conditionMessage(e)),
  interrupt = function(e) "interrupt")
  setTimeLimit()
  list(caught = caught, seconds = as.numeric(difftime(Sys.time(), started, units = "secs")),
       generator_restored = identical(.Random.seed, before))
}

test_that("a time limit expiring inside a call is an error tryCatch(error = ) catches", {
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if_not_installed("ranger")
  for (rng in c("keyed", "r")) {
    run <- callr::r(timed_out_child, list(rng = rng))
    expect_match(run$caught, "^error: .*time limit", label = rng)
    expect_true(run$generator_restored, label = rng)
    expect_lt(run$seconds, 0.9)
  }
})
