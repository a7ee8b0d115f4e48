# The walk floor of W4 and how near the keyed engine comes to it:
#
#   Rscript bench/walk_floor.R <library> [<other library> ...]
#
# Grows W4 (bench/workloads.R) with 100 trees, counts the node visits an
# exact incremental method needs (walk_floor.cpp: baseline walks, checks at
# the group's splits, re-walks from the first changed split), measures the
# rate of plain baseline walks on 3 threads and on all (through the packed
# preorder nodes; the floor is the visits at that rate), and times the keyed
# call (check off) of every library given, each in a fresh R process, in
# turns, so that the libraries share the machine's load; then the peak
# memory above the inputs of a call on all threads with the check on
# (peak_memory.R). Environment: QUORVANE_TREES (100), QUORVANE_REPEATS (3).

script_dir <- function() {
  file_arg <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg[[1]])))
}

bench_dir <- script_dir()
root <- dirname(bench_dir)
source(file.path(bench_dir, "workloads.R"))
libraries <- normalizePath(commandArgs(trailingOnly = TRUE))
if (length(libraries) == 0L) stop("Name at least one library.", call. = FALSE)
cores <- parallel::detectCores()
trees <- as.integer(Sys.getenv("QUORVANE_TREES", "100"))
repeats <- as.integer(Sys.getenv("QUORVANE_REPEATS", "3"))
thread_counts <- unique(c(3L, cores))
work <- tempfile("quorvane-walk-")
dir.create(work)

compile_walk_floor <- function() {
  build <- file.path(work, "floor")
  dir.create(build)
  file.copy(file.path(bench_dir, "walk_floor.cpp"), build)
  writeLines(sprintf("PKG_CPPFLAGS = -DR_NO_REMAP -I%s -I%s\nCXX_STD = CXX17",
                     shQuote(file.path(root, "src")), shQuote(system.file("include", package = "sitmo"))),
             file.path(build, "Makevars"))
  old <- setwd(build)
  on.exit(setwd(old))
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", "walk_floor.so",
                                                     "walk_floor.cpp"))
  if (status != 0L) stop("walk_floor.cpp did not compile.", call. = FALSE)
  dyn.load(file.path(build, "walk_floor.so"))
}

workload <- deep_workload()
x <- workload$x
y <- workload$y
groups_label <- names(workload$groups)[2]
groups <- lapply(workload$groups[[groups_label]], function(members) names(x)[members + 1L])
settings <- workload$settings
settings$num.trees <- trees
rf <- do.call(ranger::ranger, c(list(x = x, y = y, keep.inbag = TRUE, num.threads = cores,
                                     verbose = FALSE), settings))
library(Quorvane, lib.loc = libraries[[1]])
forest <- as_quorvane_forest(rf, data = x)
call_file <- file.path(work, "call.rds")
saveRDS(list(forest = forest, x = x, y = y, groups = groups), call_file, compress = FALSE)
case_mb <- sum(vapply(x, function(column) as.numeric(utils::object.size(column)), 0)) / 2^20

compile_walk_floor()
walk_floor <- function(threads) {
  members <- unlist(workload$groups[[groups_label]], use.names = FALSE)
  sizes <- lengths(workload$groups[[groups_label]])
  dims <- c(nrow(x), ncol(x), forest$n_trees, forest$node_capacity, forest$max_categories,
            length(sizes), threads)
  out <- .C("benchWalkFloor", as.integer(dims), as.double(as.matrix(x)),
            forest$tree_node_count, forest$left_child, forest$right_child, forest$node_status,
            forest$split_point, forest$split_var, forest$inbag, forest$n_categories,
            as.integer(sizes), as.integer(members), visits = double(4), seconds = double(2))
  rates <- out$visits[4] / out$seconds
  list(visits = out$visits[1:3], slot_rate = rates[1], rate = rates[2],
       floor = sum(out$visits[1:3]) / rates[2])
}

child <- file.path(work, "time_call.R")
writeLines(c(
  "argv <- commandArgs(trailingOnly = TRUE)",
  "library(Quorvane, lib.loc = argv[[1]])",
  "call <- readRDS(argv[[2]])",
  "set.seed(7)",
  "started <- proc.time()[['elapsed']]",
  "invisible(group_importance(call$forest, call$x, call$y, call$groups, threads = as.integer(argv[[3]]),",
  "                           rng = 'keyed', check = FALSE, progress = FALSE))",
  "cat(proc.time()[['elapsed']] - started, '\\n')"
), child)
time_call <- function(lib, threads) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(child), shQuote(lib), shQuote(call_file), threads), stdout = TRUE)
  as.numeric(out[length(out)])
}
peak_mb <- function(lib) {
  peak_file <- file.path(work, "peak.rds")
  saveRDS(list(forest = forest, x = x, y = y, groups = groups,
               args = list(threads = cores, progress = FALSE, check = TRUE)), peak_file,
          compress = FALSE)
  kb <- system2(file.path(R.home("bin"), "Rscript"),
                c(shQuote(file.path(bench_dir, "peak_memory.R")), shQuote(lib),
                  shQuote(peak_file)),
                stdout = TRUE, env = "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4096")
  as.numeric(kb[length(kb)]) / 1024
}

cat(sprintf("W4, %d trees, %s; case data %.1f MB; load %s\n", trees, groups_label, case_mb,
            paste(readLines("/proc/loadavg"), collapse = "")))
for (threads in thread_counts) {
  floor <- walk_floor(threads)
  if (threads == thread_counts[[1]]) {
    cat(sprintf("visits: baseline %.3g, checks %.3g, re-walks %.3g, total %.3g\n",
                floor$visits[1], floor$visits[2], floor$visits[3], sum(floor$visits)))
  }
  times <- matrix(NA_real_, repeats, length(libraries))
  for (r in seq_len(repeats)) {
    for (l in seq_along(libraries)) times[r, l] <- time_call(libraries[[l]], threads)
  }
  best <- apply(times, 2, min)
  cat(sprintf(paste("%2d threads: walk rate %.3g visits/s packed (%.3g through the slot arrays),",
                    "floor %.3f s; load %s\n"), threads, floor$rate, floor$slot_rate, floor$floor,
              paste(readLines("/proc/loadavg"), collapse = "")))
  for (l in seq_along(libraries)) {
    cat(sprintf("  %s: keyed %.3f s (best of %d), %.2f x floor\n", libraries[[l]], best[[l]],
                repeats, best[[l]] / floor$floor))
  }
}
for (lib in libraries) {
  mb <- peak_mb(lib)
  cat(sprintf("peak above inputs, %d threads, check on: %s %.1f MB = %.2f x case data\n",
              cores, lib, mb, mb / case_mb))
}
