# The measured calls: the package's engine, the literal engine, ranger's own
# permutation importance and the generator floor, each with its elapsed
# time, and the peak memory of the native engines.

# The 21 arguments of R_varImpGroup / R_varImpGroup_Reg, in call order, for
# the first n_trees trees of the forest.
native_arguments <- function(forest, cases, response, groups, n_trees = forest$n_trees) {
  common_head <- list(
    importance = double(length(groups)),
    caseData = as.vector(t(cases)),
    response = response,
    nCases = nrow(cases),
    nVars = ncol(cases),
    nTrees = as.integer(n_trees)
  )
  categories <- list(
    nCategories = as.integer(forest$n_categories),
    maxCategories = as.integer(forest$max_categories)
  )
  common_tail <- list(
    nGroups = length(groups),
    groupSizes = lengths(groups),
    maxGroupSize = max(0L, lengths(groups)),
    groupMembers = as.integer(unlist(groups, use.names = FALSE)),
    inBag = as.vector(forest$inbag),
    nodeCapacity = as.integer(forest$node_capacity)
  )
  classification <- forest$type == "classification"
  if (classification) {
    nodes <- list(
      childPairs = as.vector(rbind(forest$left_child, forest$right_child)),
      nodeStatus = forest$node_status, splitPoint = forest$split_point,
      splitVar = forest$split_var, nodeClass = forest$node_class,
      treeNodeCount = forest$tree_node_count
    )
    args <- c(common_head, nodes, categories,
              list(reservedCount = length(forest$class_levels)), common_tail)
  } else {
    nodes <- list(
      leftChild = forest$left_child, rightChild = forest$right_child,
      nodeStatus = forest$node_status, splitPoint = forest$split_point,
      splitVar = forest$split_var, nodeValue = forest$node_value,
      treeNodeCount = forest$tree_node_count
    )
    args <- c(common_head, nodes, categories, common_tail)
  }
  # .C passes each vector's storage as it is, so every argument gets the
  # element type the routine reads.
  doubles <- c("importance", "caseData", "splitPoint", "nodeValue",
               if (!classification) "response")
  Map(function(value, name) if (name %in% doubles) as.double(value) else as.integer(value),
      args, names(args))
}

# The size of the arguments, which .C copies before the call.
argument_megabytes <- function(args) {
  sum(vapply(args, function(a) length(a) * if (is.integer(a)) 4 else 8, 0)) / 2^20
}

elapsed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - started)
}

# One .C call of an importance routine with the generator seeded as given.
# Returns the importance, the generator state afterwards and the time.
importance_call <- function(symbol, package, args, seed) {
  set.seed(seed)
  run <- elapsed(do.call(".C", c(list(symbol), args, list(NAOK = TRUE, PACKAGE = package))))
  list(importance = run$value$importance, rng = .Random.seed, seconds = run$seconds)
}

# The rise of the peak resident set (MB) during one call of the routine, in
# a fresh R process (see peak_memory.R); helpers is the library holding
# benchPeakOfCall.
peak_megabytes <- function(package, symbol, args, helpers, work) {
  args_file <- tempfile("args-", tmpdir = work, fileext = ".rds")
  on.exit(unlink(args_file))
  saveRDS(args, args_file, compress = FALSE)
  path <- function(dll) shQuote(getLoadedDLLs()[[dll]][["path"]])
  kb <- system2(file.path(R.home("bin"), "Rscript"),
                c(shQuote(file.path(bench_dir, "peak_memory.R")), path(helpers), path(package),
                  symbol, shQuote(args_file)),
                stdout = TRUE, env = "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4096")
  as.numeric(kb) / 1024
}

entry_point <- function(forest) {
  if (forest$type == "classification") "R_varImpGroup" else "R_varImpGroup_Reg"
}
literal_entry_point <- function(forest) {
  if (forest$type == "classification") "literalVarImpGroup" else "literalVarImpGroupReg"
}

# The draws of a call over the first n_trees trees: nGroups per out-of-bag
# case of every tree that has one.
draws_of_call <- function(forest, n_groups, n_trees = forest$n_trees) {
  n_oob <- colSums(forest$inbag[, seq_len(n_trees), drop = FALSE] == 0L)
  n_groups * sum(as.double(n_oob))
}

# The floor through R's generator interface: runif() over all draws, in
# slices of 4096 so that the vectors come from the heap and stay in cache;
# one runif() of every draw would time page faults rather than the
# generator.
runif_seconds <- function(draws) {
  slice <- 4096
  slices <- c(rep(slice, draws %/% slice), draws %% slice)
  elapsed(for (n in slices) runif(n))$seconds
}

host_draw_seconds <- function(draws, package) {
  elapsed(.C("benchHostDraws", as.double(draws), double(1), PACKAGE = package))$seconds
}

best_of <- function(times, f) min(vapply(seq_len(times), function(k) f(), 0))

# ranger's own per-variable permutation importance at one thread: the time
# of growing with importance = "permutation" minus the time of growing the
# same forest without it. Returns that difference and the forest grown
# without importance.
ranger_runs <- function(x, y, settings, repeats) {
  grow <- function(importance) {
    args <- c(list(x = x, y = y, importance = importance, num.threads = 1L,
                   keep.inbag = TRUE, verbose = FALSE), settings)
    started <- proc.time()[["elapsed"]]
    rf <- do.call(ranger::ranger, args)
    list(rf = rf, seconds = proc.time()[["elapsed"]] - started)
  }
  # Alternating the two keeps a change of machine load from falling on one.
  runs <- lapply(seq_len(repeats), function(k) list(plain = grow("none"), permuted = grow("permutation")))
  plain_seconds <- min(vapply(runs, function(r) r$plain$seconds, 0))
  permuted_seconds <- min(vapply(runs, function(r) r$permuted$seconds, 0))
  list(rf = runs[[1]]$plain$rf, grow_seconds = plain_seconds,
       importance_seconds = permuted_seconds - plain_seconds)
}
