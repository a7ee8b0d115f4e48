# Ctrl-C as a user presses it: a real SIGINT sent to a child R process while
# group_importance() runs on several threads, with and without the progress
# bar showing. The interrupt must reach a tryCatch(interrupt = ) handler,
# nothing may be reported as an error, the data must be as given and the
# package must work on afterwards.

interrupted_child <- function(progress, threads) {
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
      group_importance(rf, x, y, as.list(names(x)), progress = progress,
                       threads = threads, chunk_size = if (progress) 2)
    }
    "finished"
  }, interrupt = function(e) "interrupted")
  cat("outcome:", outcome, "\n")
  cat("unchanged:", identical(x, before), "\n")
  again <- group_importance(rf, x, y, list("V1"), threads = threads)
  cat("works on:", is.finite(again$importance), "\n")
}

run_interrupted <- function(progress, threads, delay) {
  child <- callr::r_bg(interrupted_child, list(progress = progress, threads = threads),
                       stdout = "|", stderr = "2>&1")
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
      run <- run_interrupted(progress, threads = 4, delay = delay)
      label <- paste("progress", progress, "after", delay, "s:", run$output)
      expect_match(run$output, "outcome: interrupted", label = label)
      expect_match(run$output, "unchanged: TRUE", label = label)
      expect_match(run$output, "works on: TRUE", label = label)
      expect_no_match(run$output, "Error|Warning", label = label)
      expect_identical(run$status, 0L, label = label)
      expect_lt(run$seconds, 5)
    }
  }
})
