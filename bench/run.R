# Benchmark of group_importance(). Run from anywhere with
#
#   Rscript bench/run.R [--rows W1a,W4s] [--quick] [--threads N]
#
# Rows (default all): W1a, W1b (regression, 1000 x 200, singletons and
# groups of 5), W2 (three classes, 2000 x 50 with factors, groups of 5), W3
# (300 x 5000, groups of 10), W4s, W4g (100,000 x 50, singletons and groups
# of 5), W5s, W5g (2000 x 20,000, singletons and groups of 10), W6s, W6g
# (survival, 5000 x 100, singletons and groups of 5), W7 (a million cases x
# 20, singletons), W8 (1000 x 100,000, singletons). --quick grows a tenth of
# the trees (at least 10), times ranger on 2 threads and on 1 on a tenth of
# the subset it would otherwise use, and times everything once, so that a
# full pass takes minutes; --threads sets "all threads" (default: every
# core).
#
# It installs the package from this checkout into a temporary library,
# grows the forests with ranger and prints, for every row: group_importance()
# with the keyed generator on all threads, on 2 and on 1, the same on all
# threads with the training-data check on (as users run it), with rng = "r"
# on all threads, the serial unif_rand floor of the "r" draws, the walk
# floor (walk_floor.R), ranger's own permutation importance on all threads,
# on 2 and on 1, the time of as_quorvane_forest(), the peak memory of a call
# (check on) in a fresh process, the ratios between them within this run
# with the targets, and the load average when the row began. Each row is
# printed as soon as it is measured.

script_dir <- function() {
  file_arg <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  if (length(file_arg) == 0L) stop("Run this script with Rscript bench/run.R.", call. = FALSE)
  dirname(normalizePath(sub("^--file=", "", file_arg[[1]])))
}

bench_dir <- script_dir()
root <- dirname(bench_dir)
for (part in c("setup.R", "workloads.R", "walk_floor.R")) source(file.path(bench_dir, part))
for (needed in c("ranger", "survival")) {
  if (!requireNamespace(needed, quietly = TRUE)) stop("The benchmark needs ", needed, ".", call. = FALSE)
}

all_workloads <- list(W1 = regression_workload, W2 = classification_workload,
                      W3 = wide_workload, W4 = deep_workload, W5 = very_wide_workload,
                      W6 = survival_case, W7 = million_workload, W8 = widest_workload)
workload_of_row <- c(W1a = "W1", W1b = "W1", W2 = "W2", W3 = "W3", W4s = "W4", W4g = "W4",
                     W5s = "W5", W5g = "W5", W6s = "W6", W6g = "W6", W7 = "W7", W8 = "W8")
# ranger on 2 threads and on 1 takes tens of minutes on these workloads:
# there it is timed on this many of the trees and scaled to all of them.
ranger_subsets <- c(W4 = 40L, W6 = 30L, W7 = 10L, W8 = 20L)

# The value after `flag` (given as "flag value" or "flag=value"), or NULL.
option_value <- function(args, flag) {
  joined <- grep(paste0("^", flag, "="), args, value = TRUE)
  if (length(joined) > 0L) return(sub(paste0("^", flag, "="), "", joined[[1]]))
  at <- match(flag, args)
  if (is.na(at)) return(NULL)
  if (at == length(args)) stop(flag, " needs a value.", call. = FALSE)
  args[[at + 1L]]
}

parse_options <- function(args) {
  rows <- option_value(args, "--rows")
  rows <- if (is.null(rows)) names(workload_of_row) else strsplit(rows, ",", fixed = TRUE)[[1]]
  unknown <- setdiff(rows, names(workload_of_row))
  if (length(unknown) > 0L) {
    stop("Unknown rows: ", toString(unknown), "; the rows are ", toString(names(workload_of_row)), ".",
         call. = FALSE)
  }
  threads <- option_value(args, "--threads")
  threads <- if (is.null(threads)) parallel::detectCores(logical = TRUE) else as.integer(threads)
  if (is.na(threads) || threads < 1L) stop("--threads needs a positive whole number.", call. = FALSE)
  values <- c(option_value(args, "--rows"), option_value(args, "--threads"))
  stray <- setdiff(args, c("--rows", "--threads", "--quick", values))
  stray <- stray[!grepl("^--(rows|threads)=", stray)]
  if (length(stray) > 0L) stop("Unknown arguments: ", toString(stray), ".", call. = FALSE)
  list(rows = rows, quick = "--quick" %in% args, threads = threads)
}

options_given <- parse_options(commandArgs(trailingOnly = TRUE))
cores <- options_given$threads
quick <- options_given$quick
options(width = 250)
work <- tempfile("quorvane-bench-")
dir.create(work)
cat("Installing Quorvane from", root, "\n")
lib <- install_package(root, work)
library(Quorvane, lib.loc = lib)
floor_library <- compile_native(root, work, "bench_native.cpp")
walk_library <- compile_native(root, work, "walk_floor.cpp")

elapsed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - started
}
best_of <- function(times, f) min(vapply(seq_len(times), function(k) f(), 0))

# Large workloads are timed once, small ones at their best of three.
repeats_for <- function(x) if (quick || nrow(x) * ncol(x) >= 5e6) 1L else 3L

# The 1-minute and 5-minute load averages.
load_average <- function() {
  if (!file.exists("/proc/loadavg")) return(c(NA_real_, NA_real_))
  as.numeric(strsplit(readLines("/proc/loadavg"), " ", fixed = TRUE)[[1]][1:2])
}

# ranger's per-variable permutation importance on `trees` trees, scaled to
# the forest's: growing with importance = "permutation" minus growing the
# same forest without it, same seed, each at its best of the repeats.
ranger_seconds <- function(x, y, settings, threads, repeats, trees = settings$num.trees) {
  grow <- function(importance) {
    settings$num.trees <- trees
    args <- c(list(x = x, y = y, importance = importance, num.threads = threads,
                   keep.inbag = TRUE, verbose = FALSE), settings)
    elapsed(do.call(ranger::ranger, args))
  }
  pair <- function(k) c(grow("none"), grow("permutation"))
  first <- pair(1L)
  # The importance is the difference of two grows: where it is small next
  # to the grow, or the pair is short, their noise matters and the pair is
  # timed at least 3 times; a long pair that is mostly importance, once.
  noisy <- sum(first) < 10 || first[[2]] - first[[1]] < first[[1]]
  repeats <- if (noisy) max(repeats, 3L) else 1L
  runs <- c(list(first), lapply(seq_len(repeats - 1L), pair))
  (min(vapply(runs, `[`, 0, 2)) - min(vapply(runs, `[`, 0, 1))) * settings$num.trees / trees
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

quick_settings <- function(settings) {
  if (quick) settings$num.trees <- max(10L, settings$num.trees %/% 10L)
  settings
}

# ranger on all threads, on 2 and on 1; the last two on `subset` trees
# where that is fewer than the forest's.
ranger_times <- function(x, y, settings, repeats, subset) {
  trees <- settings$num.trees
  subset <- min(subset, trees)
  cat(sprintf("  ranger at %d threads, at 2 and at 1%s\n", cores,
              if (subset < trees) sprintf(" (the last two on %d of the %d trees, scaled)", subset, trees) else ""))
  list(all = ranger_seconds(x, y, settings, cores, repeats),
       two = ranger_seconds(x, y, settings, 2L, repeats, subset),
       one = ranger_seconds(x, y, settings, 1L, repeats, subset),
       estimated = subset < trees, subset = subset)
}

benchmark_workload <- function(name, workload, rows) {
  x <- workload$x
  y <- workload$y
  settings <- quick_settings(workload$settings)
  repeats <- repeats_for(x)
  cat(sprintf("%d cases x %d variables, %d trees\n", nrow(x), ncol(x), settings$num.trees))
  rf <- do.call(ranger::ranger, c(list(x = x, y = y, keep.inbag = TRUE, num.threads = cores,
                                       verbose = FALSE), settings))
  convert <- best_of(repeats, function() elapsed(as_quorvane_forest(rf, data = x)))
  forest <- as_quorvane_forest(rf, data = x)
  rm(rf)
  cat(sprintf("  conversion %.2f s\n", convert))
  subset <- settings$num.trees
  if (name %in% names(ranger_subsets)) {
    # At least one tree a thread on 2 threads.
    subset <- if (quick) max(2L, ranger_subsets[[name]] %/% 10L) else ranger_subsets[[name]]
  }
  ranger <- ranger_times(x, y, settings, repeats, subset)
  case_mb <- sum(vapply(x, function(column) as.numeric(utils::object.size(column)), 0)) / 2^20
  cases <- case_matrix(forest, x)

  labels <- names(workload$groups)[sub(":.*", "", names(workload$groups)) %in% rows]
  results <- lapply(labels, function(label) {
    cat("  ", label, "\n", sep = "")
    load <- load_average()
    groups <- lapply(workload$groups[[label]], function(members) names(x)[members + 1L])
    timed <- function(threads, rng, check = FALSE, times = repeats) {
      best_of(times, function() {
        set.seed(7)
        elapsed(group_importance(forest, x, y, groups, threads = threads, rng = rng,
                                 progress = FALSE, check = check))
      })
    }
    # Untimed: the first call of a row also pays for touching the data and
    # the forest, which a single timing would count.
    timed(cores, "keyed", times = 1L)
    keyed_all <- timed(cores, "keyed")
    keyed_two <- timed(2L, "keyed")
    keyed_one <- timed(1L, "keyed")
    checked_all <- timed(cores, "keyed", check = TRUE)
    r_all <- timed(cores, "r")
    draws <- draws_of_call(forest, length(groups))
    visits <- needed_visits(forest, cases, groups, cores)
    rate <- walk_rate(forest, cases, cores, max(repeats, 3L))
    row <- data.frame(
      row = sub(":.*", "", label), label = label, load1 = load[[1]], load5 = load[[2]],
      draws = draws, keyed_all = keyed_all, keyed_two = keyed_two, keyed_one = keyed_one,
      checked_all = checked_all, r_all = r_all,
      floor = best_of(repeats, function() floor_seconds(draws)),
      visits = sum(visits), rewalk_share = visits[["rewalks"]] / sum(visits),
      walk_floor = sum(visits) / rate,
      ranger_all = ranger$all, ranger_two = ranger$two, ranger_one = ranger$one,
      ranger_estimated = ranger$estimated, ranger_subset = ranger$subset,
      trees = forest$n_trees, convert = convert,
      singletons = identical(label, workload$singletons),
      peak_mb = peak_megabytes(forest, x, y, groups,
                               list(threads = cores, progress = FALSE, check = TRUE)),
      case_mb = case_mb, check.names = FALSE, stringsAsFactors = FALSE
    )
    # Shown at once, so that an interrupted run keeps what it measured.
    show_table(row)
    row
  })
  do.call(rbind, results)
}

# The rows as the benchmark prints them, with the ratios within this run.
show_table <- function(results) {
  not_singletons <- ifelse(results$singletons, "", "*")
  estimated <- ifelse(results$ranger_estimated, "~", "")
  shown <- with(results, data.frame(
    row = row,
    load = sprintf("%.1f/%.1f", load1, load5),
    `keyed all` = sprintf("%.3f", keyed_all),
    `keyed 2` = sprintf("%.3f", keyed_two),
    `keyed 1` = sprintf("%.3f", keyed_one),
    `+check all` = sprintf("%.3f", checked_all),
    `r all` = sprintf("%.3f", r_all),
    `draw floor` = sprintf("%.3f", floor),
    `walk floor` = sprintf("%.3f", walk_floor),
    visits = sprintf("%.3g", visits),
    `rewalk` = sprintf("%.0f%%", 100 * rewalk_share),
    `ranger all` = sprintf("%.3f", ranger_all),
    `ranger 2` = sprintf("%.3f%s", ranger_two, estimated),
    `ranger 1` = sprintf("%.3f%s", ranger_one, estimated),
    convert = sprintf("%.3f", convert),
    `x ranger all` = sprintf("%.1f%s", ranger_all / keyed_all, not_singletons),
    `x ranger 2` = sprintf("%.1f%s", ranger_two / keyed_two, not_singletons),
    `x ranger 1` = sprintf("%.1f%s", ranger_one / keyed_one, not_singletons),
    `1 / all` = sprintf("%.1f", keyed_one / keyed_all),
    `/ walk floor` = sprintf("%.2f", keyed_all / walk_floor),
    `r / floor` = sprintf("%.2f", r_all / floor),
    `peak MB` = sprintf("%.0f", peak_mb),
    `peak / data` = sprintf("%.2f", peak_mb / case_mb),
    check.names = FALSE
  ))
  print(shown, row.names = FALSE, right = TRUE)
}

chosen_workloads <- unique(workload_of_row[options_given$rows])
started <- proc.time()[["elapsed"]]
results <- do.call(rbind, lapply(chosen_workloads, function(name) {
  cat("Workload", name, ": ")
  benchmark_workload(name, all_workloads[[name]](), options_given$rows)
}))

cat(sprintf("\n%d cores (parallel::detectCores()); all threads = %d%s. The machine may be shared: thread scaling is noisy.\n\n",
            parallel::detectCores(), cores, if (quick) "; --quick: a tenth of the trees, timed once" else ""))
show_table(results)
estimated <- results[results$ranger_estimated, c("row", "ranger_subset", "trees")]
cat(sep = "", "\n",
    "Seconds. load: 1- and 5-minute load average when the row began.\n",
    "keyed all / 2 / 1, r all: group_importance() on the converted forest, progress and the ",
    "training-data check off; +check all: keyed on all threads with the check on, as users run it; ",
    "best of 3 (1 on W4, W5, W7, W8 and with --quick).\n",
    "draw floor: the draws of rng = \"r\" as a serial unif_rand() loop in one GetRNGstate / PutRNGstate bracket.\n",
    "walk floor: visits (the node visits an exact incremental method needs: baseline walks, the checks at the ",
    "splits on the group, the re-walks from the first split the partner changes; rewalk: their share) over the ",
    "rate at which a walker of trees packed in preorder walks this forest's out-of-bag cases on all threads, in this run.\n",
    "ranger: ranger(importance = \"permutation\") minus ranger(importance = \"none\"), same seed, each at its best of the repeats ",
    "(at least 3 where the pair takes under 10 s or the importance less than the grow, else 1); ",
    "it permutes every variable on its own, so * marks rows where ranger does other work (singletons, not these groups).\n",
    if (nrow(estimated) > 0L) {
      paste0("~: ranger on 2 threads and on 1 estimated from ",
             paste(sprintf("%d of %d trees (%s)", estimated$ranger_subset, estimated$trees, estimated$row),
                   collapse = ", "),
             ", scaled to all trees.\n")
    },
    "x ranger: ranger's time over keyed at the same thread count. 1 / all: keyed at 1 thread over all threads. ",
    "/ walk floor: keyed all over the walk floor.\n",
    "peak MB: rise of the peak resident set during group_importance(threads = all, check = TRUE) in a fresh R process ",
    "(every allocation of a page or more mapped fresh); peak / data: over the size of the case data.\n")

# One row per benchmark row in `rows`: the target, its value and whether it
# is met.
target_rows <- function(rows, text, value, met) {
  at <- results$row %in% rows
  if (!any(at)) return(NULL)
  data.frame(target = paste(results$row[at], text), value = value[at], met = met(value[at]))
}
with_results <- function(expr) eval(substitute(expr), results)
over_ranger_all <- with_results(ranger_all / keyed_all)
over_ranger_two <- with_results(ranger_two / keyed_two)
to_walk_floor <- with_results(keyed_all / walk_floor)
to_floor <- with_results(r_all / floor)
thread_scaling <- with_results(keyed_one / keyed_all)
convert_share <- with_results(convert / (convert + keyed_all))
peak_share <- with_results(peak_mb / case_mb)
targets <- rbind(
  target_rows(c("W1a", "W4s", "W5s", "W6s", "W7"), "keyed all threads >= 10x ranger all threads",
              over_ranger_all, function(v) v >= 10),
  target_rows("W8", "keyed all threads >= 3x ranger all threads", over_ranger_all, function(v) v >= 3),
  target_rows(c("W1a", "W4s"), "keyed 2 threads >= 10x ranger 2 threads", over_ranger_two,
              function(v) v >= 10),
  target_rows(c("W4s", "W4g"), "keyed all threads <= 1.5x the walk floor", to_walk_floor,
              function(v) v <= 1.5),
  target_rows(c("W5s", "W5g"), "keyed all threads <= 2x the walk floor", to_walk_floor,
              function(v) v <= 2),
  target_rows(c("W4s", "W4g", "W7"), "peak extra memory <= 1x the case data", peak_share,
              function(v) v <= 1),
  target_rows("W4g", "all threads >= 12x faster than 1 thread", thread_scaling, function(v) v >= 12),
  target_rows("W1a", "r all threads <= 1.2x the draw floor", to_floor, function(v) v <= 1.2),
  target_rows("W5g", "r all threads <= 1.5x the draw floor", to_floor, function(v) v <= 1.5),
  target_rows(c("W4s", "W4g"), "conversion <= 10% of the call", convert_share, function(v) v <= 0.1)
)
if (!is.null(targets)) {
  cat("\nTargets:\n")
  for (k in seq_len(nrow(targets))) {
    cat(sprintf("  %-72s %8.2f  %s\n", targets$target[k], targets$value[k],
                if (targets$met[k]) "met" else "MISSED"))
  }
}
cat(sprintf("\nTotal run time %.0f s\n", proc.time()[["elapsed"]] - started))
