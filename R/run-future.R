# backend = "future": the trees are cut into one contiguous block per worker
# of the future plan in force, and each worker receives the case data, the
# response and its block's trees only, in its block's future. It runs its
# block in chunks on a prepared call of its own, reporting progress through
# progressr as chunks finish, and sends back its per-tree rises; the caller
# adds them in tree order, which gives the same sums, bit for bit, as one
# local pass.
#
# The keyed generator needs nothing but the key, which the caller draws as a
# local call does: the permutation of group g in tree t depends on the key,
# t and g only, and a worker's runs number its trees from the block's first
# tree on. With R's generator (rng = "r"), a worker starts from a copy of
# the caller's generator state and first skips the draws that the trees
# before its block take; the caller's generator then moves to the state the
# worker of the last block ends in, which is where a local call leaves it. A
# call that fails leaves the caller's generator as it was
# (group_importance() puts it back).

future_permutation_means <- function(forest, columns, response, members, chunk_size = NULL,
                                     progress = FALSE, threads = NULL, rng = "keyed",
                                     by_class = FALSE, measure = NULL, conditioning = NULL,
                                     cases = FALSE, call = NULL) {
  check_future_installed(call)
  n_trees <- forest$n_trees
  blocks <- tree_blocks(n_trees, future::nbrOfWorkers(), if (cases) case_block_trees else 1L)
  keyed <- identical(rng, "keyed")
  key <- if (keyed) draw_key() else c(0, 0)
  seed <- if (keyed) NULL else generator_for_workers(call)
  report <- block_progress(progress, n_trees)
  # Every future carries the case data and the forest, the work itself
  # rather than globals picked up by accident, so the future framework's
  # default limit on their size (500 MiB) does not apply to them; a limit
  # the user set does.
  if (is.null(getOption("future.globals.maxSize"))) {
    options(future.globals.maxSize = Inf)
    on.exit(options(future.globals.maxSize = NULL), add = TRUE)
  }
  engine <- measure_fields(engine_forest(forest))
  oob_counts <- out_of_bag_counts(forest)
  draws_before <- if (keyed) {
    double(nrow(blocks))
  } else {
    draws_before_blocks(oob_counts, members, blocks)
  }
  shared <- list(measure = error_measure_name(forest$type, by_class, measure),
                 columns = columns, members = integer_members(members),
                 conditioning = conditioning, cases = cases, keyed = keyed, key = key, seed = seed,
                 threads = threads, chunk_size = chunk_size, report = report$worker)

  futures <- lapply(seq_len(nrow(blocks)), function(b) {
    first <- blocks$first[b]
    count <- blocks$count[b]
    block <- c(shared, list(forest = forest_tree_block(engine, first, count),
                            response = response_tree_block(response, engine, first, count),
                            first = first, count = count, draws_before = draws_before[b]))
    on_worker(future::future(run_tree_block(block),
                             globals = list(run_tree_block = run_tree_block, block = block),
                             packages = "Quorvane", seed = FALSE, lazy = FALSE),
              blocks[b, ], call, sending = TRUE)
  })
  results <- collect_blocks(futures, blocks, report, call)
  report$done()

  increases <- do.call(rbind, lapply(results, `[[`, "tree_increase"))
  if (is.null(increases)) increases <- matrix(NA_real_, nrow = 0L, ncol = length(members))
  with_oob <- oob_counts > 0
  if (!keyed && length(results) > 0L) {
    assign(".Random.seed", results[[length(results)]]$seed, envir = globalenv())
  }
  result <- split_components(list(sums = sums_in_tree_order(increases, with_oob),
                                  trees_with_oob = sum(with_oob), tree_increase = increases),
                             length(members))
  if (cases) result$case_sums <- case_sums_in_block_order(results)
  result
}

# The per-case differences are added within blocks of this many trees,
# numbered from the forest's first tree (measure_case_differences.h).
case_block_trees <- 16L

# The workers' per-case sums of every block, added in block order as one
# local pass adds them.
case_sums_in_block_order <- function(results) {
  sums <- NULL
  trees <- NULL
  for (result in results) {
    for (block in result$case_blocks) {
      sums <- if (is.null(sums)) block$sums else sums + block$sums
      trees <- if (is.null(trees)) block$trees else trees + block$trees
    }
  }
  list(sums = sums, trees = trees)
}

check_future_installed <- function(call) {
  if (!requireNamespace("future", quietly = TRUE)) {
    abort_quorvane("unsupported", c(
      "{.code backend = \"future\"} needs the {.pkg future} package.",
      i = "Install it with {.code install.packages(\"future\")}, or use {.code backend = \"threads\"}."
    ), call = call)
  }
}

# Contiguous blocks of trees (0-based first tree and count), one per worker
# and no more than there are units of `unit` trees; every block but the
# last holds whole units, and their numbers of units differ by at most one.
tree_blocks <- function(n_trees, n_workers, unit = 1L) {
  n_units <- ceiling(n_trees / unit)
  n_blocks <- as.integer(min(n_units, max(1, n_workers)))
  if (n_blocks == 0L) return(data.frame(first = integer(), count = integer()))
  units <- rep(n_units %/% n_blocks, n_blocks) + (seq_len(n_blocks) <= n_units %% n_blocks)
  first <- cumsum(c(0, units))[seq_len(n_blocks)] * unit
  count <- pmin(first + units * unit, n_trees) - first
  data.frame(first = as.integer(first), count = as.integer(count))
}

# The fields of an engine forest a prepared call reads, by their layout:
# one entry (or matrix row) per node slot, or one value for the forest; the
# per-tree fields are `tree_node_count` and the in-bag columns. A field left
# out of these lists stays behind when a block of trees is sent, so a field
# the engine comes to read must join them, or the block's preparation
# stops at its absence rather than read another block's trees.
block_slot_fields <- c("left_child", "right_child", "node_status", "split_var", "split_point",
                       "missing_left", "node_class", "node_value", "node_probability",
                       "node_risk")
block_forest_fields <- c("node_capacity", "max_categories", "n_categories", "n_classes")
# The response's own fields of one entry (matrix row) per node slot.
block_response_slot_fields <- "node_survival"

# Trees first ... first + count - 1 (0-based) of an engine forest as a
# forest of their own, made of the fields the engine reads and cut to those
# trees' node slots and in-bag columns; nothing else of the forest is
# copied.
forest_tree_block <- function(forest, first, count) {
  slots <- tree_block_slots(forest, first, count)
  trees <- first + seq_len(count)
  block <- forest[intersect(block_forest_fields, names(forest))]
  for (field in intersect(block_slot_fields, names(forest))) {
    block[[field]] <- slot_rows(forest[[field]], slots)
  }
  block$tree_node_count <- forest$tree_node_count[trees]
  block$inbag <- forest$inbag[, trees, drop = FALSE]
  block$n_trees <- as.integer(count)
  block
}

# The response for a block of trees: its per-slot fields (the survival
# curves of the integrated Brier score) cut to the block's node slots.
response_tree_block <- function(response, forest, first, count) {
  fields <- if (is.list(response)) intersect(block_response_slot_fields, names(response))
  if (length(fields) == 0L) return(response)
  slots <- tree_block_slots(forest, first, count)
  for (field in fields) response[[field]] <- slot_rows(response[[field]], slots)
  response
}

tree_block_slots <- function(forest, first, count) {
  first * forest$node_capacity + seq_len(count * forest$node_capacity)
}

slot_rows <- function(values, slots) {
  if (is.matrix(values)) values[slots, , drop = FALSE] else values[slots]
}

# The draws of R's generator the trees before each block take, as the
# engine counts them in "r" mode: one per out-of-bag case of the tree for
# every group, from each tree's count of out-of-bag cases.
draws_before_blocks <- function(oob_counts, members, blocks) {
  tree_draws <- as.double(oob_counts) * length(members)
  before <- c(0, cumsum(tree_draws))
  before[blocks$first + 1L]
}

# The caller's generator state, which every worker starts from. A session
# that has not drawn yet is seeded first, as its first draw would be. A
# user-supplied generator lives in the caller's process only.
generator_for_workers <- function(call) {
  if (identical(RNGkind()[[1]], "user-supplied")) {
    abort_quorvane("unsupported", c(
      "{.code backend = \"future\"} cannot carry a user-supplied generator to the workers.",
      i = "Use {.code rng = \"keyed\"}, or a generator built into R (see {.fn RNGkind})."
    ), call = call)
  }
  skip_uniforms(0)
  get(".Random.seed", envir = globalenv(), inherits = FALSE)
}

# The sum over trees with out-of-bag cases of each group's rises, added in
# ascending tree order as one local pass adds them; unnamed as the local
# sums are, though the rows carry the groups' names.
sums_in_tree_order <- function(increases, with_oob) {
  sums <- double(ncol(increases))
  for (t in which(with_oob)) sums <- sums + increases[t, ]
  unname(sums)
}

# Runs on a worker: the block's trees, with R's generator (rng = "r")
# started from the caller's state and advanced past the draws of the earlier
# trees. The worker's own generator state is left as it was.
run_tree_block <- function(block) {
  threads <- resolve_threads(block$threads, call = NULL, cores = granted_cores)
  report <- block$report %||% function(amount) invisible()
  prepared <- prepare_importance(block$forest, block$columns, block$response,
                                 block$members, block$measure, block$conditioning,
                                 isTRUE(block$cases), threads)
  on.exit(release_importance(prepared), add = TRUE)
  if (block$keyed) {
    return(tree_range_rises(prepared, block, threads, report))
  }
  restore <- keep_generator_state()
  on.exit(restore(), add = TRUE)
  assign(".Random.seed", block$seed, envir = globalenv())
  skip_uniforms(block$draws_before)
  result <- tree_range_rises(prepared, block, threads, report)
  result$seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  result
}

# The cores a worker of the future plan is granted there.
granted_cores <- function() as.integer(future::availableCores())

# list(tree_increase, case_blocks): the per-tree rises of the block's trees,
# run in chunks on the prepared call of the block's forest, whose keyed
# streams count from the block's first tree so that every tree draws under
# its own number in the whole forest; with per-case differences kept, their
# sums block by block of case_block_trees trees (blocks start at multiples
# of it), each block run on its own so that the caller adds them up in block
# order. report(amount = n) follows each chunk of n trees.
tree_range_rises <- function(prepared, block, threads, report) {
  run_trees <- function(first, count) {
    run_in_chunks(prepared, first, count, block$chunk_size, threads, block$keyed, block$key,
                  function(count, done) report(amount = count), tree_offset = block$first)
  }
  case_blocks <- NULL
  if (isTRUE(block$cases)) {
    ranges <- tree_blocks(block$count, ceiling(block$count / case_block_trees), case_block_trees)
    case_blocks <- lapply(seq_len(nrow(ranges)), function(r) {
      run_trees(ranges$first[r], ranges$count[r])
      importance_case_sums(prepared, clear = TRUE)
    })
  } else {
    run_trees(0L, block$count)
  }
  list(tree_increase = importance_result(prepared)$tree_increase, case_blocks = case_blocks)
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

# Launches a block's future (sending = TRUE) or asks for its state or
# value. An error raised on the worker surfaces with the worker's message;
# a worker lost before it answered (the future framework's own error) stops
# the call as well, since the sums need every tree. The original condition
# is kept in the error's `worker_condition` field.
on_worker <- function(expr, block, call, sending = FALSE) {
  trees <- sprintf("%d-%d", block$first + 1L, block$first + block$count)
  tryCatch(expr, error = function(e) {
    lost <- inherits(e, "FutureError")
    abort_quorvane("worker", c(
      if (sending) "Trees {trees} could not be sent to a worker of the future plan."
      else if (lost) "A worker of the future plan did not return trees {trees}."
      else "A worker of the future plan failed on trees {trees}.",
      x = "{conditionMessage(e)}",
      i = if (lost && !sending) "No result is returned: every tree is needed for the sums."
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
