# The printed lines of `x` at a console width, each checked to fit it.
printed_at <- function(x, width, ...) {
  withr::local_options(width = width)
  lines <- utils::capture.output(print(x, ...))
  expect_lte(max(nchar(lines, type = "width")), width)
  lines
}

classes_result <- function(levels) {
  shares <- stats::setNames(rep(1 / length(levels), length(levels)), levels)
  made_up_result(list(sepal = c("Sepal.Length", "Sepal.Width"), petal = "Petal.Length",
                      `width of the petal` = "Petal.Width"),
                 c(0.21, 0.034, 0.0041), type = "classification", class_shares = shares)
}

test_that("every result kind prints as a table that fits the width, names on every row", {
  kinds <- list(
    regression = mixed_result(),
    large = made_up_result(list(area = c("lot", "floor"), age = "built"), c(2.3e9, 4.1e7)),
    by_class = classes_result(c("setosa", "versicolor", "virginica")),
    many_classes = classes_result(paste0("glass type ", 1:8)),
    probability = made_up_result(list(ab = c("a", "b"), c = "c"), c(0.04, 0.3),
                                 type = "probability", class_shares = c(no = 0.3, yes = 0.7)),
    survival = made_up_result(list(age_sex = c("age", "sex"), ecog = "ph.ecog"), c(0.013, 0.04),
                              type = "survival"),
    test = made_up_test(),
    hierarchy = made_up_hierarchy(),
    path = made_up_path()
  )
  for (kind in names(kinds)) {
    for (width in c(80, 120)) {
      lines <- printed_at(kinds[[kind]], width)
      expect_snapshot(writeLines(lines), variant = NULL)
    }
    # Narrower consoles still get every line within their width.
    printed_at(kinds[[kind]], 50)
    expect_identical(format(kinds[[kind]], width = 50), printed_at(kinds[[kind]], 50))
  }
  # Each row of the table starts with its group's name, shortened at most.
  for (kind in c("regression", "test", "hierarchy", "by_class")) {
    for (width in c(50, 80, 120)) {
      lines <- printed_at(kinds[[kind]], width)
      header <- which(startsWith(lines, "group "))[1]
      groups <- kinds[[kind]]$group
      rows <- lines[header + seq_along(groups)]
      expect_true(all(startsWith(rows, substr(groups, 1L, 7L))), label = paste(kind, width))
    }
  }
})

test_that("print keeps the rows' order unless asked to sort, and says what it leaves out", {
  result <- made_up_result(stats::setNames(as.list(paste0("x", 1:45)), paste0("g", 1:45)),
                           seq(0.1, 4.5, by = 0.1))
  # The first column of the rows below the table's header.
  row_names <- function(lines, n) {
    header <- which(startsWith(lines, "group "))
    sub(" .*", "", lines[header + seq_len(n)])
  }
  lines <- printed_at(result, 80)
  expect_identical(row_names(lines, 21), c(paste0("g", 1:20), "#"))
  expect_match(lines[length(lines) - 1L],
               "25 more groups: print(x, n = Inf) shows all, print(x, sort = TRUE)", fixed = TRUE)
  expect_identical(row_names(printed_at(result, 80, sort = TRUE, n = 3), 3),
                   result$group[order(result$importance, decreasing = TRUE)[1:3]])
  expect_identical(row_names(printed_at(result, 80, n = Inf), 45), paste0("g", 1:45))
  expect_snapshot(print(result, n = 0), error = TRUE)
  expect_snapshot(print(result, digits = 0.5), error = TRUE)
})

test_that("a small table prints whole, sorted when asked", {
  forest <- list(type = "classification", n_trees = 3L,
                 inbag = matrix(c(0L, 1L, 1L, 0L, 0L, 0L), 2))
  resolved <- list(names = c("small", "large", "none"),
                   columns = list("a", c("b", "c"), "d"),
                   members = list(0L, 1:2, 3L))
  computed <- list(importance = c(0.01, 0.2, 0), trees_with_oob = 3L,
                   tree_increase = cbind(c(0, 0.01, 0.02), c(0.1, 0.2, 0.3), 0))
  result <- new_group_importance(forest, resolved, computed, quote(f()))
  expect_snapshot(print(result, sort = TRUE))
  expect_snapshot(print(result, n = 1, digits = 2))
})

test_that("one number format per table: significant digits, fixed or all scientific", {
  cases <- list(
    list(c(1.836584, 0.0918292, 0.004255, 0), c("1.84   ", "0.0918 ", "0.00426", "0      ")),
    list(c(61.597, -0.51), c("61.6  ", "-0.510")),
    # Ten thousand times below the largest, fixed notation keeps few digits.
    list(c(2.5, 3.3e-7), c("2.50    ", "0.000000")),
    list(c(2.3e9, 4.1e7, NA, NaN), c("2.30e+09", "4.10e+07", "      NA", "     NaN")),
    list(c(0.0004, 0.00021), c("4.00e-04", "2.10e-04"))
  )
  for (case in cases) expect_identical(number_cells(case[[1]], 3L), case[[2]])
  expect_identical(interval_cells(c(-0.0484, 1.2), c(0.448, 2.5), 3L, c(-0.0484, 2.5)),
                   c("[-0.0484, 0.448]", "[   1.20,  2.50]"))
})

test_that("as.data.frame() gives the members; row subsets keep attributes, the rest is plain", {
  test <- made_up_test()
  plain <- as.data.frame(test)
  expect_identical(class(plain), "data.frame")
  expect_identical(names(plain), c(names(test), "members"))
  expect_identical(plain$members, unname(mixed_groups))

  rows <- test[c(4, 2), ]
  expect_s3_class(rows, "quorvane_importance_test")
  expect_identical(colnames(attr(rows, "tree_increase")), names(mixed_groups)[c(4, 2)])
  expect_identical(attr(rows, "tree_increase"), attr(test, "tree_increase")[, c(4, 2)])
  expect_identical(dim(attr(rows, "null_importance")), c(100L, 2L))
  expect_identical(attr(rows, "members"), mixed_groups[c(4, 2)])
  expect_identical(attr(rows, "p_adjust"), "holm")

  by_class <- classes_result(c("a", "b"))
  kept <- by_class[3:2, ]
  expect_identical(attr(kept, "class_increase"), attr(by_class, "class_increase")[, 3:2, ])

  # A repeated group, a column subset or rows of several results cannot
  # carry one result's attributes: they are plain, with their members.
  for (plain in list(test[c(1, 1), ], test[, 1:3], rbind(test, test),
                     rbind(test[1:2, ], test[3:5, ]))) {
    expect_identical(class(plain), "data.frame")
  }
  expect_identical(names(test[, 1:3]), names(test)[1:3])
  expect_identical(test[c(1, 1), ]$members, unname(mixed_groups)[c(1, 1)])
  combined <- rbind(test[1:2, ], test[3:5, ])
  expect_identical(combined$members, unname(mixed_groups))
  expect_identical(combined$importance, test$importance)
})
