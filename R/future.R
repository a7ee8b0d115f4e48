# backend = "future": the trees are cut into one contiguous block per worker
# of the future plan in force, so that each worker receives the case data and
# its own trees' part of the forest once. Each worker runs its block in
# chunks, reporting progress through progressr as chunks finish, and sends
# back its per-tree rises; the caller adds them in tree order, which gives
# the same sums, bit for bit, as one local pass.
#
# With R's generator (rng = "r"), a worker starts from a copy of the
# caller's generator state and first takes, one by one, the draws that the
# trees before its block take (the out-of-bag count of each such tree times
# the number of groups). The caller's generator then moves to the state the
# worker of the last block ends in, which is where a local call leaves it.

future_permutation_sums <- function(forest, cases, response, members,
                                    progress = FALSE, call = NULL) {
  check_future_installed(call)
  n_trees <- forest$n_trees
  n_groups <- length(members)
  blocks <- tree_blocks(n_trees, future::nbrOfWorkers())
  generator <- generator_for_workers(call)
  skips <- draws_before_blocks(forest, n_groups, blocks)
  report <- block_progress(progress, n_trees)

  futures <- lapply(seq_len(nrow(blocks)), function(b) {
    block <- list(
      forest = forest_trees(forest, blocks$first[b], blocks$count[b]),
      cases = cases, response = response, members = members,
      seed = generator, skip = skips[b], report = report$worker
    )
    on_worker(future::future(run_tree_block(block),
                             globals = list(run_tree_block = run_tree_block, block = block),
                             packages = "Quorvane", seed = FALSE, lazy = FALSE),
              blocks[b, ], call)
  })
  results <- collect_blocks(futures, blocks, report, call)
  report$done()

  increases <- matrix(NA_real_, nrow = n_trees, ncol = n_groups)
  for (b in seq_along(results)) {
    increases[blocks$first[b] + seq_len(blocks$count[b]), ] <- results[[b]]$tree_increase
  }
  with_oob <- trees_with_out_of_bag(forest)
  if (length(results) > 0L) {
    assign(".Random.seed", results[[length(results)]]$seed, envir = globalenv())
  }
  list(importance = sums_in_tree_order(increases, with_oob) / sum(with_oob),
       trees_with_oob = sum(with_oob), tree_increase = increases)
}

check_future_installed <- function(call) {
  if (!requireNamespace("future", quietly = TRUE)) {
    cli::cli_abort(c(
      "{.code backend = \"future\"} needs the {.pkg future} package.",
      i = "Install it with {.code install.packages(\"future\")}, or use {.code backend = \"threads\"}."
    ), call = call)
  }
}

# Contiguous blocks of trees (0-based first tree and count), one per worker
# and no more than there are trees; their sizes differ by at most one tree.
tree_blocks <- function(n_trees, n_workers) {
  n_blocks <- as.integer(min(n_trees, max(1, n_workers)))
  if (n_blocks == 0L) return(data.frame(first = integer(), count = integer()))
  count <- rep(n_trees %/% n_blocks, n_blocks) +
    (seq_len(n_blocks) <= n_trees %% n_blocks)
  data.frame(first = as.integer(cumsum(c(0L, count))[seq_len(n_blocks)]),
             count = as.integer(count))
}

trees_with_out_of_bag <- function(forest) {
  colSums(matrix(forest$inbag == 0L, ncol = forest$n_trees)) > 0L
}

# The draws of R's generator that the trees before each block take: one per
# out-of-bag case and group.
draws_before_blocks <- function(forest, n_groups, blocks) {
  per_tree <- colSums(matrix(forest$inbag == 0L, ncol = forest$n_trees)) * as.double(n_groups)
  before <- cumsum(c(0, per_tree))
  before[blocks$first + 1L]
}

# The caller's generator state, which every worker starts from. A session
# that has not drawn yet is seeded first, as its first draw would be. A
# user-supplied generator lives in the caller's process only.
generator_for_workers <- function(call) {
  if (identical(RNGkind()[[1]], "user-supplied")) {
    cli::cli_abort(c(
      "{.code backend = \"future\"} cannot carry a user-supplied generator to the workers.",
      i = "Use {.code rng = \"keyed\"}, or a generator built into R (see {.fn RNGkind})."
    ), call = call)
  }
  .Call(quorvane_skip_uniforms, 0)
  get(".Random.seed", envir = globalenv(), inherits = FALSE)
}

# The sum over trees with out-of-bag cases of each group's rises, added in
# ascending tree order as one local pass adds them.
sums_in_tree_order <- function(increases, with_oob) {
  sums <- double(ncol(increases))
  for (t in which(with_oob)) sums <- sums + increases[t, ]
  sums
}

# Trees first ... first + count - 1 (0-based) of a forest, as a forest of
# their own with the same node capacity.
forest_trees <- function(forest, first, count) {
  capacity <- forest$node_capacity
  slots <- seq.int(first * capacity + 1, length.out = count * capacity)
  node_fields <- intersect(c("left_child", "right_child", "node_status", "split_var",
                             "split_point", "node_class", "node_value"), names(forest))
  forest[node_fields] <- lapply(forest[node_fields], function(values) values[slots])
  forest$tree_node_count <- forest$tree_node_count[first + seq_len(count)]
  forest$inbag <- forest$inbag[, first + seq_len(count), drop = FALSE]
  forest$n_trees <- as.integer(count)
  forest
}

# Runs on a worker: the block's trees in chunks, from the caller's generator
# state advanced past the draws of the earlier trees. The worker's own
# generator state is left as it was.
run_tree_block <- function(block) {
  restore <- keep_generator_state()
  on.exit(restore())
  assign(".Random.seed", block$seed, envir = globalenv())
  .Call(quorvane_skip_uniforms, block$skip)

  forest <- block$forest
  case_args <- native_case_arguments(forest, block$cases, block$response, block$members)
  n_trees <- forest$n_trees
  n_cases <- nrow(block$cases)
  size_limit <- max_chunk_trees(forest, n_cases)
  size <- 1L
  sums <- double(length(block$members))
  trees_with_oob <- 0L
  increases <- matrix(NA_real_, nrow = n_trees, ncol = length(block$members))
  first <- 0L
  while (first < n_trees) {
    count <- min(size, n_trees - first)
    started <- proc.time()[["elapsed"]]
    slice <- forest_slice(forest, first, count, n_cases)
    out <- permute_chunk(forest, case_args, slice, count, sums, trees_with_oob)
    sums <- out$importance
    trees_with_oob <- out$treesWithOOB
    increases[first + seq_len(count), ] <- matrix(out$treeIncrease, ncol = ncol(increases),
                                                  byrow = TRUE)
    first <- first + count
    if (!is.null(block$report)) block$report(amount = count)
    size <- next_chunk_size(size, proc.time()[["elapsed"]] - started, size_limit)
  }
  list(tree_increase = increases,
       seed = get(".Random.seed", envir = globalenv(), inherits = FALSE))
}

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

# The blocks' results, taken as they come: progress reports from every
# worker are relayed while polling, and the first failure stops the call.
collect_blocks <- function(futures, blocks, report, call) {
  results <- vector("list", length(futures))
  pending <- seq_along(futures)
  trees_done <- 0L
  while (length(pending) > 0L) {
    ready <- vapply(pending, function(b) {
      on_worker(future::resolved(futures[[b]]), blocks[b, ], call)
    }, logical(1))
    for (b in pending[ready]) {
      results[[b]] <- on_worker(future::value(futures[[b]]), blocks[b, ], call)
      trees_done <- trees_done + blocks$count[b]
      report$returned(trees_done)
    }
    pending <- pending[!ready]
    if (length(pending) > 0L) Sys.sleep(0.05)
  }
  results
}

# Launches a block's future or collects its value. An error raised on the
# worker surfaces with the worker's message; a worker lost before it
# answered (the future framework's own error) stops the call as well, since
# the sums need every tree. The worker's condition is kept in the error's
# `worker_condition` field.
on_worker <- function(expr, block, call) {
  trees <- sprintf("%d-%d", block$first + 1L, block$first + block$count)
  tryCatch(expr, error = function(e) {
    lost <- inherits(e, "FutureError")
    cli::cli_abort(c(
      if (lost) "A worker of the future plan did not return trees {trees}."
      else "A worker of the future plan failed on trees {trees}.",
      x = "{conditionMessage(e)}",
      i = if (lost) "No result is returned: every tree is needed for the sums."
    ), class = "quorvane_worker_error", worker_condition = e, call = call)
  })
}

# Progress of a future backend call. Workers report every chunk through
# progressr, which relays the reports as they come and shows them with the
# handlers the user chose (progressr::handlers()). Without progressr, a cli
# bar advances as blocks come back.
block_progress <- function(progress, n_trees, envir = parent.frame()) {
  none <- list(worker = NULL, returned = function(done) invisible(), done = function() invisible())
  if (!progress || n_trees == 0L) return(none)
  if (requireNamespace("progressr", quietly = TRUE)) {
    none$worker <- progressr::progressor(steps = n_trees, envir = envir)
    return(none)
  }
  bar <- cli::cli_progress_bar("Permuting groups", total = n_trees, .envir = envir)
  list(worker = NULL,
       returned = function(done) cli::cli_progress_update(set = done, id = bar, .envir = envir),
       done = function() cli::cli_progress_done(id = bar, .envir = envir))
}
