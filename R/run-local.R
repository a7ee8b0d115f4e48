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
  forest_kind(forest_type)$engine_measure(by_class, measure)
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
# the per-tree increases; with `predictions`, also the forest's out-of-bag
# predictions tallied from the baseline walks (`oob_predictions`, see
# tallied_oob_predictions()). An interrupt, or any condition R raises while
# the native call asks about one, stops the workers, frees the prepared call
# and reaches the caller as itself. With `sizes` the members are flat, as
# prepare_importance() takes them.
permutation_means <- function(forest, columns, response, members,
                              chunk_size = NULL, progress = FALSE,
                              threads = 1L, rng = "keyed", by_class = FALSE,
                              measure = NULL, conditioning = NULL, cases = FALSE,
                              call = NULL, predictions = FALSE, sizes = NULL) {
  if (is.null(sizes)) members <- integer_members(members)
  n_groups <- length(sizes %||% members)
  n_trees <- forest$n_trees
  engine <- measure_fields(engine_forest(forest))
  prepared <- prepare_importance(engine, columns, response, members,
                                 error_measure_name(forest$type, by_class, measure),
                                 conditioning, cases, threads, sizes)
  on.exit(release_importance(prepared), add = TRUE)
  if (predictions) tally_oob_predictions(prepared, engine)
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
  }, call = call)
  result <- split_components(importance_result(prepared), n_groups)
  if (cases) result$case_sums <- importance_case_sums(prepared)
  if (predictions) result$oob_predictions <- tallied_oob_predictions(prepared)
  result
}

# The groups' members as the engine reads them, integer vectors; only the
# groups that are not are converted.
integer_members <- function(members) {
  converted <- element_kinds(members) != element_kind[["integer"]]
  if (!any(converted)) return(members)
  members[converted] <- lapply(members[converted], as.integer)
  members
}

# Runs trees first ... first + count - 1 (0-based) of a prepared call, chunk
# by chunk, and calls after_chunk(count, done) after each with the chunk's
# number of trees and the number done so far. A chunk is `chunk_size` trees
# or, without one, what the native run finishes in half a second (at least
# one tree): the native side plans the trees of a run, with R's generator in
# whole batches of drawn partners, so that no draw is taken for a tree the
# run leaves to the next. `tree_offset` as for run_importance().
run_in_chunks <- function(prepared, first, count, chunk_size, threads, keyed, key,
                          after_chunk, call = NULL, tree_offset = 0L) {
  seconds <- if (is.null(chunk_size)) chunk_seconds else Inf
  done <- 0L
  while (done < count) {
    wanted <- min(chunk_size %||% count, count - done)
    n <- run_importance(prepared, first + done, wanted, keyed, key, threads, seconds, call,
                        tree_offset)
    done <- done + n
    after_chunk(n, done)
  }
}

# How long a chunk of trees runs when no chunk size is given: progress
# updates come about this often.
chunk_seconds <- 0.5

close_progress <- function(bar) {
  suspendInterrupts(try(cli::cli_progress_done(id = bar), silent = TRUE))
}

# A function that puts the session's generator state back as it is now,
# an absent one included.
keep_generator_state <- function() {
  env <- globalenv()
  if (!exists(".Random.seed", envir = env, inherits = FALSE)) {
    return(function() {
      if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
    })
  }
  seed <- get(".Random.seed", envir = env, inherits = FALSE)
  function() assign(".Random.seed", seed, envir = env)
}
