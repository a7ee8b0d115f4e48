# R_varImpGroup and R_varImpGroup_Reg through .C with R's own generator.

both_types <- c("classification", "regression")

# Six cases, a numeric, a three-category and a numeric variable; three trees:
#   tree 1: x1 <= 0.5 ? A : B                      (nodes 1 split, 2, 3)
#   tree 2: x2 in {1, 3} ? A : (x3 <= 0.5 ? B : A)  (nodes 1, 3 split; 2, 4, 5)
#   tree 3: B                                       (node 1)
# Out of bag by default: tree 1 cases 1, 3, 4, 6; tree 2 cases 2, 3, 5;
# tree 3 cases 1, 2, 4, 6.
small_x <- cbind(c(0.1, 0.9, 0.5, NaN, 0.3, 1.2),
                 c(1, 2, 3, 1, 2, 3),
                 c(-1, 0, 1, 2, -0, 3))
small_in_bag <- cbind(c(0L, 1L, 0L, 0L, 2L, 0L),
                      c(1L, 0L, 0L, 3L, 0L, -1L),
                      c(0L, 0L, 1L, 0L, 1L, 0L))

small_forest <- function(type, in_bag = small_in_bag,
                         groups = list(1, 2, c(3, 1)), x = small_x,
                         response = NULL, n_categories = c(1L, 3L, 1L),
                         max_categories = 3L, tree2 = NULL) {
  a <- if (type == "classification") c(1L, 2L) else c(0, 1)
  if (is.null(tree2)) tree2 <- split_at(2, 5, leaf(a[1]), split_at(3, 0.5, leaf(a[2]), leaf(a[1])))
  trees <- list(split_at(1, 0.5, leaf(a[1]), leaf(a[2])), tree2, leaf(a[2]))
  if (is.null(response)) {
    response <- if (type == "classification") c(1L, 2L, 1L, 2L, 1L, 2L) else c(0, 1, 0.5, 1, 0, 2)
  }
  native_forest_args(type, x, response[seq_len(nrow(x))], trees[seq_len(ncol(in_bag))],
                     in_bag, groups, n_categories = n_categories,
                     max_categories = max_categories)
}

without_oob <- function(in_bag, trees) {
  in_bag[, trees] <- 1L
  in_bag
}

one_oob_each <- cbind(c(0L, 1L, 1L, 1L, 1L, 1L), c(1L, 1L, 0L, 1L, 1L, 1L),
                      c(1L, 1L, 1L, 1L, 1L, 0L))

# Variants of the small forest and the draws each call must take: one per
# out-of-bag case, group and tree, trees without out-of-bag cases taking none.
draw_variants <- list(
  "three groups" = list(draws = 33),
  "one group" = list(groups = list(c(2, 1)), draws = 11),
  "an empty group" = list(groups = list(integer(0), 1), draws = 22),
  "no groups" = list(groups = list(), draws = 0),
  "a tree without out-of-bag cases" = list(in_bag = without_oob(small_in_bag, 2), draws = 24),
  "no tree with out-of-bag cases" = list(in_bag = without_oob(small_in_bag, 1:3), draws = 0, nan = TRUE),
  "no trees" = list(in_bag = small_in_bag[, 0, drop = FALSE], draws = 0, nan = TRUE),
  "no cases" = list(x = small_x[0, , drop = FALSE], in_bag = small_in_bag[0, , drop = FALSE],
                    draws = 0, nan = TRUE),
  "one out-of-bag case per tree" = list(in_bag = one_oob_each, draws = 9)
)

variant_forest <- function(type, variant) {
  do.call(small_forest, c(list(type), variant[setdiff(names(variant), c("draws", "nan"))]))
}

test_that("a call is reproducible and takes exactly the counted draws", {
  for (type in both_types) {
    for (name in names(draw_variants)) {
      variant <- draw_variants[[name]]
      args <- variant_forest(type, variant)
      label <- paste(type, name, sep = ": ")
      call <- function() native_importance_call(args)$importance
      first <- run_seeded(42, call)
      second <- run_seeded(42, call)
      expect_true(same_bits(first$value, second$value), label = label)
      expect_identical(first$state, second$state, label = label)
      expect_identical(first$state, state_after_draws(42, variant$draws), label = label)
      expect_length(first$value, args$nGroups)
      if (isTRUE(variant$nan)) {
        expect_true(all(is.nan(first$value)), label = label)
      } else {
        expect_true(all(is.finite(first$value)), label = label)
      }
    }
  }
})

test_that("draws come from whichever generator R has selected", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]), add = TRUE)
  kinds <- c("Wichmann-Hill", "Marsaglia-Multicarry", "Super-Duper",
             "Knuth-TAOCP-2002", "L'Ecuyer-CMRG", "Mersenne-Twister")
  for (kind in kinds) {
    suppressWarnings(RNGkind(kind))
    for (type in both_types) {
      args <- small_forest(type)
      native <- run_seeded(7, function() native_importance_call(args)$importance)
      reference <- run_seeded(7, function() ref_importance_call(args))
      expect_true(same_result(native$value, reference$value), label = paste(kind, type))
      expect_identical(native$state, state_after_draws(7, 33), label = paste(kind, type))
    }
  }
})

# A detector for the draws: x1 <= 0.5 sends case 1 (x1 = 0) to A and case 2
# (x1 = 1) to B, both correct. Cases 1 and 2 are out of bag in every tree
# listed in `oob_trees`; case 3 never is. A group holding x1 swaps their
# blocks exactly when its first draw u gives trunc(2 u) = 0, and the error
# then rises from 0 to 1; otherwise it stays 0. So importance[g] is the share
# of swaps among the trees with out-of-bag cases.
swap_detector <- function(type, n_trees, oob_trees, groups) {
  a <- if (type == "classification") c(1L, 2L) else c(0, 1)
  response <- if (type == "classification") c(1L, 2L, 1L) else c(0, 1, 0)
  in_bag <- matrix(rep_len(c(1L, 2L, -1L, 3L), 3 * n_trees), nrow = 3)
  in_bag[1:2, oob_trees] <- 0L
  trees <- rep(list(split_at(1, 0.5, leaf(a[1]), leaf(a[2]))), n_trees)
  native_forest_args(type, matrix(c(0, 1, 0.2), ncol = 1), response, trees, in_bag, groups)
}

expected_swaps <- function(seed, n_oob_trees, groups) {
  set.seed(seed)
  first_draws <- runif(2 * length(groups) * n_oob_trees)[c(TRUE, FALSE)]
  swapped <- matrix(trunc(2 * first_draws) == 0, nrow = length(groups))
  holds_x1 <- lengths(groups) > 0
  rowSums(swapped * holds_x1) / n_oob_trees
}

test_that("draws go to trees, then groups, in order; one group is computed like any other", {
  layouts <- list(
    "one tree, one group" = list(n_trees = 1, oob_trees = 1, groups = list(1)),
    "four trees, one group" = list(n_trees = 4, oob_trees = 1:4, groups = list(1)),
    "an empty group between two" = list(n_trees = 3, oob_trees = 1:3,
                                        groups = list(1, integer(0), 1)),
    "trees 1 and 3 without out-of-bag cases" = list(n_trees = 4, oob_trees = c(2, 4),
                                                     groups = list(1, 1))
  )
  for (type in both_types) {
    for (name in names(layouts)) {
      layout <- layouts[[name]]
      args <- swap_detector(type, layout$n_trees, layout$oob_trees, layout$groups)
      for (seed in 1:12) {
        native <- run_seeded(seed, function() native_importance_call(args)$importance)
        expect_identical(native$value,
                         expected_swaps(seed, length(layout$oob_trees), layout$groups),
                         label = paste(type, name, "seed", seed))
      }
    }
  }
})

test_that("a tree without out-of-bag cases counts as if it were not there", {
  checked <- 0L
  for (type in both_types) {
    for (seed in 1:60) {
      set.seed(seed)
      args <- random_native_forest_args(type)
      if (args$nTrees < 2 || args$nCases == 0) next
      skipped <- sample.int(args$nTrees, 1)
      in_bag <- matrix(args$inBag, nrow = args$nCases)
      in_bag[, skipped] <- 3L
      args$inBag <- as.vector(in_bag)
      fewer <- keep_trees(args, setdiff(seq_len(args$nTrees), skipped))
      with_tree <- run_seeded(seed, function() native_importance_call(args)$importance)
      without <- run_seeded(seed, function() native_importance_call(fewer)$importance)
      label <- paste(type, "seed", seed, "tree", skipped)
      expect_true(same_bits(with_tree$value, without$value), label = label)
      expect_identical(with_tree$state, without$state, label = label)
      checked <- checked + 1L
    }
  }
  expect_gt(checked, 50)
})

# Rows with -0, NA, a signalling NaN, NaNs with payloads, infinities and a
# subnormal.
special_x <- cbind(
  c(-0, NA, double_from_hex("7ff0000000000001"), double_from_hex("7ff8dead0000beef"), Inf, 5e-324),
  c(1, NaN, 3, 2.5, -0, double_from_hex("fff8000000000123")),
  c(-Inf, 0.5, -0, double_from_hex("7ff4000000000042"), 1e308, 0)
)

test_that("every argument but importance comes back bit for bit", {
  expect_identical(writeBin(special_x[3, 1], raw()), as.raw(c(1, 0, 0, 0, 0, 0, 0xf0, 0x7f)))
  for (type in both_types) {
    accepted <- small_forest(type, x = special_x, groups = list(c(3, 1, 2), c(3, 1), 2, 1))
    rejected <- accepted
    rejected$groupMembers[1] <- 7L
    for (args in list(accepted, rejected)) {
      result <- run_seeded(3, function() native_importance_call(args))$value
      for (name in setdiff(names(args), "importance")) {
        same <- if (is.double(args[[name]])) {
          same_bits(result[[name]], args[[name]])
        } else {
          identical(result[[name]], args[[name]])
        }
        expect_true(same, label = paste(type, name))
      }
    }
  }
})

test_that("a NaN response or prediction of an out-of-bag case makes every result NaN", {
  nan_cases <- list(
    "NaN response" = list(response = c(NaN, 1, 0.5, 1, 0, 2), nan = TRUE),
    "NA response" = list(response = c(0, 1, NA, 1, 0, 2), nan = TRUE),
    "NaN prediction" = list(node_value = NaN, nan = TRUE),
    "NaN response, one out-of-bag case per tree" =
      list(response = c(NaN, 1, 0.5, 1, 0, 2), in_bag = one_oob_each, nan = TRUE),
    "NaN response of a case in bag everywhere" =
      list(response = c(0, 1, 0.5, 1, NaN, 2),
           in_bag = rbind(small_in_bag[1:4, ], c(2L, 1L, 1L), small_in_bag[6, ]),
           nan = FALSE)
  )
  for (name in names(nan_cases)) {
    case <- nan_cases[[name]]
    args <- small_forest("regression", groups = list(1, integer(0), c(3, 2)),
                         response = case$response,
                         in_bag = if (is.null(case$in_bag)) small_in_bag else case$in_bag)
    if (!is.null(case$node_value)) args <- set_slot(args, 3, 1, "output", case$node_value)
    result <- run_seeded(11, function() native_var_imp_group_reg(args)$importance)
    if (case$nan) {
      # R's NA is a NaN too; an NA response may carry its payload through.
      expect_true(all(is.na(result$value)), label = name)
    } else {
      expect_true(all(is.finite(result$value)), label = name)
    }
    expect_identical(result$state, state_after_draws(11, ref_draw_count(args)), label = name)
  }
})

# Input that breaks a precondition. Slots of the small forest: tree 1 nodes
# 1 (split on x1), 2, 3; tree 2 nodes 1 (split on the categorical x2), 2, 3
# (split on x3), 4, 5; tree 3 node 1; six slots per tree.
rejections <- list(
  "a member equal to nVars" = function(a) {
    a$groupMembers[1] <- a$nVars
    a
  },
  "a negative member" = function(a) {
    a$groupMembers[2] <- -1L
    a
  },
  "a member repeated within a group" = function(a) {
    a$groupMembers[4] <- 2L
    a
  },
  "a group larger than maxGroupSize" = function(a) {
    a$maxGroupSize <- 1L
    a
  },
  "a negative group size" = function(a) {
    a$groupSizes[1] <- -1L
    a
  },
  "a negative nCases" = function(a) {
    a$nCases <- -1L
    a
  },
  "an NA nCases" = function(a) {
    a$nCases <- NA_integer_
    a
  },
  "no variables" = function(a) {
    a$nVars <- 0L
    a
  },
  "a negative nTrees" = function(a) {
    a$nTrees <- -1L
    a
  },
  "a negative nGroups" = function(a) {
    a$nGroups <- -1L
    a
  },
  "a negative maxGroupSize" = function(a) {
    a$maxGroupSize <- -1L
    a
  },
  "a negative nodeCapacity" = function(a) {
    a$nodeCapacity <- -1L
    a
  },
  "a tree without nodes" = function(a) {
    a$treeNodeCount[2] <- 0L
    a
  },
  "a tree larger than nodeCapacity" = function(a) {
    a$treeNodeCount[1] <- a$nodeCapacity + 1L
    a
  },
  "a reachable split on variable 0" = function(a) set_slot(a, 2, 1, "split_var", 0),
  "a reachable split on variable nVars + 1" = function(a) set_slot(a, 2, 3, "split_var", 4),
  "a reachable daughter 0" = function(a) set_slot(a, 2, 3, "left", 0),
  "a reachable daughter beyond the tree" = function(a) set_slot(a, 1, 1, "right", 4),
  "a reachable NA daughter" = function(a) set_slot(a, 2, 1, "right", NA),
  "a cycle back to the root" = function(a) set_slot(a, 2, 3, "right", 1),
  "a self loop" = function(a) set_slot(a, 1, 1, "left", 1),
  "an nCategories entry of 0" = function(a) {
    a$nCategories[3] <- 0L
    a
  },
  "a categorical split with more categories than maxCategories" = function(a) {
    a$maxCategories <- 2L
    a
  },
  "a category table beyond 2^31 - 1 entries" = function(a) {
    a$maxCategories <- 2L^30L
    a
  },
  "a fault in a tree without out-of-bag cases" = function(a) {
    a$inBag[a$nCases + seq_len(a$nCases)] <- 1L
    set_slot(a, 2, 1, "split_var", 0)
  },
  "a fault in the last tree" = function(a) {
    a$treeNodeCount[3] <- 2L
    a <- set_slot(a, 3, 1, "status", 1)
    a <- set_slot(a, 3, 1, "split_var", 1)
    a <- set_slot(a, 3, 1, "left", 2)
    set_slot(a, 3, 1, "right", 3)
  }
)

test_that("input that breaks a precondition gives NaN and changes nothing else", {
  for (type in both_types) {
    for (name in names(rejections)) {
      args <- rejections[[name]](small_forest(type))
      label <- paste(type, name, sep = ": ")
      expect_false(is.null(ref_input_fault(args)), label = paste("reference", label))
      set.seed(5)
      before <- rng_state()
      result <- native_importance_call(args)
      expect_identical(rng_state(), before, label = label)
      written <- seq_len(max(0L, args$nGroups))
      expect_true(all(is.nan(result$importance[written])), label = label)
      expect_true(same_bits(result$importance[-written], args$importance[-written]), label = label)
      expect_true(same_bits(result$caseData, args$caseData), label = label)
    }
  }
})

# Input the entry points must accept, each paired with regular input that
# must give the same bits and the same draws.
reserved <- function(value) {
  function(type) {
    a <- small_forest(type)
    a$reservedCount <- value
    a
  }
}

split_statuses <- function(values) {
  function(type) {
    a <- small_forest(type)
    a <- set_slot(a, 1, 1, "status", values[1])
    a <- set_slot(a, 2, 1, "status", values[2])
    set_slot(a, 2, 3, "status", values[3])
  }
}

# Tree 2 with three unreachable slots after its five nodes: statuses of
# splits, variables in and out of range, packed sets of any size and
# daughters that leave the tree or loop.
with_unreachable_slots <- function(type) {
  a <- if (type == "classification") c(1L, 2L) else c(0, 1)
  tree2 <- flatten_tree(split_at(2, 5, leaf(a[1]), split_at(3, 0.5, leaf(a[2]), leaf(a[1]))),
                        extra = list(status = c(1L, 0L, -1L), left = c(0L, 7L, 1L),
                                     right = c(6L, 99L, NA), split_var = c(0L, 2L, 2L),
                                     split_point = c(NaN, 2^40, 7), output = a[c(2, 1, 2)]))
  small_forest(type, tree2 = tree2)
}

# Tree 2 with both daughters of the root leading to one shared subtree, and
# the same tree with the subtree written out twice.
shared_subtree <- function(shared) {
  function(type) {
    a <- if (type == "classification") c(1L, 2L) else c(0, 1)
    below <- split_at(3, 0.5, leaf(a[2]), leaf(a[1]))
    tree2 <- flatten_tree(split_at(2, 5, below, below))
    if (shared) tree2$left[1] <- tree2$right[1]
    small_forest(type, tree2 = tree2)
  }
}

numeric_only <- function(max_categories) {
  function(type) {
    small_forest(type, n_categories = c(1L, 1L, 1L), max_categories = max_categories)
  }
}

accepted_pairs <- list(
  "reservedCount -1" = list(reserved(-1L), reserved(0L), types = "classification"),
  "reservedCount NA" = list(reserved(NA_integer_), reserved(0L), types = "classification"),
  "split statuses 0, 2 and NA" = list(split_statuses(c(0L, 2L, NA)), split_statuses(c(1L, 1L, 1L))),
  "in-bag values 2, 3, -1 and NA" = list(
    function(type) {
      small_forest(type, in_bag = replace(small_in_bag, small_in_bag != 0L,
                                          c(2L, 3L, -1L, NA, 2L, 5L, -1L)))
    },
    function(type) small_forest(type, in_bag = replace(small_in_bag, small_in_bag != 0L, 1L))),
  "members listed 3, 2, 1" = list(function(type) small_forest(type, groups = list(c(3, 2, 1), c(3, 1))),
                                  function(type) small_forest(type, groups = list(c(1, 2, 3), c(1, 3)))),
  "maxGroupSize above every group" = list(function(type) {
    a <- small_forest(type)
    a$maxGroupSize <- 9L
    a
  }, function(type) small_forest(type)),
  "maxCategories above every variable" = list(function(type) small_forest(type, max_categories = 11L),
                                              function(type) small_forest(type)),
  "maxCategories 0 without categorical variables" = list(numeric_only(0L), numeric_only(4L)),
  "maxCategories 1 without categorical variables" = list(numeric_only(1L), numeric_only(4L)),
  "garbage in unreachable slots" = list(with_unreachable_slots, function(type) small_forest(type)),
  "a subtree shared by two splits" = list(shared_subtree(TRUE), shared_subtree(FALSE))
)

test_that("irregular but valid input gives the results of its regular twin", {
  for (name in names(accepted_pairs)) {
    pair <- accepted_pairs[[name]]
    types <- if (is.null(pair$types)) both_types else pair$types
    for (type in types) {
      label <- paste(type, name, sep = ": ")
      variant <- pair[[1]](type)
      twin <- pair[[2]](type)
      expect_null(ref_input_fault(variant), label = paste("reference", label))
      got <- run_seeded(21, function() native_importance_call(variant)$importance)
      want <- run_seeded(21, function() native_importance_call(twin)$importance)
      expect_true(all(is.finite(got$value)), label = label)
      expect_true(same_bits(got$value, want$value), label = label)
      expect_identical(got$state, want$state, label = label)
    }
  }
})

# The side a single out-of-bag case takes at a root split, seen through the
# regression entry point: the left leaf predicts the response exactly (result
# 0), the right leaf predicts NaN (result NaN).
probe_side <- function(value, point, n_categories = 1L, max_categories = n_categories) {
  args <- native_forest_args("regression", matrix(value, 1, 1), 0,
                             list(split_at(1, point, leaf(0), leaf(NaN))),
                             matrix(0L, 1, 1), list(integer(0)),
                             n_categories = n_categories, max_categories = max_categories)
  importance <- native_var_imp_group_reg(args)$importance
  if (is.nan(importance)) "right" else if (identical(importance, 0)) "left" else "neither"
}

split_cases <- read.table(header = TRUE, stringsAsFactors = FALSE, text = "
  what                                    value        point           ncat  maxcat  side
  'value at the threshold'                0.5          0.5             1     1       left
  'value above the threshold'             0.6          0.5             1     1       right
  'NaN value'                             NaN          0.5             1     1       right
  'NA value'                              NA           0.5             1     1       right
  '-0 at threshold 0'                     -0           0               1     0       left
  'NaN threshold'                         0.1          NaN             1     1       right
  '-Inf value'                            -Inf         -1e308          1     1       left
  'Inf at an Inf threshold'               Inf          Inf             1     1       left
  'category 1 of {1,3}'                   1            5               3     4       left
  'category 2 of {1,3}'                   2            5               3     4       right
  'category 3 of {1,3}'                   3            5               3     4       left
  'code 3.6 as 3'                         3.6          5               3     4       left
  'code 2.7 as 2'                         2.7          5               3     4       right
  'code 0.5 as 0'                         0.5          5               3     4       right
  'code 0'                                0            1               3     4       right
  'code -1'                               -1           5               3     4       right
  'NaN code'                              NaN          5               3     4       right
  'NA code'                               NA           5               3     4       right
  'code above maxCategories'              5            31              3     4       right
  'code 1e10'                             1e10         5               3     4       right
  'code 2^31'                             2147483648   5               3     4       right
  'code -2^31 - 1'                        -2147483649  5               3     4       right
  'code Inf'                              Inf          5               3     4       right
  'code -Inf'                             -Inf         5               3     4       right
  'code above nCategories, in the table'  4            9               3     4       left
  'set 5.9 as 5, category 3'              3            5.9             3     3       left
  'set 5.9 as 5, category 2'              2            5.9             3     3       right
  'empty set'                             1            0               3     3       right
  'negative set'                          1            -1              3     3       right
  'NaN set'                               1            NaN             3     3       right
  'set 2^32'                              1            4294967296      3     3       right
  'set 2^32 + 1'                          1            4294967297      3     3       right
  'set 2^40 + 1'                          1            1099511627777   3     3       right
  'set Inf'                               1            Inf             3     3       right
  'set 2^32 - 1, category 3'              3            4294967295      3     3       left
  'two categories, set {2}'               2            2               2     2       left
  'category 32 of 40'                     32           2147483648      40    40      left
  'category 33 of 40, full set'           33           4294967295      40    40      right
  'category 40 of 40, full set'           40           4294967295      40    40      right
")

test_that("numeric and categorical splits send each value to its side", {
  for (k in seq_len(nrow(split_cases))) {
    case <- split_cases[k, ]
    expect_identical(probe_side(case$value, case$point, case$ncat, case$maxcat),
                     case$side, label = case$what)
  }
})

test_that("bits of a packed set at or above maxCategories do not reach the next node", {
  # Node 1 sends category 1 left to node 2 and carries a stray bit 3 (the
  # width of a table row); node 2 sends every category right to the exact
  # leaf 5. A stray bit written into the next row would send category 1 left
  # at node 2, into the NaN leaf 4.
  tree <- split_at(1, 1 + 8, split_at(1, 0, leaf(NaN), leaf(0)), leaf(NaN))
  args <- native_forest_args("regression", matrix(1, 1, 1), 0, list(tree), matrix(0L, 1, 1),
                             list(integer(0)), n_categories = 3L, max_categories = 3L)
  expect_identical(native_var_imp_group_reg(args)$importance, 0)
})

c_routines <- c("R_varImpGroup", "R_varImpGroup_Reg", "R_varImpGroupTrees",
                "R_varImpGroupTrees_Reg")
by_value_routines <- c("predictClassTree", "predictRegTree", "zeroInt",
                       "permuteOOBgroupByIndexes", "permuteOOBgroup")

# The argument list of `routine` (one of c_routines) on the small forest,
# the chunked routines over all three trees.
small_routine_args <- function(routine) {
  type <- if (endsWith(routine, "_Reg")) "regression" else "classification"
  fields <- small_forest(type)
  if (grepl("Trees", routine, fixed = TRUE)) {
    fields <- c(fields, list(firstTree = 0L, treeCount = 3L, treesWithOOB = 0L,
                             treeIncrease = double(3 * fields$nGroups), status = -1L))
  }
  entry_point_args(routine, fields)
}

call_c <- function(routine, args) {
  do.call(.C, c(list(routine), args, list(NAOK = TRUE, PACKAGE = "Quorvane")))
}

test_that(".C reaches the registered importance routines by name and no other routine", {
  registered <- getDLLRegisteredRoutines("Quorvane")
  expect_setequal(names(registered$.C), c_routines)
  for (routine in c_routines) {
    expect_identical(registered$.C[[routine]]$numParameters,
                     length(entry_point_types(routine)), label = routine)
  }
  expect_true(all(c("qv_importance_prepare", "qv_importance_run", "qv_importance_result",
                    "qv_importance_release") %in% names(registered$.Call)))
  # They read counts by value: .C would hand them pointers.
  for (routine in by_value_routines) {
    expect_false(is.loaded(routine, PACKAGE = "Quorvane"), label = routine)
    expect_error(.C(routine, 1L, 1L, PACKAGE = "Quorvane"), routine, label = routine)
  }
  # By name and by the registered symbol, the same routine.
  args <- small_routine_args("R_varImpGroup")
  by_name <- run_seeded(9, function() call_c("R_varImpGroup", args)$importance)
  symbol <- getNativeSymbolInfo("R_varImpGroup", "Quorvane")
  by_symbol <- run_seeded(9, function() do.call(.C, c(list(symbol), args, NAOK = TRUE))[[1]])
  expect_true(all(is.finite(by_name$value)))
  expect_true(same_bits(by_name$value, by_symbol$value))
  expect_identical(by_name$state, by_symbol$state)
})

test_that("R refuses a .C call with a wrong number or type of arguments", {
  for (routine in c_routines) {
    args <- small_routine_args(routine)
    expect_error(call_c(routine, args[-length(args)]), "number of arguments", label = routine)
    expect_error(call_c(routine, c(args, list(0L))), "number of arguments", label = routine)
    for (k in seq_along(args)) {
      wrong <- args
      wrong[[k]] <- vector(if (is.double(args[[k]])) "integer" else "double", length(args[[k]]))
      set.seed(2)
      before <- rng_state()
      expect_error(call_c(routine, wrong), paste("argument", k),
                   label = paste(routine, names(args)[k]))
      expect_identical(rng_state(), before)
    }
  }
})

test_that("call_entry_point() refuses an argument shorter than its counts imply", {
  for (routine in c_routines) {
    args <- small_routine_args(routine)
    for (name in names(args)) {
      short <- args
      short[[name]] <- args[[name]][-1]
      label <- paste(routine, name)
      set.seed(4)
      before <- rng_state()
      expect_error(call_entry_point(routine, short), name,
                   class = "quorvane_error_argument", label = label)
      expect_identical(rng_state(), before, label = label)
    }
  }
  # Longer arrays, and those whose counts the routine refuses, pass.
  args <- small_routine_args("R_varImpGroupTrees_Reg")
  args$treeIncrease <- c(args$treeIncrease, 0)
  args$treeCount <- 2L
  expect_identical(call_entry_point("R_varImpGroupTrees_Reg", args)$status, 0L)
  args$nTrees <- -1L
  expect_identical(call_entry_point("R_varImpGroupTrees_Reg", args)$status, 1L)
})

test_that("other packages' C code reaches the by-value routines through R_GetCCallable", {
  skip_on_cran()
  dir <- withr::local_tempdir()
  writeLines(c(
    "#include <R.h>",
    "#include <QuorvaneAPI.h>",
    "void probe_zero(int *values, int *count) { zeroInt(values, *count); }",
    "void probe_predict(double *x, int *n, int *left, int *right, int *status,",
    "                   double *point, int *var, double *value, int *size, int *n_cat,",
    "                   int *pairs, int *node_class, double *predicted, int *classes,",
    "                   int *terminal, int *class_terminal) {",
    "  predictRegTree(x, *n, 1, left, right, status, predicted, point, value, var, *size,",
    "                 n_cat, 1, terminal);",
    "  predictClassTree(x, *n, 1, pairs, status, point, var, node_class, *size, n_cat, 0,",
    "                   classes, class_terminal, 1);",
    "}",
    "void probe_permute(double *x, int *n, int *n_vars, int *first, int *size, int *in_bag,",
    "                   int *mask, double *masked, int *n_oob) {",
    "  GetRNGstate();",
    "  permuteOOBgroup(x, *n, *n_vars, *first, *size, 0, in_bag);",
    "  permuteOOBgroupByIndexes(masked, *n, *n_vars, *size, mask, *n_oob);",
    "  PutRNGstate();",
    "}"
  ), file.path(dir, "probe.c"))
  include <- system.file("include", package = "Quorvane")
  library <- file.path(dir, paste0("probe", .Platform$dynlib.ext))
  output <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", shQuote(library), shQuote(file.path(dir, "probe.c"))),
                    env = paste0("PKG_CPPFLAGS=-I", shQuote(include)), stdout = TRUE, stderr = TRUE)
  expect_true(file.exists(library), label = paste(output, collapse = "\n"))
  probe <- dyn.load(library)
  on.exit(dyn.unload(library), add = TRUE)

  expect_identical(.C("probe_zero", 1:5, 3L, PACKAGE = "probe")[[1]], c(0L, 0L, 0L, 4L, 5L))

  # x1 <= 0.5 ? node 2 : node 3, on five cases.
  x <- c(0.1, 0.9, 0.5, NaN, -2)
  tree <- flatten_tree(split_at(1, 0.5, leaf(1.5), leaf(2.5)))
  out <- .C("probe_predict", x, 5L, as.integer(tree$left), as.integer(tree$right),
            as.integer(tree$status), as.double(tree$split_point), as.integer(tree$split_var),
            as.double(tree$output), 3L, 1L, as.integer(rbind(tree$left, tree$right)),
            c(0L, 7L, 8L), double(5), integer(5), integer(5), integer(5),
            NAOK = TRUE, PACKAGE = "probe")
  expect_identical(out[[13]], c(1.5, 2.5, 1.5, 2.5, 1.5))
  expect_identical(out[[14]], c(7L, 8L, 7L, 8L, 7L))
  expect_identical(out[[15]], c(2L, 3L, 2L, 3L, 2L))
  expect_identical(out[[16]], out[[15]])

  # Columns 2 and 3 of the out-of-bag cases 1, 3 and 4, by both permutations,
  # against the reference block shuffle from the same generator state.
  rows <- matrix(as.double(1:20), nrow = 5, byrow = TRUE)
  cases <- c(1L, 3L, 4L)
  in_bag <- replace(rep(2L, 5), cases, 0L)
  mask <- matrix(0L, 5, 4)
  mask[cases, 2:3] <- 1L
  permuted <- run_seeded(8, function() {
    .C("probe_permute", as.vector(t(rows)), 5L, 4L, 1L, 2L, in_bag, as.vector(t(mask)),
       as.vector(t(rows)), 3L, PACKAGE = "probe")
  })
  expected <- run_seeded(8, function() {
    c(as.vector(t(ref_permute_blocks(rows, cases, 2:3))),
      as.vector(t(ref_permute_blocks(rows, cases, 2:3))))
  })
  expect_identical(c(permuted$value[[1]], permuted$value[[8]]), expected$value)
  expect_identical(permuted$state, expected$state)
})

test_that("the builder of .C argument lists follows the prototypes of src/Quorvane.h", {
  header <- test_path("..", "..", "src", "Quorvane.h")
  skip_if_not(file.exists(header), "the sources are not beside the tests")
  text <- paste(readLines(header), collapse = " ")
  for (routine in c("R_varImpGroup", "R_varImpGroup_Reg", "R_varImpGroupTrees",
                    "R_varImpGroupTrees_Reg")) {
    prototype <- regmatches(text, regexpr(paste0("void ", routine, "\\([^)]*\\)"), text))
    params <- trimws(strsplit(gsub("^[^(]*\\(|\\)$", "", prototype), ",")[[1]])
    declared <- stats::setNames(ifelse(startsWith(params, "double"), "double", "integer"),
                                sub("^.*\\*\\s*", "", params))
    expect_identical(entry_point_types(routine), declared, label = routine)
  }
  args <- small_forest("regression")
  expect_error(call_entry_point("R_varImpGroup", args), "childPairs")
  expect_error(call_entry_point("R_varImpGroup_Reg", c(args, list(status = 0L))),
               "status")
})
