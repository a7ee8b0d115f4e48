# Benchmark of group_importance(). Run from anywhere with
#
#   Rscript bench/run.R [workload ...]      (W1, W2, W3, W4, W5; default all)
#
# It installs the package from this checkout into a temporary library,
# grows the forests with ranger and prints, for every workload and grouping:
# group_importance() with the keyed generator on all threads and on one,
# with rng = "r" on all threads, ranger's own permutation importance on all
# threads and on one, the serial unif_rand floor of the "r" draws, the time
# of as_quorvane_forest(), the peak memory of a call in a fresh process, and
# the ratios between them within this run, with the targets.

script_dir <- function() {
  file_arg <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  if (length(file_arg) == 0L) stop("Run this script with Rscript bench/run.R.", call. = FALSE)
  dirname(normalizePath(sub("^--file=", "", file_arg[[1]])))
}

bench_dir <- script_dir()
root <- dirname(bench_dir)
for (part in c("setup.R", "workloads.R")) source(file.path(bench_dir, part))
if (!requireNamespace("ranger", quietly = TRUE)) stop("The benchmark needs ranger.", call. = FALSE)

cores <- parallel::detectCores(logical = TRUE)
work <- tempfile("quorvane-bench-")
dir.create(work)
cat("Installing Quorvane from", root, "\n")
lib <- install_package(root, work)
library(Quorvane, lib.loc = lib)
floor_library <- compile_floor(root, work)

elapsed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - started
}
best_of <- function(times, f) min(vapply(seq_len(times), function(k) f(), 0))

# Large workloads are timed once, small ones at their best of three.
repeats_for <- function(x) if (nrow(x) * ncol(x) > 5e6) 1L else 3L

# ranger's per-variable permutation importance: growing with importance =
# "permutation" minus growing the same forest without it, same seed.
ranger_seconds <- function(x, y, settings, threads, repeats) {
  grow <- function(importance) {
    args <- c(list(x = x, y = y, importance = importance, num.threads = threads,
                   keep.inbag = TRUE, verbose = FALSE), settings)
    elapsed(do.call(ranger::ranger, args))
  }
  runs <- lapply(seq_len(repeats), function(k) c(grow("none"), grow("permutation")))
  min(vapply(runs, `[`, 0, 2)) - min(vapply(runs, `[`, 0, 1))
}

draws_of_call <- function(forest, n_groups) {
  n_groups * sum(as.double(colSums(forest$inbag == 0L)))
}

floor_seconds <- function(draws) {
  elapsed(.C("benchHostDraws", as.double(draws), double(1), PACKAGE = floor_library))
}

# The rise of the peak resident set (MB) during one call in a fresh R
# process (peak_memory.R).
peak_megabytes <- function(forest, x, y, groups, args) {
  call_file <- tempfile("call-", tmpdir = work, fileext = ".rds")
  on.exit(unlink(call_file))
  saveRDS(list(forest = forest, x = x, y = y, groups = groups, args = args), call_file,
          compress = FALSE)
  kb <- system2(file.path(R.home("bin"), "Rscript"),
                c(shQuote(file.path(bench_dir, "peak_memory.R")), shQuote(lib), shQuote(call_file)),
                stdout = TRUE, env = "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4096")
  as.numeric(kb[length(kb)]) / 1024
}

benchmark_workload <- function(workload) {
  x <- workload$x
  y <- workload$y
  repeats <- repeats_for(x)
  cat(sprintf("%d cases x %d variables, %d trees\n", nrow(x), ncol(x), workload$settings$num.trees))
  rf <- do.call(ranger::ranger, c(list(x = x, y = y, keep.inbag = TRUE, num.threads = cores,
                                       verbose = FALSE), workload$settings))
  convert <- best_of(repeats, function() elapsed(as_quorvane_forest(rf, data = x)))
  forest <- as_quorvane_forest(rf, data = x)
  cat(sprintf("  conversion %.2f s; ranger at %d threads and at 1\n", convert, cores))
  ranger_all <- ranger_seconds(x, y, workload$settings, cores, repeats)
  ranger_one <- ranger_seconds(x, y, workload$settings, 1L, repeats)
  case_mb <- sum(vapply(x, function(column) as.numeric(utils::object.size(column)), 0)) / 2^20

  rows <- lapply(names(workload$groups), function(label) {
    cat("  ", label, "\n", sep = "")
    groups <- lapply(workload$groups[[label]], function(members) names(x)[members + 1L])
    timed <- function(threads, rng) {
      best_of(repeats, function() {
        set.seed(7)
        elapsed(group_importance(forest, x, y, groups, threads = threads, rng = rng,
                                 progress = FALSE, check = FALSE))
      })
    }
    keyed_all <- timed(cores, "keyed")
    keyed_one <- timed(1L, "keyed")
    r_all <- timed(cores, "r")
    draws <- draws_of_call(forest, length(groups))
    data.frame(
      workload = label, draws = draws, keyed_all = keyed_all, keyed_one = keyed_one,
      r_all = r_all, floor = best_of(repeats, function() floor_seconds(draws)),
      ranger_all = ranger_all, ranger_one = ranger_one, convert = convert,
      singletons = identical(label, workload$singletons),
      peak_mb = peak_megabytes(forest, x, y, groups,
                               list(threads = cores, progress = FALSE, check = FALSE)),
      case_mb = case_mb, check.names = FALSE, stringsAsFactors = FALSE
    )
  })
  do.call(rbind, rows)
}

all_workloads <- list(W1 = regression_workload, W2 = classification_workload,
                      W3 = wide_workload, W4 = deep_workload, W5 = very_wide_workload)
chosen <- commandArgs(trailingOnly = TRUE)
if (length(chosen) == 0L) chosen <- names(all_workloads)
started <- proc.time()[["elapsed"]]
results <- do.call(rbind, lapply(chosen, function(name) {
  cat("Workload", name, ": ")
  benchmark_workload(all_workloads[[name]]())
}))

options(width = 220)
cat(sprintf("\n%d cores (parallel::detectCores()); all threads = %d. The machine may be shared: thread scaling is noisy.\n\n",
            cores, cores))
shown <- with(results, data.frame(
  workload = workload,
  `keyed all s` = sprintf("%.3f", keyed_all),
  `keyed 1 s` = sprintf("%.3f", keyed_one),
  `r all s` = sprintf("%.3f", r_all),
  `floor s` = sprintf("%.3f", floor),
  `ranger all s` = sprintf("%.3f", ranger_all),
  `ranger 1 s` = sprintf("%.3f", ranger_one),
  `convert s` = sprintf("%.3f", convert),
  `x ranger all` = sprintf("%.1f%s", ranger_all / keyed_all, ifelse(singletons, "", "*")),
  `x ranger 1` = sprintf("%.1f%s", ranger_one / keyed_one, ifelse(singletons, "", "*")),
  `1 / all` = sprintf("%.1f", keyed_one / keyed_all),
  `r / floor` = sprintf("%.2f", r_all / floor),
  `convert share` = sprintf("%.0f%%", 100 * convert / (convert + keyed_all)),
  `peak MB` = sprintf("%.0f", peak_mb),
  `peak / data` = sprintf("%.2f", peak_mb / case_mb),
  check.names = FALSE
))
print(shown, row.names = FALSE, right = TRUE)
cat(sep = "", "\n",
    "keyed all / keyed 1 / r all: group_importance() on the converted forest, progress and the ",
    "training-data check off; ",
    "best of 3 (1 on W4, W5).\n",
    "floor: the draws of rng = \"r\" as a serial unif_rand() loop in one GetRNGstate / PutRNGstate bracket.\n",
    "ranger: ranger(importance = \"permutation\") minus ranger(importance = \"none\"), same seed; ",
    "it permutes every variable on its own, so * marks rows where ranger does other work (singletons, not these groups).\n",
    "x ranger: ranger's time over keyed at the same thread count. 1 / all: keyed at 1 thread over all threads.\n",
    "convert share: as_quorvane_forest() over conversion plus the keyed all-thread call.\n",
    "peak MB: rise of the peak resident set during group_importance(threads = all) in a fresh R process ",
    "(every allocation of a page or more mapped fresh); peak / data: over the size of the case data.\n")

# One row per workload matching `pattern`: the target, its value and
# whether it is met.
target_rows <- function(pattern, text, value, met) {
  rows <- grepl(pattern, results$workload)
  if (!any(rows)) return(NULL)
  data.frame(target = paste(results$workload[rows], text), value = value[rows],
             met = met(value[rows]))
}
with_results <- function(expr) eval(substitute(expr), results)
speedup_ranger <- with_results(ranger_all / keyed_all)
to_floor <- with_results(r_all / floor)
thread_scaling <- with_results(keyed_one / keyed_all)
convert_share <- with_results(convert / (convert + keyed_all))
peak_share <- with_results(peak_mb / case_mb)
targets <- rbind(
  target_rows("^(W1a|W4: 50 |W5: 20000 )", "keyed all threads >= 5x faster than ranger all threads",
              speedup_ranger, function(v) v >= 5),
  target_rows("^W1a", "r all threads <= 1.3x the floor", to_floor, function(v) v <= 1.3),
  target_rows("^W5: 2000 ", "r all threads <= 2x the floor", to_floor, function(v) v <= 2),
  target_rows("^W4", "all threads >= 8x faster than 1 thread", thread_scaling, function(v) v >= 8),
  target_rows("^W4", "conversion <= 10% of the call", convert_share, function(v) v <= 0.1),
  target_rows("^W4", "peak extra memory <= 1.5x the case data", peak_share, function(v) v <= 1.5)
)
if (nrow(targets) > 0L) {
  cat("\nTargets:\n")
  for (k in seq_len(nrow(targets))) {
    cat(sprintf("  %-72s %8.2f  %s\n", targets$target[k], targets$value[k],
                if (targets$met[k]) "met" else "MISSED"))
  }
}
cat(sprintf("\nTotal run time %.0f s\n", proc.time()[["elapsed"]] - started))
