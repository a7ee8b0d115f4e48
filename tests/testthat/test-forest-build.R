# The native check and flattening of forests against the conversion written
# in R (helper-conversion-reference.R): the same arrays bit for bit on
# random forests, and the same message for every fault the R version
# reported. Faults the R version missed or failed on unclearly must now be
# refused with a message of their own.

# A random forest in the per-tree lists of quorvane_forest(): trees grown by
# splitting random leaves, nodes numbered in random order (the root stays
# 1), nodes the root does not lead to, garbage wherever a node's kind does
# not read a field, variables and classes by name or position, numeric and
# categorical splits, in-bag counts as a matrix or a list of any number type.
random_plain_forest <- function(type = sample(c("regression", "classification"), 1)) {
  n_vars <- sample(1:5, 1)
  variable_names <- paste0("v", seq_len(n_vars))
  n_levels <- ifelse(runif(n_vars) < 0.4, sample(c(2:6, 40L), n_vars, TRUE), 0L)
  factor_levels <- lapply(n_levels[n_levels > 0], function(k) paste0("l", seq_len(k)))
  names(factor_levels) <- variable_names[n_levels > 0]
  categorical <- variable_names[n_levels > 0 & runif(n_vars) < 0.7]
  n_categories <- ifelse(variable_names %in% categorical, n_levels, 1L)
  class_levels <- if (type == "classification") sample(c("a", "b", "c", "d"), sample(2:4, 1))
  by_name <- runif(1) < 0.5
  trees <- lapply(seq_len(sample(1:6, 1)), function(t) {
    random_plain_tree(n_categories, class_levels, by_name)
  })
  field <- function(name) lapply(trees, `[[`, name)
  n_cases <- sample(1:20, 1)
  counts <- matrix(sample(c(0, 0, 1, 2, 3), n_cases * length(trees), TRUE), n_cases)
  inbag <- switch(sample(4, 1),
                  counts, matrix(as.integer(counts), n_cases), counts > 0,
                  lapply(seq_len(ncol(counts)), function(t) counts[, t]))
  list(left = field("left"), right = field("right"),
       split_var = if (by_name) lapply(field("split_var"), function(v) variable_names[v]) else field("split_var"),
       split_point = field("split_point"), value = field("value"), inbag = inbag,
       variable_names = variable_names, class_levels = class_levels,
       factor_levels = factor_levels, categorical = categorical)
}

random_plain_tree <- function(n_categories, class_levels, by_name) {
  left <- 0
  right <- 0
  for (k in seq_len(sample(0:12, 1))) {
    leaves <- which(left == 0)
    at <- leaves[sample.int(length(leaves), 1)]
    left[at] <- length(left) + 1
    right[at] <- length(left) + 2
    left <- c(left, 0, 0)
    right <- c(right, 0, 0)
  }
  reached <- length(left)
  n_extra <- sample(0:3, 1)
  size <- reached + n_extra
  # Nodes the root does not lead to may point anywhere in the tree.
  extra_split <- runif(n_extra) < 0.5
  left <- c(left, ifelse(extra_split, sample.int(size, n_extra, TRUE), 0))
  right <- c(right, ifelse(extra_split, sample.int(size, n_extra, TRUE), 0))
  split <- left != 0
  var <- ifelse(split, sample.int(length(n_categories), size, TRUE),
                sample(c(NA, 1, 99), size, TRUE))
  var[reached + seq_len(n_extra)] <- sample(c(NA, 1, 99), n_extra, TRUE)
  point <- vapply(seq_len(size), function(i) {
    if (!split[i] || i > reached || is.na(var[i]) || var[i] > length(n_categories)) {
      return(sample(c(NA, NaN, 0.5, -2^40), 1))
    }
    k <- n_categories[var[i]]
    if (k == 1L) return(round(rnorm(1), 2))
    sum(2^(which(runif(min(k, 32L)) < 0.5) - 1))
  }, double(1))
  value <- if (is.null(class_levels)) round(rnorm(size), 3) else sample.int(length(class_levels), size, TRUE)
  value[split] <- if (is.null(class_levels)) sample(c(NA, Inf, 7), sum(split), TRUE) else NA
  if (!is.null(class_levels) && by_name) value <- class_levels[value]
  # Number the nodes in random order, the root staying node 1.
  number <- c(1, 1 + sample.int(size - 1))
  renumber <- function(d) ifelse(d == 0, 0, number[pmax(d, 1)])
  order <- order(number)
  as_type <- if (runif(1) < 0.5) as.integer else as.double
  list(left = as_type(renumber(left)[order]), right = as_type(renumber(right)[order]),
       split_var = var[order], split_point = point[order], value = value[order])
}

# conditionMessage() of the error f() raises, or NULL; the class of the
# condition is kept to tell the package's own errors from R's.
caught <- function(f) {
  tryCatch({
    value <- f()
    list(value = value, error = NULL)
  }, error = function(e) list(value = NULL, error = e))
}

# With `same_message` FALSE, only that both refuse with the package's own
# error: for faults whose message was improved.
expect_same_outcome <- function(native, reference, label, same_message = TRUE) {
  if (is.null(reference$error)) {
    expect_null(native$error, label = label)
    expect_identical(native$value, reference$value, label = label)
  } else if (inherits(reference$error, "rlang_error") && same_message) {
    expect_s3_class(native$error, "rlang_error")
    expect_identical(conditionMessage(native$error), conditionMessage(reference$error),
                     label = label)
  } else {
    # The R version failed without saying why; the native check must say.
    expect_s3_class(native$error, "rlang_error")
  }
}

build_both <- function(args) {
  list(native = caught(function() do.call(quorvane_forest, args)),
       reference = caught(function() do.call(ref_quorvane_forest, args)))
}

# A reached split and a reached terminal node of a valid forest, as tree and
# node numbers.
reached_places <- function(forest) {
  capacity <- forest$node_capacity
  place <- function(slots) {
    if (length(slots) == 0L) return(NULL)
    s <- slots[sample.int(length(slots), 1)]
    c(tree = (s - 1) %/% capacity + 1, node = (s - 1) %% capacity + 1)
  }
  used <- sequence(forest$tree_node_count) + rep((seq_len(forest$n_trees) - 1) * capacity,
                                                 forest$tree_node_count)
  reached_leaf <- used[forest$node_status[used] == -1L &
                         (if (forest$type == "regression") forest$node_value[used] != 0
                          else forest$node_class[used] != 0L)]
  split <- which(forest$node_status == 1L)
  list(split = place(split),
       categorical = place(split[forest$n_categories[forest$split_var[split]] > 1L]),
       leaf = place(reached_leaf))
}

set_at <- function(args, field, place, value) {
  args[[field]][[place[["tree"]]]][place[["node"]]] <- value
  args
}

# Faults of a plain forest: each takes a valid forest's arguments and the
# places of reached nodes, and returns broken arguments (NULL when the
# forest has no node of the kind needed).
plain_faults <- list(
  daughter_beyond = function(a, at) set_at(a, "left", at$split, length(a$left[[at$split[[1]]]]) + 1),
  daughter_fraction = function(a, at) set_at(a, "right", at$split, 1.5),
  daughter_missing = function(a, at) set_at(a, "left", at$split, NA),
  daughter_negative = function(a, at) set_at(a, "right", at$split, -1),
  one_daughter = function(a, at) set_at(a, "right", at$split, 0),
  cycle = function(a, at) set_at(a, "left", at$split, 1),
  shared = function(a, at) set_at(a, "left", at$split, a$right[[at$split[[1]]]][at$split[[2]]]),
  variable_beyond = function(a, at) {
    set_at(a, "split_var", at$split, if (is.character(a$split_var[[1]])) "nope" else length(a$variable_names) + 1)
  },
  variable_missing = function(a, at) set_at(a, "split_var", at$split, NA),
  variable_fraction = function(a, at) if (is.numeric(a$split_var[[1]])) set_at(a, "split_var", at$split, 1.5),
  point_missing = function(a, at) set_at(a, "split_point", at$split, NaN),
  set_fraction = function(a, at) if (!is.null(at$categorical)) set_at(a, "split_point", at$categorical, 2.5),
  set_negative = function(a, at) if (!is.null(at$categorical)) set_at(a, "split_point", at$categorical, -1),
  set_huge = function(a, at) if (!is.null(at$categorical)) set_at(a, "split_point", at$categorical, 2^32),
  set_beyond = function(a, at) {
    if (!is.null(at$categorical)) {
      var <- a$split_var[[at$categorical[[1]]]][at$categorical[[2]]]
      k <- lengths(a$factor_levels)[[if (is.character(var)) var else a$variable_names[var]]]
      if (k < 32) set_at(a, "split_point", at$categorical, 2^k)
    }
  },
  leaf_missing = function(a, at) set_at(a, "value", at$leaf, NA),
  leaf_infinite = function(a, at) if (is.null(a$class_levels)) set_at(a, "value", at$leaf, -Inf),
  leaf_unknown = function(a, at) {
    if (!is.null(a$class_levels)) {
      set_at(a, "value", at$leaf, if (is.character(a$value[[1]])) "zz" else length(a$class_levels) + 1)
    }
  },
  counts_negative = function(a, at) {
    if (is.list(a$inbag)) a$inbag[[1]][1] <- -1 else a$inbag[1] <- -1
    a
  },
  counts_missing = function(a, at) {
    if (is.list(a$inbag)) a$inbag[[1]][1] <- NA else a$inbag[1] <- NA
    a
  },
  counts_fraction = function(a, at) {
    if (is.list(a$inbag)) a$inbag[[1]][1] <- 0.5 else a$inbag <- replace(a$inbag * 1, 1, 0.5)
    a
  },
  counts_short = function(a, at) {
    if (!is.list(a$inbag)) {
      a$inbag <- a$inbag[, -1, drop = FALSE]
    } else if (length(a$inbag) > 1L) {
      a$inbag[[2]] <- a$inbag[[2]][-1]
    } else {
      a$inbag <- list()
    }
    a
  },
  counts_frame = function(a, at) {
    a$inbag <- as.data.frame(a$inbag)
    a
  },
  truncated = function(a, at) {
    a$split_point[[1]] <- a$split_point[[1]][-1]
    a
  },
  tree_missing = function(a, at) {
    a$value <- a$value[-1]
    a
  },
  not_a_list = function(a, at) {
    a$left <- unlist(a$left)
    a
  },
  no_trees = function(a, at) {
    for (f in c("left", "right", "split_var", "split_point", "value")) a[[f]] <- list()
    a
  },
  empty_tree = function(a, at) {
    a$left[[1]] <- numeric()
    a
  },
  text_daughters = function(a, at) {
    a$right[[1]] <- as.character(a$right[[1]])
    a
  },
  complex_points = function(a, at) {
    a$split_point[[1]] <- as.complex(a$split_point[[1]])
    a
  },
  list_in_tree = function(a, at) {
    a$split_point[[1]] <- as.list(a$split_point[[1]])
    a
  },
  mixed_variables = function(a, at) {
    if (length(a$left) > 1L) {
      a$split_var[[1]] <- if (is.character(a$split_var[[1]])) match(a$split_var[[1]], a$variable_names) else a$variable_names[a$split_var[[1]]]
      a
    }
  }
)

test_that("the native flattening equals the R conversion on random plain forests", {
  skip_on_cran()
  set.seed(2024)
  for (k in 1:300) {
    args <- random_plain_forest()
    both <- build_both(args)
    expect_null(both$native$error, label = paste("forest", k))
    expect_same_outcome(both$native, both$reference, paste("forest", k))
  }
})

test_that("every fault of a plain forest gets the message the R conversion gave", {
  skip_on_cran()
  set.seed(2025)
  for (k in 1:8) {
    args <- random_plain_forest(if (k %% 2 == 0) "regression" else "classification")
    at <- reached_places(do.call(quorvane_forest, args))
    for (name in names(plain_faults)) {
      needs_split <- !grepl("^(counts|truncated|tree|not|no_|empty|text|complex|list|leaf|mixed)", name)
      broken <- if (is.null(at$split) && needs_split) NULL else plain_faults[[name]](args, at)
      if (is.null(broken)) next
      both <- build_both(broken)
      expect_false(is.null(both$native$error), label = paste("forest", k, name))
      expect_same_outcome(both$native, both$reference, paste("forest", k, name))
    }
  }
})

test_that("the number of threads changes neither the forest nor the fault reported", {
  set.seed(7)
  args <- random_plain_forest("classification")
  args$left <- rep(args$left, 10)
  for (f in c("right", "split_var", "split_point", "value")) args[[f]] <- rep(args[[f]], 10)
  args$inbag <- matrix(1L, 3, length(args$left))
  broken <- args
  broken$split_point[[7]][1] <- NA
  broken$split_point[[3]][1] <- NA
  with_threads <- function(threads, code) {
    old <- options(Quorvane.threads = threads)
    on.exit(options(old))
    code
  }
  fault_message <- function() conditionMessage(caught(function() do.call(quorvane_forest, broken))$error)
  forest <- with_threads(1L, do.call(quorvane_forest, args))
  message <- with_threads(1L, fault_message())
  expect_match(message, "tree 3 node 1, tree 7 node 1")
  # NULL: the option unset, so all cores.
  for (threads in list(2L, 4L, NULL)) {
    expect_identical(with_threads(threads, do.call(quorvane_forest, args)), forest)
    expect_identical(with_threads(threads, fault_message()), message)
  }
})

# --- ranger forests ----------------------------------------------------------

ranger_both <- function(rf, data) {
  list(native = caught(function() as_quorvane_forest(rf, data = data)),
       reference = caught(function() ref_ranger_forest(rf, data = data)))
}

set_node <- function(rf, part, tree, node, value, side = NULL) {
  if (is.null(side)) {
    rf$forest[[part]][[tree]][node] <- value
  } else {
    rf$forest[[part]][[tree]][[side]][node] <- value
  }
  rf
}

# Faults of a ranger forest that the R conversion reported or failed on.
ranger_faults <- list(
  child_beyond = function(rf, t, s, l) {
    set_node(rf, "child.nodeIDs", t, s, length(rf$forest$child.nodeIDs[[t]][[1]]), side = 1)
  },
  child_fraction = function(rf, t, s, l) set_node(rf, "child.nodeIDs", t, s, 2.5, side = 2),
  child_missing = function(rf, t, s, l) set_node(rf, "child.nodeIDs", t, s, NA, side = 1),
  one_child = function(rf, t, s, l) set_node(rf, "child.nodeIDs", t, s, 0, side = 2),
  child_cycle = function(rf, t, s, l) set_node(rf, "child.nodeIDs", t, max(s, 2), 1, side = 1),
  variable_beyond = function(rf, t, s, l) set_node(rf, "split.varIDs", t, s, length(rf$forest$independent.variable.names)),
  variable_missing = function(rf, t, s, l) set_node(rf, "split.varIDs", t, s, NA),
  value_missing = function(rf, t, s, l) set_node(rf, "split.values", t, s, NaN),
  leaf_missing = function(rf, t, s, l) set_node(rf, "split.values", t, l, NA),
  tree_dropped = function(rf, t, s, l) {
    rf$forest$split.values <- rf$forest$split.values[-t]
    rf
  },
  nodes_cut = function(rf, t, s, l) {
    rf$forest$split.varIDs[[t]] <- rf$forest$split.varIDs[[t]][-1]
    rf
  },
  one_side = function(rf, t, s, l) {
    rf$forest$child.nodeIDs[[t]] <- rf$forest$child.nodeIDs[[t]][1]
    rf
  },
  counts_short = function(rf, t, s, l) {
    rf$inbag.counts[[t]] <- rf$inbag.counts[[t]][-1]
    rf
  },
  counts_negative = function(rf, t, s, l) {
    rf$inbag.counts[[t]][3] <- -2
    rf
  },
  counts_tree_dropped = function(rf, t, s, l) {
    rf$inbag.counts <- rf$inbag.counts[-t]
    rf
  }
)

test_that("the native conversion equals the R conversion on ranger forests, faults included", {
  skip_if_not_installed("ranger")
  skip_on_cran()
  data <- ranger_training_data(seed = 11)
  set.seed(12)
  for (response in c("y_reg", "y_class", "y_code")) {
    for (mode in c("ignore", "order", "partition")) {
      rf <- grow_ranger(data, response, mode, num.trees = 6)
      label <- paste(response, mode)
      expect_same_outcome(ranger_both(rf, data)$native, ranger_both(rf, data)$reference, label)
      for (name in names(ranger_faults)) {
        t <- sample.int(6, 1)
        left <- rf$forest$child.nodeIDs[[t]][[1]]
        split <- sample(which(left != 0), 1)
        leaf <- sample(which(left == 0), 1)
        both <- ranger_both(ranger_faults[[name]](rf, t, split, leaf), data)
        expect_false(is.null(both$native$error), label = paste(label, name))
        # Terminal values that are no class are now named as such.
        improved <- name == "leaf_missing" && response != "y_reg"
        expect_same_outcome(both$native, both$reference, paste(label, name),
                            same_message = !improved)
      }
    }
  }
})

test_that("malformed ranger forests the R conversion misread are refused", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 13)
  rf <- grow_ranger(data, "y_class", "partition", num.trees = 3)
  split <- which(rf$forest$child.nodeIDs[[2]][[1]] != 0)
  partition_split <- split[rf$forest$split.varIDs[[2]][split] + 1 ==
                             match("colour", rf$forest$independent.variable.names)][1]
  text_ids <- rf
  text_ids$forest$child.nodeIDs[[2]][[2]] <- as.character(text_ids$forest$child.nodeIDs[[2]][[2]])
  expect_snapshot(error = TRUE, {
    # Read as numbers before.
    as_quorvane_forest(text_ids, data = data)
    # A negative daughter number was read as no daughter.
    as_quorvane_forest(set_node(rf, "child.nodeIDs", 2, split[1], -1, side = 1), data = data)
    # A set of levels that is no whole number failed inside R.
    as_quorvane_forest(set_node(rf, "split.values", 2, partition_split, 2.5), data = data)
    # So did a class that the forest does not have.
    as_quorvane_forest(set_node(rf, "split.values", 2, which(rf$forest$child.nodeIDs[[2]][[1]] == 0)[1], 9), data = data)
  })
})

test_that("ranger's sides for missing values convert as the R conversion reads them", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 13)
  set.seed(14)
  for (mode in c("order", "partition")) {
    rf <- grow_ranger(data, "y_reg", mode, num.trees = 4)
    # Every split learned no side, or a side drawn at random.
    rf$forest$child.nodeIDs <- lapply(rf$forest$child.nodeIDs, function(ids) {
      side <- ifelse(runif(length(ids[[1]])) < 0.5, 0, ifelse(runif(length(ids[[1]])) < 0.5,
                                                               ids[[1]], ids[[2]]))
      c(ids, list(ifelse(ids[[1]] != 0, side, 0)))
    })
    both <- ranger_both(rf, data)
    expect_same_outcome(both$native, both$reference, mode)
    expect_true(any(both$native$value$missing_left == 1L), label = mode)
  }
})

test_that("a ranger daughter for missing values that is neither daughter is refused", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 4)
  complete <- grow_ranger(data, "y_reg", num.trees = 3)
  right <- complete
  right$forest$child.nodeIDs <- lapply(right$forest$child.nodeIDs, function(ids) {
    c(ids, list(ids[[2]]))
  })
  without <- as_quorvane_forest(complete, data = data)
  expect_identical(unclass(as_quorvane_forest(right, data = data)),
                   unclass(without)[names(without) != "missing_refused"])
  elsewhere <- right
  sides <- elsewhere$forest$child.nodeIDs[[2]][[3]]
  elsewhere$forest$child.nodeIDs[[2]][[3]][1] <- sides[1] + 1
  expect_snapshot(as_quorvane_forest(elsewhere, data = data), error = TRUE)
})

# --- threads, interrupts and memory of the conversion -----------------------

# The conversion threads in effect at each call of the flattening routines
# while `code` runs.
conversion_threads_seen <- function(code) {
  seen <- new.env()
  seen$threads <- integer()
  record <- bquote(assign("threads", c(get("threads", envir = .(seen)),
                                       Quorvane:::conversion_thread_count()),
                          envir = .(seen)))
  namespace <- asNamespace("Quorvane")
  for (f in c("flatten_plain_forest", "flatten_ranger_forest")) {
    suppressMessages(trace(f, tracer = record, where = namespace, print = FALSE))
  }
  on.exit(for (f in c("flatten_plain_forest", "flatten_ranger_forest")) {
    suppressMessages(untrace(f, where = namespace))
  })
  force(code)
  seen$threads
}

test_that("group_importance() converts a forest on the threads it was given", {
  skip_if_not_installed("ranger")
  data <- ranger_training_data(seed = 3)
  x <- data[c("num", "size", "count")]
  rf <- ranger::ranger(x = x, y = data$y_reg, num.trees = 4, keep.inbag = TRUE,
                       num.threads = 1, seed = 1)
  withr::local_options(Quorvane.threads = 3L)
  for (threads in 1:2) {
    seen <- conversion_threads_seen(
      group_importance(rf, x, data$y_reg, as.list(names(x)), threads = threads, progress = FALSE)
    )
    expect_identical(seen, threads)
  }
  # Beyond the call, the option (or every core) holds again.
  expect_identical(conversion_threads_seen(as_quorvane_forest(rf)),
                   if (Quorvane:::limit_cores()) 2L else 3L)
})

test_that("memory running out in a conversion ends in a classed error", {
  fault <- list(fault = "out_of_memory", field = NULL, count = 0, tree = integer(),
                node = integer(), value = 3.25e9, details = c(NA_real_, NA_real_))
  error <- tryCatch(Quorvane:::abort_forest_fault(fault, about = list(labels = list()), call = NULL),
                    error = identity)
  expect_s3_class(error, "quorvane_error_limit")
  expect_snapshot(cat(conditionMessage(error)))
})
