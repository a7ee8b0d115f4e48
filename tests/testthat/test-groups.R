# Group resolution only needs the forest's variable names.
stub_forest <- list(variable_names = c("a", "b", "c", "d"))
# The columns of x in another order than the forest's, with one extra column.
stub_x <- data.frame(d = 1, a = 2, id = 3, b = 4, c = 5)

resolve <- function(groups, x = stub_x) resolve_groups(groups, x, stub_forest)

test_that("names and positions refer to columns of x and map to forest variables", {
  by_name <- resolve(list(first = c("a", "d"), second = c("c", "b", "a")))
  expect_identical(by_name$names, c("first", "second"))
  expect_identical(by_name$members, list(c(0L, 3L), c(2L, 1L, 0L)))
  expect_identical(by_name$columns, list(c("a", "d"), c("c", "b", "a")))

  by_position <- resolve(list(first = c(2, 1), second = 5L))
  expect_identical(by_position$members, list(c(0L, 3L), 2L))
  expect_identical(by_position$columns, list(c("a", "d"), "c"))

  single <- resolve(list(everything = c("a", "b", "c", "d")))
  expect_identical(single$members, list(0:3))
})

test_that("groups of every kind resolve together as each does alone", {
  groups <- list(names = c("a", "d"), factor = factor(c("c", "b")), doubles = c(2, 5),
                 integer = 4L, as_is = I("b"), named = c(first = "c"),
                 matrix = matrix(c(2, 4)), single = "a")
  together <- resolve(groups)
  expect_identical(together$names, names(groups))
  expect_identical(together$members, list(c(0L, 3L), c(2L, 1L), c(0L, 2L), 1L, 1L, 2L,
                                          c(0L, 1L), 0L))
  alone <- lapply(seq_along(groups), function(g) resolve(groups[g]))
  expect_identical(together$members, lapply(alone, function(one) one$members[[1]]))
  expect_identical(together$columns, lapply(alone, function(one) one$columns[[1]]))
})

test_that("many groups of names and positions map as a plain lookup does", {
  set.seed(11)
  x <- as.data.frame(matrix(0, 2, 61))
  names(x) <- c(paste0("v", 60:31), "id", paste0("v", 30:1))
  forest <- list(variable_names = paste0("v", 1:60))
  groups <- lapply(1:300, function(g) {
    at <- sample(c(1:30, 32:61), sample(c(1L, 1L, 2L, 4L), 1L))
    switch(g %% 3 + 1, names(x)[at], at, as.double(at))
  })
  for (given in list(groups, lapply(groups, `[`, 1L))) {
    resolved <- resolve_groups(given, x, forest)
    columns <- lapply(given, function(members) {
      if (is.character(members)) members else names(x)[members]
    })
    expect_identical(resolved$columns, columns)
    expect_identical(resolved$members, lapply(columns, function(named) {
      match(named, forest$variable_names) - 1L
    }))
  }
})

test_that("names are found as the very strings, and in another encoding as match() finds them", {
  table <- c("b", "a", NA, "b", "caf\u00e9")
  groups <- list(c("a", "b"), 2, factor("a"), c(n = "caf\u00e9"), c(NA, "zz"), I("a"))
  found <- read_groups(groups, table, distinct = FALSE)
  expect_identical(found$positions, c(2L, 1L, 5L, NA, NA))
  expect_identical(found$bare, c(TRUE, FALSE, FALSE, FALSE, TRUE, FALSE))
  expect_identical(found$kinds, element_kinds(groups))
  expect_identical(found$sizes, lengths(groups))
  latin1 <- iconv("caf\u00e9", "UTF-8", "latin1")
  expect_identical(read_groups(list(latin1), table, distinct = FALSE)$positions, NA_integer_)
  # A table of distinct names is first read in order; names out of order,
  # unknown or missing are looked up all the same.
  distinct <- c("a", "b", "c", "d", "caf\u00e9")
  in_parts <- list(c("a", "b"), "c", c("a", "d"), c(NA, "zz", "b"), "c", latin1, "caf\u00e9")
  expect_identical(read_groups(in_parts, distinct, distinct = TRUE)$positions,
                   read_groups(in_parts, distinct, distinct = FALSE)$positions)
  expect_identical(read_groups(in_parts, distinct, distinct = TRUE)$positions,
                   c(1L, 2L, 3L, 1L, 4L, NA, NA, 2L, 3L, NA, 5L))
  x <- data.frame(1, 2)
  names(x) <- c("a", "caf\u00e9")
  resolved <- resolve_groups(list(c(latin1, "a")), x, list(variable_names = names(x)))
  expect_identical(resolved$members, list(c(1L, 0L)))
  expect_identical(resolved$columns, list(c("caf\u00e9", "a")))
})

test_that("groups of plain names are read as clean exactly when each alone is", {
  table <- c("a", "b", "c", "d", "b")
  clean_alone <- function(group) {
    is.character(group) && !is.object(group) && length(group) > 0L &&
      !anyNA(match(group, table)) && !anyDuplicated(match(group, table))
  }
  cases <- list(
    list("a", "b", "c"),
    list(c("a", "b"), c("b", "a")),
    list("a", c("c", "d", "c")),
    list(c("b", "e")),
    list(c("a", "b"), c("c", "a", "d", "b", "a")),
    c(as.list(table[1:4]), list(c("d", "a", "b", "c", "d"))),
    list("a", character()),
    list(c("a", NA)),
    list("a", factor("b")),
    list("a", I("b")),
    list(c(x = "a"), "b"),
    list("a", "zz")
  )
  for (groups in cases) {
    expect_identical(read_groups(groups, table, distinct = FALSE)$clean,
                     all(vapply(groups, clean_alone, logical(1))))
  }
  # Clean groups resolve as the same groups read one by one do.
  x <- data.frame(a = 1, b = 2, c = 3, d = 4)
  forest <- list(variable_names = names(x))
  for (groups in Filter(function(g) all(vapply(g, clean_alone, logical(1))), cases)) {
    fast <- resolve_groups(groups, x, forest)
    one_by_one <- resolve_groups(lapply(groups, I), x, forest)
    expect_identical(fast[c("names", "members", "sizes")], one_by_one[c("names", "members", "sizes")])
    expect_identical(fast$columns, lapply(one_by_one$columns, as.vector))
  }
})

test_that("faults are reported in the order of the groups, whatever their kind", {
  error <- tryCatch(resolve(list(one = I("nope"), two = c("a", "a"), three = "b", four = TRUE,
                                 five = c(2, 9))),
                    error = identity)
  expect_s3_class(error, "quorvane_error_groups")
  message <- cli::ansi_strip(conditionMessage(error))
  at <- vapply(c("one", "two", "four", "five"), function(group) {
    regexpr(paste0("Group \"", group, "\""), message)[[1]]
  }, numeric(1))
  expect_true(all(at > 0) && !is.unsorted(at))
  expect_false(grepl("\"three\"", message))
})

test_that("columns are gathered by label as split() gathers them", {
  set.seed(3)
  labels <- sample(c(letters[1:6], NA), 200, replace = TRUE)
  present <- c("d", "b", "f", "a", "e")
  expect_identical(columns_by_label(labels, present),
                   split(seq_along(labels), factor(labels, levels = present)))
  expect_identical(columns_by_label(c(NA, "b"), "b"), list(b = 2L))
})

test_that("values cut by group sizes are the pieces split() gives", {
  sizes <- c(3L, 0L, 1L, 5L, 0L, 2L)
  by_group <- factor(rep.int(seq_along(sizes), sizes), levels = seq_along(sizes))
  for (values in list(1:11, (1:11) / 3, letters[1:11], rep(c(TRUE, NA), length.out = 11))) {
    expect_identical(split_by_group(values, sizes), unname(split(values, by_group)))
  }
  expect_identical(split_by_group(integer(), integer()), list())
  expect_error(split_by_group(1:3, c(1L, 1L)), "add up")
})

test_that("element kinds tell plain vectors from classed ones", {
  values <- list(NULL, 1.5, c(a = 1), matrix(1), 1:2, "a", c(a = "b"), factor("a"),
                 ordered("a"), NA, TRUE, I("a"), Sys.Date(), list(1),
                 structure(1L, class = "other"), 1i)
  kinds <- c("null", "bare_double", "double", "double", "integer", "text", "text", "factor",
             "factor", "logical", "logical", "other", "other", "other", "other", "other")
  expect_identical(element_kinds(values), unname(element_kind[kinds]))
  # A long list, read with the elements ahead fetched early.
  expect_identical(element_kinds(rep(values, 7)), rep(unname(element_kind[kinds]), 7))
  expect_identical(element_kinds(data.frame(a = 1, b = "x")), unname(element_kind[c("bare_double", "text")]))
})

test_that("the elements of a list at positions are those .subset() gives, unnamed", {
  frame <- data.frame(a = 1:2, b = c("x", "y"), c = c(0.5, 2))
  frame$d <- list(1, "z")
  long <- as.list(seq_len(100) / 7)
  for (case in list(list(frame, c(3L, 1L, 3L, 4L)), list(frame, integer()),
                    list(long, rev(seq_along(long))), list(long, c(5, 5, 100)))) {
    expect_identical(list_elements(case[[1]], case[[2]]), unname(.subset(case[[1]], case[[2]])))
  }
  for (outside in list(0L, 5L, NA_integer_)) expect_error(list_elements(frame, outside), "outside")
})

test_that("a vector of labels makes one group per label, NA columns in none", {
  labels <- c("late", "early", NA, "early", "late")
  by_label <- resolve(labels)
  expect_identical(by_label$names, c("late", "early"))
  expect_identical(by_label$members, list(c(3L, 2L), c(0L, 1L)))

  # A factor keeps its level order and drops levels without columns.
  by_factor <- resolve(factor(labels, levels = c("none", "early", "late")))
  expect_identical(by_factor$names, c("early", "late"))

  expect_identical(resolve(c(1, 1, NA, 2, 2))$names, c("1", "2"))
})

test_that("unnamed groups get readable, unique names", {
  named <- resolve(list(c("a", "b"), c("a", "b", "c", "d"), keep = "c", "d"))
  expect_identical(named$names, c("a + b", "group 2", "keep", "d"))

  # A generated name never repeats a given one or another generated one.
  clashing <- resolve(list(a = "b", "a", c("a", "b"), `a + b` = "c"))
  expect_identical(clashing$names, c("a", "group 2", "group 3", "a + b"))
  expect_identical(resolve(list("a", "a"))$names, c("group 1", "group 2"))
  expect_identical(resolve(list(`group 2` = "a", "a", "a"))$names,
                   c("group 2", "group 2 (2)", "group 3"))

  # Columns that are the forest's own predictors, in its order, as wide
  # data have them: unnamed singletons clash only by repeating a column.
  own_x <- data.frame(a = 1, b = 2, c = 3, d = 4)
  cases <- list(
    list(groups = list("b", "a", "b"), names = c("group 1", "a", "group 3")),
    list(groups = as.list(c("d", "c", "a")), names = c("d", "c", "a")),
    list(groups = list(2, "b"), names = c("group 1", "group 2")),
    list(groups = list(a = "b", "a", c("a", "b")), names = c("a", "group 2", "a + b"))
  )
  for (case in cases) {
    expect_identical(resolve(case$groups, own_x)$names, case$names)
  }
})

test_that("without column names, positions are the forest's variables", {
  unnamed_x <- matrix(0, 3, 4)
  resolved <- resolve(list(c(4, 1)), unnamed_x)
  expect_identical(resolved$members, list(c(3L, 0L)))
  expect_identical(resolved$names, "group 1")
  expect_identical(resolved$columns, list(c("column 4", "column 1")))
})

test_that("bad groups are refused with messages naming the groups and columns", {
  skip_if_not_installed("ranger")
  set.seed(5)
  x <- data.frame(a = rnorm(40), b = rnorm(40), c = rnorm(40), id = 1:40)
  y <- x$a + rnorm(40)
  rf <- ranger::ranger(x = x[c("a", "b", "c")], y = y, num.trees = 5,
                       keep.inbag = TRUE)
  bad <- function(groups) group_importance(rf, x, y, groups)

  expect_snapshot(bad("a"), error = TRUE)
  expect_snapshot(bad(1:3), error = TRUE)
  expect_snapshot(bad(list()), error = TRUE)
  expect_snapshot(bad(NULL), error = TRUE)
  expect_snapshot(bad(data.frame(column = "a", group = "g")), error = TRUE)
  expect_snapshot(bad(mean), error = TRUE)
  expect_snapshot(bad(c(TRUE, FALSE, TRUE, NA)), error = TRUE)
  expect_snapshot(bad(c("g", "", "g", NA)), error = TRUE)
  expect_snapshot(bad(c(NA, NA, NA, NA)), error = TRUE)
  expect_snapshot(bad(c("g", "g", "h", "h")), error = TRUE)
  expect_snapshot(bad(list(one = c("a", "nope", "zz"), two = "b", "qq")), error = TRUE)
  expect_snapshot(bad(list(one = c(0, 2, 9), two = 1.5)), error = TRUE)
  expect_snapshot(bad(list(one = c("a", "b", "a"), c(3, 3))), error = TRUE)
  expect_snapshot(bad(list(one = list("a"), two = TRUE, three = 2i)), error = TRUE)
  expect_snapshot(bad(list(one = character(), two = c("a", NA))), error = TRUE)
  expect_snapshot(bad(list(one = c("a", "id"))), error = TRUE)
  expect_snapshot(bad(list(g = "a", g = "b", h = "c", h = "a")), error = TRUE)
  expect_snapshot(bad(as.list(paste0("missing_", 1:8))), error = TRUE)
})

test_that("names are refused when x has no column names", {
  expect_snapshot(resolve(list(g = "a"), matrix(0, 2, 4)), error = TRUE)
})

test_that("a label vector naming columns that its groups do not hold is refused", {
  # stub_x's columns are d, a, id, b, c.
  cases <- list(
    list(labels = c("d", "a", NA, "b", "c"), names = c("d", "a", "b", "c")),
    list(labels = c("a", "a", NA, "b", "b"), names = c("a", "b")),
    list(labels = c("late", "a", NA, "late", "late"), names = c("late", "a")),
    list(labels = c(2, 2, NA, 1, 1), names = c("2", "1")),
    list(labels = c("c", "b", NA, "a", "d"), names = NULL),
    list(labels = factor(c("c", "b", NA, "a", "d")), names = NULL),
    list(labels = c("b", "b", NA, "a", "a"), names = NULL),
    list(labels = c(NA, "d", NA, "a", "b"), names = NULL),
    list(labels = c("id", "id", NA, "b", "b"), names = NULL)
  )
  for (case in cases) {
    if (is.null(case$names)) {
      expect_error(resolve(case$labels), class = "quorvane_error_groups",
                   info = paste(case$labels, collapse = " "))
    } else {
      expect_identical(resolve(case$labels)$names, case$names,
                       info = paste(case$labels, collapse = " "))
    }
  }
  expect_snapshot(resolve(c("c", "b", NA, "a", "d")), error = TRUE)
  expect_snapshot(resolve(c("b", "b", NA, "a", "a")), error = TRUE)
})

test_that("braces in names, values and classes are shown, never run", {
  braces <- "{stop('run')}"
  member <- structure(list(), class = braces)
  groups <- stats::setNames(list(member, braces), c(braces, "two"))
  error <- tryCatch(resolve(groups), error = identity)
  expect_s3_class(error, "quorvane_error_groups")
  expect_identical(lengths(regmatches(conditionMessage(error),
                                      gregexpr(braces, conditionMessage(error), fixed = TRUE))),
                   3L)
})
