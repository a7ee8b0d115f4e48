test_that("the hierarchy plot draws all clusters, a cut, or bars for a subset", {
  skip_if_not_installed("ranger")
  case <- hierarchy_case(seed = 8)
  hierarchy <- case$hierarchy
  result <- case$result

  expect_identical(plot_to_png(result)$group, names(hierarchy$clusters))
  expect_identical(plot_to_png(result, k = 3)$group, names(cut_hierarchy(hierarchy, k = 3)))
  expect_identical(plot_to_png(result, h = 2)$group, "cluster 5")
  top <- result[order(-result$importance)[1:3], ]
  expect_setequal(plot_to_png(top)$group, top$group)
  expect_error(plot(top, k = 2), "cannot be cut")
})

test_that("colours run from no importance to the largest", {
  palette <- c("grey", "orange", "red")
  expect_identical(importance_colours(c(-1, 0, 1, 2, NaN), palette),
                   c("grey", "grey", "orange", "red", "grey"))
  expect_identical(importance_colours(c(0, -1), palette), c("grey", "grey"))
})
