# The timed calls: the package's engine, the literal engine, ranger's own
# permutation importance and the generator floor, each with its elapsed
# time and, for the native engines, the peak memory of the call.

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

proc_status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}

# Runs expr once, returning its value, its elapsed seconds and how far the
# process's peak resident set rose above its resident set at the start (MB).
# The peak is reset first (Linux: writing 5 to /proc/self/clear_refs).
measured <- function(expr) {
  invisible(gc(full = TRUE))
  writeLines("5", "/proc/self/clear_refs")
  resident <- proc_status_kb("VmRSS")
  started <- proc.time()[["elapsed"]]
  value <- force(expr)
  seconds <- proc.time()[["elapsed"]] - started
  list(value = value, seconds = seconds, peak_mb = (proc_status_kb("VmHWM") - resident) / 1024)
}

# One .C call of an importance routine with the generator seeded as given.
# Returns the importance, the generator state afterwards, the time and the
# peak memory of the call.
importance_call <- function(symbol, package, args, seed) {
  set.seed(seed)
  run <- measured(do.call(".C", c(list(symbol), args, list(NAOK = TRUE, PACKAGE = package))))
  list(importance = run$value$importance, rng = .Random.seed,
       seconds = run$seconds, peak_mb = run$peak_mb)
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
# slices of 2^20 so that no vector of every draw is ever held.
runif_seconds <- function(draws) {
  started <- proc.time()[["elapsed"]]
  left <- draws
  while (left > 0) {
    runif(min(left, 2^20))
    left <- left - 2^20
  }
  proc.time()[["elapsed"]] - started
}

host_draw_seconds <- function(draws, package) {
  started <- proc.time()[["elapsed"]]
  .C("benchHostDraws", as.double(draws), double(1), PACKAGE = package)
  proc.time()[["elapsed"]] - started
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
  plain <- lapply(seq_len(repeats), function(k) grow("none"))
  permuted <- lapply(seq_len(repeats), function(k) grow("permutation"))
  plain_seconds <- min(vapply(plain, `[[`, 0, "seconds"))
  permuted_seconds <- min(vapply(permuted, `[[`, 0, "seconds"))
  list(rf = plain[[1]]$rf, grow_seconds = plain_seconds,
       importance_seconds = permuted_seconds - plain_seconds)
}
