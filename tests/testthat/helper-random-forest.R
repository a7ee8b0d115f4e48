# Forests as the native entry points take them: named lists whose names are
# the entry points' argument names, built from small nested trees by hand or
# at random, and thin wrappers that pass such a list through .C with the
# package's own builder of the argument lists.

# --- Native wrappers -------------------------------------------------------

# The whole .C result list: every argument as the routine left it.
native_var_imp_group <- function(args) {
  call_entry_point("R_varImpGroup", args)
}

native_var_imp_group_reg <- function(args) {
  call_entry_point("R_varImpGroup_Reg", args)
}

native_importance_call <- function(args) {
  if (ref_forest_type(args) == "classification") {
    native_var_imp_group(args)
  } else {
    native_var_imp_group_reg(args)
  }
}

ref_importance_call <- function(args) ref_importance(args, ref_forest_type(args))

# --- Generator state and bit-level comparison ------------------------------

rng_state <- function() get(".Random.seed", envir = globalenv())

# Runs f() from set.seed(seed); returns its value and the generator state
# after it.
run_seeded <- function(seed, f) {
  set.seed(seed)
  value <- f()
  list(value = value, state = rng_state())
}

# The state set.seed(seed) followed by `draws` uniform draws leaves.
state_after_draws <- function(seed, draws) {
  set.seed(seed)
  runif(draws)
  rng_state()
}

same_bits <- function(a, b) {
  is.double(a) && is.double(b) &&
    identical(writeBin(a, raw()), writeBin(b, raw()))
}

# Results agree when they hold NaN at the same places and the same bits
# elsewhere. Which NaN payload an arithmetic operation on two NaNs yields is
# not fixed by IEEE 754 (compilers may swap the operands of +), so payloads
# of computed NaNs are not compared; moved values are checked with same_bits.
same_result <- function(a, b) {
  length(a) == length(b) && identical(is.na(a), is.na(b)) &&
    same_bits(a[!is.na(a)], b[!is.na(b)])
}

# A double with the given bit pattern, written as 16 hex digits.
double_from_hex <- function(hex) {
  bytes <- as.raw(strtoi(substring(hex, seq(1, 15, 2), seq(2, 16, 2)), 16L))
  readBin(rev(bytes), "double", endian = "little")
}

# --- Trees ------------------------------------------------------------------

leaf <- function(output) list(output = output)

# A split on variable `var` (1-based) at `point`: a threshold for numeric
# variables, a packed category set for categorical ones.
split_at <- function(var, point, left, right, status = 1L) {
  list(var = var, point = point, left = left, right = right, status = status)
}

# Per-slot vectors of a nested tree: node 1 the root, the others numbered
# breadth first or, with `shuffle`, in random order. `extra` is a list of
# slots (as from garbage_slots()) that no split points to; they take node
# numbers among the others.
flatten_tree <- function(root, shuffle = FALSE, extra = NULL) {
  nodes <- list(root)
  k <- 1L
  while (k <= length(nodes)) {
    node <- nodes[[k]]
    if (!is.null(node$left)) {
      nodes[[length(nodes) + 1L]] <- node$left
      nodes[[k]]$left_index <- length(nodes)
      nodes[[length(nodes) + 1L]] <- node$right
      nodes[[k]]$right_index <- length(nodes)
    }
    k <- k + 1L
  }
  n <- length(nodes)
  n_extra <- if (is.null(extra)) 0L else length(extra$status)
  size <- n + n_extra
  number <- if (shuffle && size > 1L) c(1L, 1L + sample.int(size - 1L)) else seq_len(size)
  slots <- list(status = integer(size), left = integer(size),
                right = integer(size), split_var = integer(size),
                split_point = double(size),
                output = vector(typeof(unlist(lapply(nodes, `[[`, "output"))), size))
  fill <- terminal_garbage(n)
  for (k in seq_len(n)) {
    node <- nodes[[k]]
    s <- number[k]
    if (is.null(node$left)) {
      slots$status[s] <- -1L
      slots$output[s] <- node$output
      slots$left[s] <- fill$left[k]
      slots$right[s] <- fill$right[k]
      slots$split_var[s] <- fill$split_var[k]
      slots$split_point[s] <- fill$split_point[k]
    } else {
      slots$status[s] <- node$status
      slots$left[s] <- number[node$left_index]
      slots$right[s] <- number[node$right_index]
      slots$split_var[s] <- node$var
      slots$split_point[s] <- node$point
      slots$output[s] <- fill$output[k]
    }
  }
  for (field in names(slots)) {
    if (n_extra > 0L) slots[[field]][number[n + seq_len(n_extra)]] <- extra[[field]]
  }
  slots
}

# What nodes hold in the fields no walk reads: the daughters, variable and
# point of terminal nodes, the output of splits.
terminal_garbage <- function(n) {
  list(left = rep_len(c(0L, 1L, -1L, NA, 100000L), n),
       right = rep_len(c(1L, 0L, NA, 2L, -7L), n),
       split_var = rep_len(c(0L, NA, -3L, 1L, 99999L), n),
       split_point = rep_len(c(NaN, 1e300, -1, 0.5), n),
       output = rep_len(NA, n))
}

# Slots that hold garbage in every field, for the unused tail of a tree's
# node capacity or for unreachable nodes; `output` has the type's element
# type.
garbage_slots <- function(n, type, n_vars = 1L) {
  output <- if (type == "classification") {
    rep_len(c(NA, 99L, -5L, 0L), n)
  } else {
    rep_len(c(NaN, 1e300, -0, -Inf), n)
  }
  list(status = rep_len(c(1L, -1L, 0L, NA, 2L), n),
       left = rep_len(c(1L, 0L, -1L, 99999L, NA), n),
       right = rep_len(c(0L, 1L, NA, 3L, -2L), n),
       split_var = rep_len(c(1L, 0L, NA, n_vars + 1L, -1L), n),
       split_point = rep_len(c(NaN, 0.5, 2^40, -1, 7), n),
       output = output)
}

# --- Forests ----------------------------------------------------------------

# Native arguments of a forest. `x`: numeric matrix, cases in rows; `trees`:
# nested trees or flattened ones; `in_bag`: nCases x nTrees matrix (0 = out
# of bag); `groups`: list of 1-based variable numbers. Unused slots of the
# node capacity hold garbage.
native_forest_args <- function(type, x, response, trees, in_bag, groups,
                               n_categories = rep(1L, ncol(x)),
                               max_categories = max(n_categories),
                               node_capacity = NULL, max_group_size = NULL,
                               reserved_count = 0L, importance = NULL) {
  type <- match.arg(type, c("classification", "regression"))
  flat <- lapply(trees, function(tr) if (is.null(tr$split_var)) flatten_tree(tr) else tr)
  sizes <- vapply(flat, function(tr) length(tr$status), integer(1))
  capacity <- if (is.null(node_capacity)) max(c(0L, sizes)) + 1L else node_capacity
  padded <- lapply(flat, function(tr) {
    pad <- garbage_slots(max(0L, capacity - length(tr$status)), type, ncol(x))
    Map(function(a, b) c(a, b)[seq_len(capacity)], tr, pad[names(tr)])
  })
  field <- function(name) {
    values <- unlist(lapply(padded, `[[`, name))
    if (is.null(values)) numeric(0) else values
  }
  group_sizes <- lengths(groups)
  n_groups <- length(groups)
  args <- list(
    importance = if (is.null(importance)) rep(-12345.5, n_groups) else importance,
    caseData = as.vector(t(x)),
    response = response,
    nCases = nrow(x), nVars = ncol(x), nTrees = length(flat),
    nodeStatus = field("status"), splitPoint = field("split_point"),
    splitVar = field("split_var"), treeNodeCount = sizes,
    nCategories = n_categories, maxCategories = max_categories,
    nGroups = n_groups, groupSizes = group_sizes,
    maxGroupSize = if (is.null(max_group_size)) max(c(0L, group_sizes)) else max_group_size,
    groupMembers = as.integer(unlist(groups)) - 1L,
    inBag = as.vector(in_bag), nodeCapacity = capacity
  )
  if (type == "classification") {
    args$childPairs <- as.vector(rbind(field("left"), field("right")))
    args$nodeClass <- field("output")
    args$reservedCount <- reserved_count
    entry_point_args("R_varImpGroup", args)
  } else {
    args$leftChild <- field("left")
    args$rightChild <- field("right")
    args$nodeValue <- field("output")
    entry_point_args("R_varImpGroup_Reg", args)
  }
}

# Sets one field (status, left, right, split_var, split_point, output) of
# node number `node` of tree `tree` (both 1-based).
set_slot <- function(args, tree, node, field, value) {
  o <- (tree - 1L) * args$nodeCapacity
  s <- o + node
  classification <- ref_forest_type(args) == "classification"
  switch(field,
    status = args$nodeStatus[s] <- as.integer(value),
    split_var = args$splitVar[s] <- as.integer(value),
    split_point = args$splitPoint[s] <- as.double(value),
    left = if (classification) {
      args$childPairs[2L * s - 1L] <- as.integer(value)
    } else {
      args$leftChild[s] <- as.integer(value)
    },
    right = if (classification) {
      args$childPairs[2L * s] <- as.integer(value)
    } else {
      args$rightChild[s] <- as.integer(value)
    },
    output = if (classification) {
      args$nodeClass[s] <- as.integer(value)
    } else {
      args$nodeValue[s] <- as.double(value)
    },
    stop("unknown field ", field)
  )
  args
}

# The same forest with only the trees `keep` (1-based), in that order.
keep_trees <- function(args, keep) {
  capacity <- args$nodeCapacity
  slots <- unlist(lapply(keep, function(t) (t - 1L) * capacity + seq_len(capacity)))
  for (name in intersect(c("nodeStatus", "splitPoint", "splitVar", "nodeClass",
                           "leftChild", "rightChild", "nodeValue"), names(args))) {
    args[[name]] <- args[[name]][slots]
  }
  if (!is.null(args$childPairs)) {
    args$childPairs <- args$childPairs[as.vector(rbind(2L * slots - 1L, 2L * slots))]
  }
  in_bag <- matrix(args$inBag, nrow = args$nCases, ncol = args$nTrees)
  args$inBag <- as.vector(in_bag[, keep, drop = FALSE])
  args$treeNodeCount <- args$treeNodeCount[keep]
  args$nTrees <- length(keep)
  args
}

# --- Random small forests ----------------------------------------------------

# A valid random forest of the given type: numeric and categorical splits
# (packed sets with fractions, stray high bits, or values outside 0 .. 2^32 -
# 1), data with NaN, NA, infinities, -0 and irregular category codes,
# overlapping unsorted groups, empty groups, in-bag values other than 0 and
# 1, trees without out-of-bag cases, node numbers in random slot order and
# garbage in unused slots. With `unreachable`, trees also hold nodes no
# split points to, with garbage in every field.
random_native_forest_args <- function(type, unreachable = FALSE) {
  n_vars <- sample(1:5, 1)
  n_categories <- ifelse(runif(n_vars) < 0.4, sample(2:6, n_vars, TRUE), 1L)
  if (runif(1) < 0.05) n_categories[sample.int(n_vars, 1)] <- sample(33:40, 1)
  max_categories <- if (any(n_categories > 1)) {
    max(n_categories) + sample(c(0L, 0L, 1L, 3L), 1)
  } else {
    sample(c(0L, 1L, 1L, 4L), 1)
  }
  n_cases <- sample(c(0L, 1L, 2L, rep(4:16, 3)), 1)
  x <- matrix(0, nrow = n_cases, ncol = n_vars)
  for (v in seq_len(n_vars)) {
    x[, v] <- random_column(n_cases, n_categories[v], max_categories)
  }
  dirty <- runif(1) < 0.15
  classes <- sample(c(1L, 2L, 3L, 0L, 7L, NA_integer_), sample(2:4, 1))
  response <- if (type == "classification") {
    classes[sample.int(length(classes), n_cases, TRUE)]
  } else {
    random_values(n_cases, dirty)
  }
  n_trees <- sample(c(0L, 1L, rep(2:5, 3)), 1)
  trees <- lapply(seq_len(n_trees), function(t) {
    root <- random_tree(x, n_categories, max_categories, type, classes, dirty)
    extra <- if (unreachable && runif(1) < 0.7) {
      random_unreachable_slots(sample(1:3, 1), type, n_vars)
    }
    flatten_tree(root, shuffle = TRUE, extra = extra)
  })
  in_bag <- matrix(0L, nrow = n_cases, ncol = n_trees)
  for (t in seq_len(n_trees)) in_bag[, t] <- random_in_bag(n_cases)
  n_groups <- sample(c(0L, 1L, 2L, 2L, 3L, 3L, 4L, 5L), 1)
  groups <- lapply(seq_len(n_groups), function(g) {
    sample.int(n_vars, sample(c(0L, seq_len(n_vars)), 1))
  })
  sizes <- vapply(trees, function(tr) length(tr$status), integer(1))
  native_forest_args(
    type, x, response, trees, in_bag, groups,
    n_categories = n_categories, max_categories = max_categories,
    node_capacity = max(c(0L, sizes)) + sample(0:3, 1),
    max_group_size = max(c(0L, lengths(groups))) + sample(c(0L, 0L, 2L), 1),
    reserved_count = sample(c(0L, 5L, -1L, NA_integer_), 1),
    importance = runif(n_groups) * 100
  )
}

random_column <- function(n, n_cat, max_cat) {
  if (n_cat == 1L) {
    pool <- c(-2, -1, -0.5, -0, 0, 0.25, 0.5, 1, 1.5, 2, 3)
    odd <- c(NaN, NA, Inf, -Inf, double_from_hex("7ff8000000000abc"))
  } else {
    pool <- c(seq_len(n_cat), 1.5, n_cat + 0.75)
    odd <- c(NaN, NA, 0, -1, 0.5, n_cat + 1, max_cat + 1, 1e10, -Inf, Inf,
             -0.5, 2^31, 33)
  }
  ifelse(runif(n) < 0.12, sample(odd, n, TRUE), sample(pool, n, TRUE))
}

random_values <- function(n, dirty) {
  values <- round(rnorm(n), 2)
  if (dirty) {
    odd <- runif(n) < 0.15
    values[odd] <- sample(c(NaN, NA, Inf, -0), sum(odd), TRUE)
  }
  values
}

random_tree <- function(x, n_categories, max_categories, type, classes, dirty) {
  max_depth <- sample(c(0L, 1L, 2L, 2L, 3L, 3L, 4L), 1)
  grow <- function(depth) {
    if (depth >= max_depth || runif(1) < 0.2) {
      output <- if (type == "classification") {
        classes[sample.int(length(classes), 1)]
      } else {
        random_values(1, dirty)
      }
      return(leaf(output))
    }
    v <- sample.int(ncol(x), 1)
    point <- if (n_categories[v] == 1L) {
      random_threshold(x[, v])
    } else {
      random_packed_set(n_categories[v], max_categories)
    }
    split_at(v, point, grow(depth + 1L), grow(depth + 1L),
             status = sample(c(1L, 1L, 1L, 0L, 2L, -2L, NA), 1))
  }
  grow(0L)
}

random_threshold <- function(column) {
  seen <- column[is.finite(column)]
  if (length(seen) > 0L && runif(1) < 0.7) return(seen[sample.int(length(seen), 1)])
  sample(c(0, 0.3, -1, 1.25, NaN, Inf, -Inf), 1)
}

random_packed_set <- function(n_cat, max_cat) {
  positions <- which(runif(min(n_cat, 32L)) < 0.5) - 1
  spare <- setdiff(seq_len(min(max_cat, 32L)) - 1, seq_len(n_cat) - 1)
  if (length(spare) > 0L && runif(1) < 0.2) positions <- c(positions, spare[1])
  if (max_cat < 32L && runif(1) < 0.15) {
    positions <- c(positions, max_cat + sample.int(32L - max_cat, 1) - 1)
  }
  packed <- sum(2^unique(positions))
  roll <- runif(1)
  if (roll < 0.12) packed <- packed + sample(c(0.25, 0.5, 0.9), 1)
  if (roll > 0.9) packed <- sample(c(-1, -8, NaN, NA, 2^32, 2^32 + 5, 2^40, Inf, -Inf), 1)
  packed
}

random_in_bag <- function(n) {
  roll <- runif(1)
  in_bag_values <- c(1L, 1L, 2L, 3L, -1L, NA)
  values <- ifelse(runif(n) < 0.45, 0L, sample(in_bag_values, n, TRUE))
  if (roll < 0.15) values <- sample(in_bag_values, n, TRUE)
  if (roll > 0.9 && n > 0L) {
    values <- sample(in_bag_values, n, TRUE)
    values[sample.int(n, 1)] <- 0L
  }
  values
}

# Slots no split points to: statuses that would make them splits, split
# variables in and out of range, packed sets of any kind, and daughters that
# would form cycles or leave the tree.
random_unreachable_slots <- function(n, type, n_vars) {
  slots <- garbage_slots(n, type, n_vars)
  slots$status <- sample(c(1L, 0L, -1L, NA), n, TRUE)
  slots$split_var <- sample(c(seq_len(n_vars), 0L, n_vars + 1L, NA), n, TRUE)
  slots$split_point <- sample(c(5, 2^31, 2^40, -3, NaN, 0.5), n, TRUE)
  slots$left <- sample(c(1L, 0L, 2L, 1000L, NA), n, TRUE)
  slots$right <- sample(c(1L, 0L, -1L, 3L), n, TRUE)
  slots
}

# A ranger forest grown on complete data given directions for missing values
# at random, and data with missing values in every predictor.
forest_with_directions <- function(seed, n = 80) {
  set.seed(seed)
  data <- data.frame(a = round(rnorm(n), 1), b = rnorm(n),
                     d = factor(sample(c("w", "x", "y", "z"), n, replace = TRUE)),
                     e = sample(1:5, n, replace = TRUE))
  data$y <- data$a + data$b + (data$d %in% c("x", "y")) + rnorm(n, sd = 0.5)
  rf <- ranger::ranger(y ~ a + b + d + e, data = data, num.trees = 6, keep.inbag = TRUE,
                       num.threads = 1, min.node.size = 10, max.depth = 3,
                       respect.unordered.factors = "partition", seed = seed)
  forest <- as_quorvane_forest(rf, data = data)
  forest$training_record <- NULL
  forest$missing_refused <- NULL
  forest$missing_left <- as.integer(forest$node_status == 1L & runif(length(forest$node_status)) < 0.5)
  for (v in c("a", "b", "d", "e")) data[[v]][sample(n, n %/% 6)] <- NA
  list(forest = forest, data = data)
}
