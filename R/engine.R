# The native path of group_importance(): the two ways of drawing, and the
# prepared call that runs the trees in chunks between progress updates.

# The 64-bit key of the keyed generator, two 32-bit halves from two draws
# of R's generator.
draw_key <- function() {
  floor(stats::runif(2L) * 2^32)
}

# The engine's name of the error measure; `measure` is one of
# survival_measures for a survival forest (Harrell's by default).
error_measure_name <- function(forest_type, by_class = FALSE, measure = NULL) {
  switch(forest_type,
    classification = if (by_class) "misclassification_by_class" else "misclassification",
    probability = if (by_class) "probability_by_class" else "probability",
    survival = switch(measure %||% "harrell",
                      harrell = "concordance", uno = "concordance_uno", brier = "brier"),
    "squared_error"
  )
}

# The forest fields the engine reads, as integer and double vectors of the
# native types; fields already of those types are passed on as they are.
engine_forest <- function(forest) {
  integers <- c("left_child", "right_child", "node_status", "split_var",
                "tree_node_count", "n_categories", "inbag", "node_class")
  doubles <- c("split_point", "node_value", "node_probability", "node_risk")
  for (field in intersect(integers, names(forest))) {
    if (!is.integer(forest[[field]])) storage.mode(forest[[field]]) <- "integer"
  }
  for (field in intersect(doubles, names(forest))) {
    if (!is.double(forest[[field]])) storage.mode(forest[[field]]) <- "double"
  }
  forest
}

# Runs the permutations over all trees in chunks. Returns the running sums
# divided by the number of trees with out-of-bag cases (the mean rises) and
# the per-tree increases. An interrupt during a chunk stops the workers,
# frees the prepared call and is then signalled as R's own interrupt.
permutation_means <- function(forest, columns, response, members,
                              chunk_size = NULL, progress = FALSE,
                              threads = 1L, rng = "keyed", by_class = FALSE,
                              measure = NULL) {
  members <- lapply(members, as.integer)
  n_trees <- forest$n_trees
  prepared <- prepare_importance(measure_fields(engine_forest(forest)), columns, response,
                                 members, error_measure_name(forest$type, by_class, measure))
  on.exit(release_importance(prepared), add = TRUE)
  keyed <- identical(rng, "keyed")
  key <- if (keyed) draw_key() else c(0, 0)

  bar <- NULL
  if (progress && n_trees > 0L) {
    bar <- suspendInterrupts(
      cli::cli_progress_bar("Permuting groups", total = n_trees, .auto_close = FALSE)
    )
    on.exit(close_progress(bar), add = TRUE, after = FALSE)
  }
  # Without a progress bar nothing happens between chunks, and one run keeps
  # the workers busy while the next trees' draws are taken.
  if (is.null(bar) && is.null(chunk_size)) chunk_size <- max(n_trees, 1L)
  run_in_chunks(prepared, 0L, n_trees, chunk_size, threads, keyed, key, function(count, done) {
    if (!is.null(bar)) suspendInterrupts(cli::cli_progress_update(set = done, id = bar))
  })
  split_components(importance_result(prepared), length(members))
}

# Runs trees first ... first + count - 1 (0-based) of a prepared call, chunk
# by chunk, and calls after_chunk(count, done) after each with the chunk's
# number of trees and the number done so far. Without a `chunk_size`, chunks
# aim at half a second each.
run_in_chunks <- function(prepared, first, count, chunk_size, threads, keyed, key,
                          after_chunk) {
  size <- min(count, chunk_size %||% threads)
  done <- 0L
  while (done < count) {
    n <- min(size, count - done)
    started <- proc.time()[["elapsed"]]
    if (!run_importance(prepared, first + done, n, keyed, key, threads)) signal_interrupt()
    done <- done + n
    after_chunk(n, done)
    if (is.null(chunk_size)) {
      size <- next_chunk_size(size, proc.time()[["elapsed"]] - started, threads)
    }
  }
}

close_progress <- function(bar) {
  suspendInterrupts(try(cli::cli_progress_done(id = bar), silent = TRUE))
}

# R's interrupt, raised where the native call returned after the user
# pressed Ctrl-C: handlers for "interrupt" run as for any interrupt, and
# without one the evaluation returns to the top level.
signal_interrupt <- function() {
  signalCondition(structure(list(), class = c("interrupt", "condition")))
  invokeRestart("abort")
}

# Chunks aim at half a second, so that progress updates come regularly,
# and hold a multiple of the threads' trees so that none idles.
next_chunk_size <- function(size, elapsed, threads) {
  target <- 0.5
  grown <- if (elapsed < target / 16) size * 16 else size * target / elapsed
  size <- max(1, min(size * 16, floor(grown)))
  as.integer(max(threads, threads * round(size / threads)))
}
