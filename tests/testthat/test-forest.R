# Two regression trees on a numeric predictor (dose), a factor split by
# category sets (site) and a factor split on its codes (grade). Tree 2 has a
# sixth node the root does not lead to, with entries that would be refused
# anywhere else.
plain_forest_args <- function() {
  list(
    left = list(c(2, 0, 4, 0, 0), c(2, 4, 0, 0, 0, 2)),
    right = list(c(3, 0, 5, 0, 0), c(3, 5, 0, 0, 0, 3)),
    split_var = list(c("dose", NA, "grade", NA, NA),
                     c("site", "dose", NA, NA, NA, "unknown")),
    # Tree 2's root sends north and west (codes 1 and 3) left.
    split_point = list(c(2.5, NA, 1.5, NA, NA), c(2^0 + 2^2, 1, NA, NA, NA, NA)),
    value = list(c(NA, 10, NA, 20, 30), c(NA, NA, 30, 5, 15, NA)),
    inbag = cbind(c(1, 0, 2, 1, 1), c(0, 3, 1, 1, 0)),
    variable_names = c("dose", "site", "grade"),
    factor_levels = list(site = c("north", "south", "west"),
                         grade = c("low", "mid", "high")),
    categorical = "site"
  )
}

# The same trees as a classification forest.
class_plain_forest_args <- function() {
  args <- plain_forest_args()
  args$value <- list(c(NA, "ill", NA, "healthy", "ill"),
                     c(NA, NA, "ill", "healthy", "ill", NA))
  args$class_levels <- c("healthy", "ill")
  args
}

make_forest <- function(..., .args = plain_forest_args()) {
  changes <- list(...)
  .args[names(changes)] <- changes
  do.call("quorvane_forest", .args)
}

make_class_forest <- function(...) make_forest(..., .args = class_plain_forest_args())

test_that("the trees are flattened into node slots, tree after tree", {
  forest <- make_forest()
  expect_s3_class(forest, "quorvane_forest")
  expect_identical(forest$type, "regression")
  expect_identical(forest$n_trees, 2L)
  expect_identical(forest$node_capacity, 6L)
  expect_identical(forest$tree_node_count, c(5L, 6L))
  # Tree 1 in slots 1 to 6 (the sixth unused), tree 2 in slots 7 to 12; its
  # unreachable node 6 is stored as a terminal node.
  expect_identical(forest$left_child, c(2L, 0L, 4L, 0L, 0L, 0L, 2L, 4L, 0L, 0L, 0L, 0L))
  expect_identical(forest$right_child, c(3L, 0L, 5L, 0L, 0L, 0L, 3L, 5L, 0L, 0L, 0L, 0L))
  expect_identical(forest$node_status, c(1L, -1L, 1L, -1L, -1L, -1L, 1L, 1L, -1L, -1L, -1L, -1L))
  expect_identical(forest$split_var, c(1L, 0L, 3L, 0L, 0L, 0L, 2L, 1L, 0L, 0L, 0L, 0L))
  expect_identical(forest$split_point, c(2.5, 0, 1.5, 0, 0, 0, 5, 1, 0, 0, 0, 0))
  expect_identical(forest$node_value, c(0, 10, 0, 20, 30, 0, 0, 0, 30, 5, 15, 0))
  expect_identical(forest$n_categories, c(1L, 3L, 1L))
  expect_identical(forest$max_categories, 3L)
  expect_identical(forest$variable_levels,
                   list(NULL, c("north", "south", "west"), c("low", "mid", "high")))
  expect_identical(forest$inbag, cbind(c(1L, 0L, 2L, 1L, 1L), c(0L, 3L, 1L, 1L, 0L)))
  expect_identical(forest$engine, "custom")
  expect_null(forest$node_class)

  classes <- make_class_forest()
  expect_identical(classes$type, "classification")
  expect_identical(classes$node_class, c(0L, 2L, 0L, 1L, 2L, 0L, 0L, 0L, 2L, 1L, 2L, 0L))
  expect_identical(classes$class_levels, c("healthy", "ill"))
  expect_null(classes$node_value)
})

test_that("variables by name or position, classes by label or position, in-bag counts as matrix or list all agree", {
  args <- plain_forest_args()
  by_position <- make_forest(split_var = list(c(1, NA, 3, NA, NA),
                                              c(2L, 1L, NA, NA, NA, 99L)))
  expect_identical(by_position, make_forest())
  expect_identical(make_forest(inbag = list(args$inbag[, 1], args$inbag[, 2])),
                   make_forest())
  drawn <- make_forest(inbag = args$inbag > 0)$inbag
  expect_identical(drawn, cbind(c(1L, 0L, 1L, 1L, 1L), c(0L, 1L, 1L, 1L, 0L)))
  codes <- make_class_forest(value = list(c(NA, 2, NA, 1, 2),
                                          c(NA, NA, 2, 1, 2, NA)))
  expect_identical(codes, make_class_forest())
  as_factor <- make_class_forest(value = lapply(class_plain_forest_args()$value, factor))
  expect_identical(as_factor, make_class_forest())
})

test_that("cases walk the flattened trees as the split rules say", {
  forest <- make_forest()
  x <- data.frame(
    grade = factor(c("high", "low", "mid", "high", "mid")),
    dose = c(1, 3, 2.5, NA, 0.5),
    site = c("north", "south", "west", "east", NA),
    note = "an extra column"
  )
  expect_warning(cases <- case_matrix(forest, x), "east")
  expect_identical(cases, cbind(dose = c(1, 3, 2.5, NA, 0.5),
                                site = c(1, 2, 3, NA, NA),
                                grade = c(3, 1, 2, 3, 2)))
  # A value equal to the threshold goes left, a missing value right, and an
  # unknown or missing site right at the category split.
  nodes <- converted_terminal_nodes(forest, cases)
  expect_identical(converted_predictions(forest, nodes),
                   cbind(c(10, 20, 10, 30, 10), c(5, 30, 15, 30, 30)))
})

test_that("printing gives a short summary", {
  expect_snapshot({
    make_forest()
    make_class_forest(engine = "hand-made")
    quorvane_forest(
      left = list(0), right = list(0), split_var = list(NA),
      split_point = list(NA), value = list(2), inbag = matrix(0:1),
      variable_names = "a", class_levels = letters[1:8]
    )
  })
})

test_that("out-of-bag cases are counted per tree", {
  expect_identical(Quorvane:::out_of_bag_counts(make_forest()), c(1, 2))
  all_in_bag <- make_forest(inbag = cbind(c(1, 1, 2, 1, 1), c(0, 3, 1, 1, 0)))
  expect_identical(Quorvane:::out_of_bag_counts(all_in_bag), c(0, 2))
})

# Each entry breaks one rule of the constructor.
tree_2 <- plain_forest_args()$left[[2]]
bad_forests <- alist(
  quorvane_forest(left = list(0), right = list(0)),
  make_forest(left = c(2, 0, 4, 0, 0)),
  make_forest(value = NULL),
  make_forest(left = list()),
  make_forest(right = list(c(3, 0, 5, 0, 0))),
  make_forest(split_point = list(c(2.5, NA, 1.5), c(5, 1, NA, NA, NA, NA))),
  make_forest(left = list(numeric(), tree_2)),
  make_forest(left = list(c("2", "0", "4", "0", "0"), tree_2)),
  make_forest(left = list(c(2, 0, 9, 0, 0), tree_2)),
  make_forest(right = list(c(3, 0, 5.5, 0, 0), c(3, 5, 0, 0, 0, 3))),
  make_forest(left = list(c(2, 0, NA, 0, 0), tree_2)),
  make_forest(right = list(c(3, 0, 0, 0, 0), c(3, 5, 0, 0, 0, 0))),
  make_forest(left = list(c(2, 0, 1, 0, 0), tree_2)),
  make_forest(left = list(c(2, 0, 2, 0, 0), tree_2)),
  make_forest(split_var = list(c("dosage", NA, "grade", NA, NA),
                               c("site", "dose", NA, NA, NA, NA))),
  make_forest(split_var = list(c(1, NA, 4, NA, NA), c(2, 1, NA, NA, NA, NA))),
  make_forest(split_var = list(c(1, NA, NA, NA, NA), c(2, 1, NA, NA, NA, NA))),
  make_forest(split_var = list(c(1, NA, 3, NA, NA), c("site", "dose", NA, NA, NA, NA))),
  make_forest(split_var = list(c(TRUE, NA, TRUE, NA, NA), c(2, 1, NA, NA, NA, NA))),
  make_forest(split_point = list(c(NA, NA, 1.5, NA, NA), c(5, 1, NA, NA, NA, NA))),
  make_forest(split_point = list(c("2.5", NA, "1.5", NA, NA), c(5, 1, NA, NA, NA, NA))),
  make_forest(split_point = list(c(2.5, NA, 1.5, NA, NA), c(5.5, 1, NA, NA, NA, NA))),
  make_forest(split_point = list(c(2.5, NA, 1.5, NA, NA), c(-1, 1, NA, NA, NA, NA))),
  make_forest(split_point = list(c(2.5, NA, 1.5, NA, NA), c(2^3 + 1, 1, NA, NA, NA, NA))),
  make_forest(value = list(c(NA, NA, NA, 20, 30), c(NA, NA, 30, 5, 15, NA))),
  make_forest(value = list(c(NA, 10, NA, Inf, 30), c(NA, NA, 30, 5, 15, NA))),
  make_forest(value = list(c(NA, "10", NA, "20", "30"), c(NA, NA, "30", "5", "15", NA))),
  make_class_forest(value = list(c(NA, "ill", NA, "dead", "ill"),
                                 c(NA, NA, "ill", "healthy", "ill", NA))),
  make_class_forest(value = list(c(NA, 2, NA, 3, 2), c(NA, NA, 2, 1, 0.5, NA))),
  make_forest(inbag = matrix(1, 5, 3)),
  make_forest(inbag = matrix(1, 0, 2)),
  make_forest(inbag = cbind(c(1, 0, 2, 1, 1), c(0, -1, 1, 1.5, NA))),
  make_forest(inbag = data.frame(a = 1:5, b = 1:5)),
  make_forest(inbag = list(1:5, 1:4)),
  make_forest(inbag = list(1:5, 1:5, 1:5)),
  make_forest(variable_names = c("dose", "site", "dose")),
  make_forest(variable_names = 1:3),
  make_forest(factor_levels = c("north", "south")),
  make_forest(factor_levels = list(c("north", "south", "west"))),
  make_forest(factor_levels = list(place = c("north", "south", "west"))),
  make_forest(factor_levels = list(site = c("north", "north", "west"))),
  make_forest(factor_levels = list(site = c("north", "south", "west"),
                                   site = c("a", "b"))),
  make_forest(categorical = "place"),
  make_forest(categorical = 2),
  make_forest(categorical = c("site", "dose")),
  make_class_forest(class_levels = c("ill", "healthy", "ill")),
  make_forest(engine = c("a", "b")),
  make_forest(missing_left = list(c(FALSE, NA, NA, NA, NA), c(FALSE, 2, NA, NA, NA, NA))),
  make_forest(missing_left = list(c(0, 0, 0, 0, 0))),
  make_forest(missing_left = list(c("no", NA, "no", NA, NA), c(0, 0, 0, 0, 0, 0)))
)

test_that("each split sends missing values to its own side, at numeric and categorical splits", {
  # Tree 1: dose sends them left, grade right; tree 2: site and dose left.
  sides <- list(c(TRUE, NA, FALSE, NA, NA), c(1, 1, NA, NA, NA, NA))
  forest <- make_forest(missing_left = sides, inbag = matrix(0, 4, 2))
  expect_identical(forest$missing_left, c(1L, 0L, 0L, 0L, 0L, 0L, 1L, 1L, 0L, 0L, 0L, 0L))
  cases <- cbind(dose = c(NA, 3, NA, NaN), site = c(NA, 2, 3, 2), grade = c(NA, NA, 1, 1))
  leaves <- cbind(c(10, 30, 10, 10), c(5, 30, 5, 30))
  expect_identical(converted_predictions(forest, converted_terminal_nodes(forest, cases)),
                   leaves)
  # The native walk of the training-data check: every case out of both bags.
  columns <- lapply(seq_len(ncol(cases)), function(v) cases[, v])
  expect_identical(Quorvane:::oob_predictions(forest, columns), (leaves[, 1] + leaves[, 2]) / 2)
  without <- make_forest(inbag = matrix(0, 4, 2))
  expect_identical(Quorvane:::oob_predictions(without, columns), c(30, 30, 17.5, 25))
})

test_that("missing values follow the directions in every method, bit for bit the references'", {
  skip_if_not_installed("ranger")
  groups <- list(a = "a", bd = c("b", "d"), e = "e")
  for (seed in 1:2) {
    made <- forest_with_directions(seed)
    forest <- made$forest
    data <- made$data
    cases <- case_matrix(forest, data)
    members <- lapply(groups, function(g) match(g, forest$variable_names) - 1L)
    for (threads in c(1, 3)) {
      label <- paste(seed, threads)
      set.seed(seed)
      imp <- group_importance(forest, data, data$y, groups, rng = "r", threads = threads,
                              chunk_size = 2, progress = FALSE)
      after <- .Random.seed
      set.seed(seed)
      ref <- ref_forest_importance(forest, cases, data$y, lapply(members, `+`, 1L))
      expect_identical(imp$importance, ref$importance, label = label)
      expect_identical(after, .Random.seed, label = label)

      conditioning <- list(a = c("b", "d"), bd = c("a", "e"), e = c("a", "b"))
      set.seed(seed)
      imp <- group_importance(forest, data, data$y, groups, method = "conditional",
                              conditioning = conditioning, rng = "r", threads = threads,
                              chunk_size = 2, progress = FALSE)
      set.seed(seed)
      ref <- ref_conditional_importance(
        forest, cases, data$y, members,
        lapply(conditioning, function(v) match(v, forest$variable_names) - 1L)
      )
      expect_identical(imp$importance, ref$importance, label = label)

      imp <- group_importance(forest, data, data$y, groups, method = "projected",
                              threads = threads, progress = FALSE)
      ref <- ref_projected_importance(Quorvane:::measure_fields(forest), cases, data$y, members)
      expect_identical(imp$importance, ref$importance, label = label)
    }
    keyed <- lapply(c(1, 3), function(threads) {
      set.seed(seed)
      group_importance(forest, data, data$y, groups, threads = threads, chunk_size = 2,
                       progress = FALSE)
    })
    expect_identical(attr(keyed[[1]], "tree_increase"), attr(keyed[[2]], "tree_increase"))
  }
})

test_that("missing values going right at every split give the forest without missing_left", {
  forest <- make_forest()
  expect_identical(make_forest(missing_left = list(c(FALSE, NA, FALSE, NA, NA),
                                                   c(FALSE, FALSE, NA, NA, NA, TRUE))),
                   forest)
  expect_identical(make_forest(missing_left = list(c(0, 1, 0, 1, 1), c(0L, 0L, 0L, 0L, 0L, 7L))),
                   forest)
})

test_that("forests that break a rule are refused, naming the argument and the fault", {
  for (bad in bad_forests) {
    eval(bquote(expect_snapshot(.(bad), error = TRUE)))
  }
})

test_that("case matrices match columns by name and recode factors by the forest's levels", {
  forest <- make_forest()
  expected <- cbind(dose = c(0.5, 1, 2, 3, 4), site = c(3, 1, 2, 2, 1),
                    grade = c(1, 1, 2, 3, 3))
  by_name <- data.frame(
    grade = factor(c("low", "low", "mid", "high", "high"),
                   levels = c("high", "mid", "low", "unused")),
    id = 1:5,
    site = factor(c("west", "north", "south", "south", "north")),
    dose = c(0.5, 1, 2, 3, 4)
  )
  expect_identical(case_matrix(forest, by_name), expected)
  # Codes stand for themselves, text for its level, logicals are 0 and 1.
  codes <- by_name
  codes$site <- c(3L, 1L, 2L, 2L, 1L)
  codes$grade <- as.character(codes$grade)
  expect_identical(case_matrix(forest, codes), expected)
  expect_identical(case_matrix(forest, unname(expected)), expected)
  expect_identical(case_matrix(forest, expected[, 3:1]), expected)
  logical_dose <- by_name
  logical_dose$dose <- c(TRUE, FALSE, TRUE, TRUE, NA)
  expect_identical(case_matrix(forest, logical_dose)[, "dose"], c(1, 0, 1, 1, NA))
  # The data are left as they were given.
  expect_identical(by_name$site, factor(c("west", "north", "south", "south", "north")))
})

test_that("case columns are plain doubles in the forest's order, from data frames and matrices", {
  forest <- make_forest()
  expected <- list(dose = c(0.5, 1, 2, 3, 4), site = c(3, 1, 2, 2, 1), grade = c(1, 1, 2, 3, 3))
  by_name <- data.frame(grade = expected$grade, id = 1:5, site = expected$site,
                        dose = expected$dose)
  expect_identical(case_columns(forest, by_name), expected)
  with_names <- as.matrix(by_name)
  dimnames(with_names) <- list(letters[1:5], names(by_name))
  expect_identical(case_columns(forest, with_names), expected)
  as_codes <- with_names[, c("dose", "site", "grade")]
  storage.mode(as_codes) <- "integer"
  as_codes[, "dose"] <- 1:5
  expect_identical(case_columns(forest, as_codes), c(list(dose = as.double(1:5)), expected[-1]))
})

test_that("a factor column of a predictor without levels is refused, not read by its own levels", {
  forest <- make_forest(factor_levels = list(site = c("north", "south", "west")))
  x <- data.frame(dose = 1:5, site = "north",
                  grade = factor(c("b", "a", "c", "a", "b")))
  expect_snapshot(case_matrix(forest, x), error = TRUE)
})

test_that("case data that do not fit the forest are refused", {
  forest <- make_forest()
  x <- data.frame(dose = 1:5, site = "north", grade = "low")
  expect_snapshot(error = TRUE, {
    case_matrix(forest, list(dose = 1:5))
    case_matrix(forest, x[c("dose", "site")])
    case_matrix(forest, cbind(x, dose = 5:1))
    case_matrix(forest, matrix(0, 5, 2))
    case_matrix(forest, x[1:4, ])
    case_matrix(forest, transform(x, dose = as.character(dose)))
    case_matrix(forest, transform(x, site = c(1, 2, 3, 4, 1)))
    case_matrix(forest, transform(x, grade = 1.5))
    case_matrix(forest, transform(x, dose = complex(5)))
    case_matrix(forest, transform(x, dose = I(as.list(1:5))), arg = "data")
  })
})

test_that("responses become class codes or numbers", {
  classes <- make_class_forest()
  y <- factor(c("ill", "healthy", "ill", "ill", "healthy"),
              levels = c("unseen", "ill", "healthy"))
  expect_identical(response_vector(classes, y, 5), c(2L, 1L, 2L, 2L, 1L))
  expect_identical(response_vector(classes, as.character(y), 5), c(2L, 1L, 2L, 2L, 1L))
  numbered <- make_class_forest(class_levels = c("-2", "7"),
                                value = list(c(NA, 2, NA, 1, 2), c(NA, NA, 2, 1, 2, NA)))
  expect_identical(response_vector(numbered, c(7, -2, -2, 7, 7), 5), c(2L, 1L, 1L, 2L, 2L))
  expect_identical(response_vector(make_forest(), 1:5, 5), as.double(1:5))
})

test_that("responses that do not fit the forest are refused", {
  classes <- make_class_forest()
  regression <- make_forest()
  expect_snapshot(error = TRUE, {
    response_vector(classes, c("ill", "dead", "healthy", "gone", "ill"), 5)
    response_vector(classes, c("ill", NA, "healthy", NA, "ill"), 5)
    response_vector(classes, c("ill", "healthy"), 5)
    response_vector(classes, data.frame(y = 1:5), 5, arg = "response")
    response_vector(regression, factor(1:5), 5)
    response_vector(regression, c(1, Inf, 2, 3, -Inf), 5)
    response_vector(regression, NULL, 5)
  })
})
