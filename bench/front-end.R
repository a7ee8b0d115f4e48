# Benchmark of the per-call cost of group_importance() that does not depend
# on the trees. Run from anywhere with
#
#   Rscript bench/front-end.R BASELINE_LIBRARY [repetitions]
#
# BASELINE_LIBRARY is a library holding another build of Quorvane (say, of
# the main branch) to compare with. The script installs the package from
# this checkout into a temporary library, grows forests of 1 and 5 trees
# with ranger on wide data (W5: 2000 cases x 20,000 predictors, as
# singletons and as 2,000 groups of 10; 1000 cases x 100,000 predictors as
# singletons; W1a: 1000 cases x 200 predictors as singletons, a small
# problem), so that the engine's part of a call is small, and times
# group_importance() on each with both builds, the ranger forest passed as
# it is: with the training-data check on (as users run it) on 3 threads,
# and with `check = FALSE` on 15 threads, where the front end is all that
# is left.
# Every timing is the median of 7 calls in a fresh R process after one
# call of warm-up; the two builds alternate, and the ratio is formed per
# repetition. The cost that does not depend on the trees is the time of
# the 1-tree call less the time a tree adds (a quarter of the difference
# between the 5-tree and the 1-tree calls). The load average is printed
# with each row, since other work on the machine inflates both builds'
# times.

# Rscript passes this file as --file=; the other bench parts lie beside it.
file_arg <- grep("^--file=", commandArgs(), value = TRUE)[1]
bench_dir <- dirname(normalizePath(sub("^--file=", "", file_arg)))
root <- dirname(bench_dir)
for (part in c("setup.R", "workloads.R")) source(file.path(bench_dir, part))
if (!requireNamespace("ranger", quietly = TRUE)) stop("The benchmark needs ranger.", call. = FALSE)
arguments <- commandArgs(trailingOnly = TRUE)
if (length(arguments) < 1L || !dir.exists(file.path(arguments[1], "Quorvane"))) {
  stop("Give a library holding the baseline build of Quorvane as the first argument.",
       call. = FALSE)
}
baseline_lib <- normalizePath(arguments[1])
repetitions <- if (length(arguments) >= 2L) as.integer(arguments[2]) else 3L

work <- tempfile("quorvane-bench-")
dir.create(work)
cat("Installing Quorvane from", root, "\n")
current_lib <- install_package(root, work)

# The data, the forests of 1 and 5 trees and the groupings of one
# workload, written once for the processes that time it.
write_workload <- function(label, x, y, groupings) {
  forests <- lapply(c(1L, 5L), function(trees) {
    ranger::ranger(x = x, y = y, num.trees = trees, keep.inbag = TRUE, seed = 1L,
                   num.threads = 3L)
  })
  file <- file.path(work, paste0(label, ".rds"))
  saveRDS(list(x = x, y = y, forests = forests, groupings = groupings), file, compress = FALSE)
  file
}

# Consecutive blocks of `size` column names.
name_blocks <- function(x, size) {
  unname(split(names(x), rep(seq_len(ncol(x) / size), each = size)))
}

timing_script <- file.path(work, "time-calls.R")
writeLines(c(
  "arguments <- commandArgs(trailingOnly = TRUE)",
  "library(Quorvane, lib.loc = arguments[1])",
  "workload <- readRDS(arguments[2])",
  "groups <- workload$groupings[[arguments[3]]]",
  "check <- as.logical(arguments[4])",
  "threads <- as.integer(arguments[5])",
  "median_call <- function(forest) {",
  "  call <- function() {",
  "    group_importance(forest, workload$x, workload$y, groups, threads = threads, check = check)",
  "  }",
  "  invisible(call())",
  "  median(vapply(1:7, function(k) system.time(call())[['elapsed']], 0))",
  "}",
  "cat(vapply(workload$forests, median_call, 0))"
), timing_script)

# The medians of the 1-tree and the 5-tree calls, and the cost without trees.
time_calls <- function(lib, file, grouping, setting) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(timing_script), shQuote(lib), shQuote(file), shQuote(grouping),
                   setting$check, setting$threads),
                 stdout = TRUE)
  seconds <- as.numeric(strsplit(utils::tail(out, 1L), " ")[[1]])
  c(one = seconds[1], five = seconds[2], fixed = seconds[1] - (seconds[2] - seconds[1]) / 4)
}

load_average <- function() {
  if (!file.exists("/proc/loadavg")) return(NA_character_)
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}

set.seed(505)
w5 <- numeric_frame(2000, 20000)
w5_file <- write_workload("W5", w5, drop(as.matrix(w5[, 1:50]) %*% rep(c(1, -1), 25)) +
                            rnorm(2000),
                          list(singletons = as.list(names(w5)), `groups of 10` = name_blocks(w5, 10)))
rm(w5)
wide <- numeric_frame(1000, 100000)
wide_file <- write_workload("wide", wide, wide$x1 - wide$x2 + rnorm(1000),
                            list(singletons = as.list(names(wide))))
rm(wide)
small <- numeric_frame(1000, 200)
small_file <- write_workload("W1a", small, 2 * small$x1 - 1.5 * small$x2 + rnorm(1000),
                             list(singletons = as.list(names(small))))
rm(small)
invisible(gc())

rows <- list(
  list(label = "W5: 20,000 groups of 1", file = w5_file, grouping = "singletons"),
  list(label = "W5: 2,000 groups of 10", file = w5_file, grouping = "groups of 10"),
  list(label = "1000 x 100,000: 100,000 groups of 1", file = wide_file, grouping = "singletons"),
  list(label = "W1a: 200 groups of 1", file = small_file, grouping = "singletons")
)
settings <- list(
  list(label = "check = TRUE, 3 threads", check = TRUE, threads = 3L),
  list(label = "check = FALSE, 15 threads", check = FALSE, threads = 15L)
)
shown <- function(times) {
  paste(sprintf("%.1f", 1000 * apply(times, 1L, stats::median)), collapse = " / ")
}
for (setting in settings) {
  cat(sprintf("\nPer-call cost of group_importance(), %s (ms; medians of 7 calls, %d repetitions)\n",
              setting$label, repetitions))
  cat(sprintf("%-38s %24s %24s %22s  %s\n", "workload", "baseline 1 / 5 / fixed",
              "current 1 / 5 / fixed", "ratio 5 trees / fixed", "load average"))
  for (row in rows) {
    baseline <- current <- matrix(NA_real_, 3L, repetitions)
    for (r in seq_len(repetitions)) {
      # The builds alternate which goes first.
      if (r %% 2L == 1L) {
        baseline[, r] <- time_calls(baseline_lib, row$file, row$grouping, setting)
        current[, r] <- time_calls(current_lib, row$file, row$grouping, setting)
      } else {
        current[, r] <- time_calls(current_lib, row$file, row$grouping, setting)
        baseline[, r] <- time_calls(baseline_lib, row$file, row$grouping, setting)
      }
    }
    ratios <- baseline / current
    cat(sprintf("%-38s %24s %24s %10.1fx / %7.1fx  %s\n", row$label, shown(baseline),
                shown(current), stats::median(ratios[2, ]), stats::median(ratios[3, ]),
                load_average()))
  }
}
unlink(work, recursive = TRUE)
