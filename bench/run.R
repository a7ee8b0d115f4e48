# Benchmark of the group importance engine. Run from anywhere with
#
#   Rscript bench/run.R
#
# It installs the package from this checkout into a temporary library,
# compiles the literal engine (tests/native/literal_importance.cpp) into a
# shared library of its own, grows the forests with ranger and prints, for
# every workload, the times of the package's engine, the literal engine,
# ranger's own permutation importance and the generator floor, the ratios
# between them, the peak memory of the native calls, and whether the
# package's results and generator state are identical to the literal
# engine's.

script_dir <- function() {
  file_arg <- grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE)
  if (length(file_arg) == 0L) stop("Run this script with Rscript bench/run.R.", call. = FALSE)
  dirname(normalizePath(sub("^--file=", "", file_arg[[1]])))
}

bench_dir <- script_dir()
root <- dirname(bench_dir)
for (part in c("setup.R", "engines.R", "workloads.R")) {
  source(file.path(bench_dir, part))
}
`%||%` <- function(a, b) if (is.null(a)) b else a
if (!requireNamespace("ranger", quietly = TRUE)) stop("The benchmark needs ranger.", call. = FALSE)

# The fast engine and the floor are timed at their best of this many runs,
# ranger at its best of ranger_repeats; the literal engine, the slowest by
# far, runs once.
repeats <- 5L
ranger_repeats <- 4L

# Inside the session's temporary directory, which R removes on exit.
work <- tempfile("quorvane-bench-")
dir.create(work)
cat("Installing Quorvane from", root, "\n")
lib <- install_package(root, work)
library(Quorvane, lib.loc = lib)
cat("Compiling the literal engine\n")
literal <- compile_literal(root, work)

# Times every engine on one forest and one set of groups.
benchmark_groups <- function(label, rf, x, y, forest, cases, response, groups,
                             ranger_seconds, literal_trees = forest$n_trees) {
  cat(sprintf("  %s\n", label))
  seed <- 4242L
  full <- native_arguments(forest, cases, response, groups)
  fast_runs <- lapply(seq_len(repeats), function(k) {
    importance_call(entry_point(forest), "Quorvane", full, seed)
  })
  fast <- fast_runs[[1]]
  fast_seconds <- min(vapply(fast_runs, `[[`, 0, "seconds"))

  # The same computation through the R interface, from the ranger object.
  by_name <- lapply(groups, function(members) forest$variable_names[members + 1L])
  interface_runs <- lapply(seq_len(repeats), function(k) {
    set.seed(seed)
    run <- elapsed(group_importance(rf, x, y, by_name, progress = FALSE))
    list(importance = run$value$importance, rng = .Random.seed, seconds = run$seconds)
  })
  interface_seconds <- min(vapply(interface_runs, `[[`, 0, "seconds"))
  interface_same <- identical(interface_runs[[1]]$importance, fast$importance) &&
    identical(interface_runs[[1]]$rng, fast$rng)

  # The literal engine and the package's, on the same trees and seed.
  subset <- native_arguments(forest, cases, response, groups, literal_trees)
  slow <- importance_call(literal_entry_point(forest), literal, subset, seed)
  same_trees <- if (literal_trees == forest$n_trees) fast
                else importance_call(entry_point(forest), "Quorvane", subset, seed)
  identical_bits <- identical(same_trees$importance, slow$importance) &&
    identical(same_trees$rng, slow$rng)
  literal_seconds <- slow$seconds * forest$n_trees / literal_trees

  # Scratch memory does not grow with the number of trees, so the literal
  # engine's is measured on one tree.
  fast_mb <- peak_megabytes("Quorvane", entry_point(forest), full, literal, work)
  one_tree <- native_arguments(forest, cases, response, groups, 1L)
  literal_mb <- peak_megabytes(literal, literal_entry_point(forest), one_tree, literal, work)

  draws <- draws_of_call(forest, length(groups))
  floor_seconds <- best_of(repeats, function() host_draw_seconds(draws, literal))
  runif_floor_seconds <- best_of(repeats, function() runif_seconds(draws))

  data.frame(
    workload = label, draws = draws, fast = fast_seconds, interface = interface_seconds,
    interface_same = interface_same, literal = literal_seconds,
    literal_trees = literal_trees, n_trees = forest$n_trees, ranger = ranger_seconds,
    floor = floor_seconds, runif_floor = runif_floor_seconds,
    over_literal = literal_seconds / fast_seconds, over_ranger = ranger_seconds / fast_seconds,
    to_floor = fast_seconds / floor_seconds, to_runif_floor = fast_seconds / runif_floor_seconds,
    fast_mb = fast_mb, literal_mb = literal_mb,
    args_mb = argument_megabytes(full), identical = identical_bits,
    check.names = FALSE, stringsAsFactors = FALSE
  )
}

benchmark_workload <- function(workload) {
  cat(sprintf("Growing %d trees on %d cases x %d variables", workload$settings$num.trees,
              nrow(workload$x), ncol(workload$x)))
  grown <- ranger_runs(workload$x, workload$y, workload$settings, ranger_repeats)
  cat(sprintf(" (%.1f s each at one thread)\n", grown$grow_seconds))
  forest <- as_quorvane_forest(grown$rf, data = workload$x)
  cases <- Quorvane:::case_matrix(forest, workload$x)
  response <- Quorvane:::response_vector(forest, workload$y, nrow(cases))
  literal_trees <- min(workload$literal_trees %||% forest$n_trees, forest$n_trees)
  rows <- lapply(names(workload$groups), function(label) {
    benchmark_groups(label, grown$rf, workload$x, workload$y, forest, cases, response,
                     workload$groups[[label]], grown$importance_seconds, literal_trees)
  })
  do.call(rbind, rows)
}

started <- proc.time()[["elapsed"]]
results <- do.call(rbind, lapply(list(regression_workload(), classification_workload(),
                                      wide_workload()), benchmark_workload))

print_table <- function(results) {
  shown <- data.frame(
    workload = results$workload,
    `fast s` = sprintf("%.3f", results$fast),
    `group_importance s` = sprintf("%.3f%s", results$interface,
                                   ifelse(results$interface_same, "", " (differs!)")),
    `literal s` = sprintf("%.2f%s", results$literal,
                          ifelse(results$literal_trees < results$n_trees, "*", "")),
    `ranger s` = sprintf("%.3f", results$ranger),
    `floor s` = sprintf("%.3f", results$floor),
    `runif s` = sprintf("%.3f", results$runif_floor),
    `x literal` = sprintf("%.0f", results$over_literal),
    `x ranger` = sprintf("%.1f", results$over_ranger),
    `/ floor` = sprintf("%.2f", results$to_floor),
    `/ runif` = sprintf("%.2f", results$to_runif_floor),
    `fast MB` = sprintf("%.2f", results$fast_mb),
    `literal MB` = sprintf("%.2f", results$literal_mb),
    identical = ifelse(results$identical, "yes", "NO"),
    check.names = FALSE
  )
  print(shown, row.names = FALSE, right = TRUE)
}

options(width = 200)
cat("\n")
print_table(results)
cat(sep = "", "\n",
    "fast: one .C call of R_varImpGroup / R_varImpGroup_Reg; best of ", repeats, " runs.\n",
    "group_importance s: group_importance() on the ranger object (conversion, chunks, ",
    "standard errors), best of ", repeats, "; marked if its result or generator state ",
    "differs from the fast call's.\n",
    "literal: one .C call of the literal engine; * on its first ",
    paste(unique(results$literal_trees[results$literal_trees < results$n_trees]), collapse = ", "),
    " trees only, scaled linearly to all trees.\n",
    "ranger: ranger(importance = \"permutation\") minus ranger(importance = \"none\"), ",
    "num.threads = 1, same seed; best of ", ranger_repeats, " each. It permutes every variable on its own, ",
    "whatever the groups.\n",
    "floor: unif_rand() called as many times as the call draws, in one GetRNGstate / ",
    "PutRNGstate bracket, from native code; best of ", repeats, ".\n",
    "runif: the same draws through runif(), in slices of 4096; best of ", repeats,
    ". runif() spends more per draw on its own per-element work than the generator does.\n",
    "MB: the rise of the peak resident set (VmHWM) during the routine itself, in a fresh ",
    "R process, with every allocation of a page or more mapped fresh (glibc ",
    "mmap_threshold 4096); the literal engine's on one tree, since its scratch does not ",
    "grow with the trees.\n",
    "identical: the same importance bits and the same generator state afterwards as the ",
    "literal engine on the same trees and seed.\n")
cat("\n")
print(data.frame(workload = results$workload, draws = format(results$draws, big.mark = ","),
                 `arguments MB` = sprintf("%.1f", results$args_mb), check.names = FALSE),
      row.names = FALSE)

targets <- function(results) {
  w1 <- grepl("^W1", results$workload)
  single <- grepl("^W1a", results$workload)
  checks <- rbind(
    data.frame(target = paste(results$workload[w1], "at least 50x faster than literal"),
               ratio = results$over_literal[w1], met = results$over_literal[w1] >= 50),
    data.frame(target = paste(results$workload[single], "at least 3x faster than ranger"),
               ratio = results$over_ranger[single], met = results$over_ranger[single] >= 3),
    data.frame(target = paste(results$workload[single], "within 2x of the unif_rand floor"),
               ratio = results$to_floor[single], met = results$to_floor[single] <= 2),
    data.frame(target = paste(results$workload[single], "within 2x of the runif floor"),
               ratio = results$to_runif_floor[single], met = results$to_runif_floor[single] <= 2)
  )
  cat("\nTargets:\n")
  for (k in seq_len(nrow(checks))) {
    cat(sprintf("  %-56s %8.2f  %s\n", checks$target[k], checks$ratio[k],
                if (checks$met[k]) "met" else "MISSED"))
  }
}
targets(results)
cat(sprintf("\nTotal run time %.0f s\n", proc.time()[["elapsed"]] - started))
if (!all(results$identical) || !all(results$interface_same)) {
  cat("The package's engine does NOT reproduce the literal engine's bits.\n")
  quit(status = 1)
}
