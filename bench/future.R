# Benchmark of backend = "future" on W4 (100,000 x 50 regression, 200
# trees, 10 groups of 5). Run from anywhere with
#
#   Rscript bench/future.R
#
# It installs the package from this checkout into a temporary library,
# grows the forest with ranger and prints, in one run: the local call on 12
# threads against 4 multisession workers of 3 threads each (the ratio is the
# overhead of going through the future framework), for both ways of drawing;
# whether the bits and the generator state agree; what each worker receives
# (its block's trees, against the whole forest); the time per tree; each
# worker's peak memory; and the error a worker killed in the middle of a
# call gives. The machine may be shared, so the
# times are noisy: each call runs `repeats` times and the best is kept.

# Run as a script: its own path comes from Rscript's --file argument.
script_file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
if (length(script_file) == 0L) stop("Run this script with Rscript bench/future.R.", call. = FALSE)
bench_dir <- dirname(normalizePath(script_file[[1]]))
root <- dirname(bench_dir)
source(file.path(bench_dir, "setup.R"))
for (package in c("ranger", "future")) {
  if (!requireNamespace(package, quietly = TRUE)) {
    stop("The benchmark needs ", package, ".", call. = FALSE)
  }
}

repeats <- 2L
local_threads <- 12L
n_workers <- 4L
worker_threads <- 3L

work <- tempfile("quorvane-future-bench-")
dir.create(work)
cat("Installing Quorvane from", root, "\n")
lib <- install_package(root, work)
.libPaths(c(lib, .libPaths()))
library(Quorvane, lib.loc = lib)
cat(sprintf("Cores: %d; local call on %d threads, %d multisession workers x %d threads\n",
            parallel::detectCores(), local_threads, n_workers, worker_threads))

# W4: 100,000 cases x 50 variables, ten carry signal.
set.seed(404)
n <- 100000L
x <- as.data.frame(matrix(rnorm(n * 50), n, 50))
names(x) <- paste0("x", seq_len(50))
y <- 2 * x$x1 - 1.5 * x$x2 + x$x3 * x$x4 + sin(2 * x$x5) +
  0.5 * (x$x6 + x$x7 + x$x8 + x$x9 + x$x10) + rnorm(n)
groups <- split(names(x), rep(seq_len(10), each = 5))
cat("Growing W4 with ranger (200 trees)\n")
rf <- ranger::ranger(x = x, y = y, num.trees = 200, keep.inbag = TRUE, seed = 44,
                     num.threads = local_threads)
forest <- as_quorvane_forest(rf, x)

best_of <- function(f) {
  runs <- lapply(seq_len(repeats), function(k) {
    set.seed(4242)
    started <- proc.time()[["elapsed"]]
    value <- f()
    list(value = value, state = .Random.seed, seconds = proc.time()[["elapsed"]] - started)
  })
  best <- runs[[which.min(vapply(runs, `[[`, 0, "seconds"))]]
  best
}

local_call <- function(rng) {
  best_of(function() {
    group_importance(forest, x, y, groups, rng = rng, check = FALSE,
                     threads = local_threads, progress = FALSE)
  })
}
# Each worker's peak memory during the call is recorded in worker_peaks.
worker_peaks <- NULL
future_call <- function(rng) {
  best_of(function() {
    invisible(lapply(worker_pids, reset_peak))
    result <- group_importance(forest, x, y, groups, rng = rng, check = FALSE,
                               threads = worker_threads, backend = "future", progress = FALSE)
    worker_peaks <<- rbind(worker_peaks, vapply(worker_pids, peak_mb, 0))
    result
  })
}
same <- function(a, b) {
  attr(a$value, "call") <- attr(b$value, "call") <- NULL
  identical(a$value, b$value) && identical(a$state, b$state)
}

# Peak resident memory of a process (Linux), in MB, since it started or
# since reset_peak(pid).
peak_mb <- function(pid) {
  status <- readLines(file.path("/proc", pid, "status"))
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM:", status, value = TRUE))) / 1024
}
reset_peak <- function(pid) writeLines("5", file.path("/proc", pid, "clear_refs"))

future::plan(future::multisession, workers = n_workers, rscript_libs = .libPaths())
worker_pids <- unlist(future::value(lapply(seq_len(n_workers), function(k) {
  future::future({
    Sys.sleep(1)
    Sys.getpid()
  })
})))
stopifnot(length(unique(worker_pids)) == n_workers)
# Loading the package on every worker before timing.
invisible(future::value(lapply(seq_len(n_workers), function(k) {
  future::future(requireNamespace("Quorvane"))
})))
idle_peak <- vapply(worker_pids, peak_mb, 0)

cat("\nW4, 200 trees, 10 groups of 5 (best of", repeats, "runs)\n")
cat(sprintf("%-8s %12s %14s %8s %10s\n", "rng", "local (s)", "future (s)", "ratio", "same bits"))
rows <- lapply(c("keyed", "r"), function(rng) {
  local <- local_call(rng)
  remote <- future_call(rng)
  cat(sprintf("%-8s %12.2f %14.2f %8.2f %10s\n", rng, local$seconds, remote$seconds,
              remote$seconds / local$seconds, same(local, remote)))
  list(rng = rng, local = local$seconds, remote = remote$seconds, same = same(local, remote))
})

mb <- function(object) length(serialize(object, NULL)) / 2^20
columns <- lapply(x, as.double)
# A worker receives its block's trees: the largest block of n_workers, cut
# as the backend cuts it, against the whole forest.
engine <- Quorvane:::measure_fields(Quorvane:::engine_forest(forest))
blocks <- Quorvane:::tree_blocks(forest$n_trees, n_workers)
largest <- which.max(blocks$count)
block_forest <- Quorvane:::forest_tree_block(engine, blocks$first[largest], blocks$count[largest])
cat("\nShipped to each worker (serialized):\n")
cat(sprintf("  case data %.1f MB, response %.1f MB\n", mb(columns), mb(y)))
cat(sprintf("  its block of %d trees %.1f MB (of which in-bag record %.1f MB); the whole forest %.1f MB (in-bag record %.1f MB)\n",
            blocks$count[largest], mb(block_forest), mb(block_forest$inbag), mb(forest),
            mb(forest$inbag)))
keyed_row <- rows[[1]]
cat(sprintf("Time per tree: local %.1f ms on %d threads; a worker's block of %d trees %.1f ms per tree on %d threads\n",
            1000 * keyed_row$local / forest$n_trees, local_threads,
            forest$n_trees / n_workers, 1000 * keyed_row$remote / (forest$n_trees / n_workers),
            worker_threads))
cat(sprintf("Worker peak memory: %.0f MB idle with the package loaded; %.0f to %.0f MB during a call\n",
            max(idle_peak), min(worker_peaks), max(worker_peaks)))

# A worker killed while it computes: a separate R process watches the
# worker's processor time (Linux /proc) and kills it once the worker has
# spent 3 s computing, after its block arrived. The call must stop with the
# package's error, not return.
victim <- worker_pids[[n_workers]]
killer <- sprintf(paste(
  "cpu <- function() sum(as.numeric(scan('/proc/%d/stat', what = '', quiet = TRUE)[14:15])) / 100",
  "start <- cpu(); while (cpu() - start < 3) Sys.sleep(0.05)",
  "tools::pskill(%d, tools::SIGKILL)", sep = "; "), victim, victim)
cat("\nKilling worker", victim, "once it has computed for 3 s\n")
system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(killer)), wait = FALSE)
started <- proc.time()[["elapsed"]]
outcome <- tryCatch({
  group_importance(forest, x, y, groups, threads = worker_threads, backend = "future",
                   check = FALSE, progress = FALSE)
  "returned a result"
}, quorvane_worker_error = function(e) conditionMessage(e))
cat(sprintf("After %.1f s: %s\n", proc.time()[["elapsed"]] - started, outcome))
future::plan(future::sequential)

if (!all(vapply(rows, `[[`, TRUE, "same")) || identical(outcome, "returned a result")) {
  quit(status = 1L)
}
