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

test_that("a cut's numbers sit above every branch, over their boxes", {
  result <- made_up_hierarchy()
  hierarchy <- attr(result, "hierarchy")
  tree <- hierarchy$hclust
  layout <- dendrogram_layout(tree)
  top <- max(tree$height)
  importance <- result$importance[match(names(hierarchy$clusters), result$group)]
  cut <- cut_nodes(hierarchy, k = 8, h = NULL, call = NULL)
  boxes <- cut_layout(hierarchy, cut, layout, importance, top, top * 1.22, nchar)
  branches <- branch_segments(tree, layout, top)
  expect_true(all(boxes$label_y > max(branches$y0, branches$y1)))
  expect_true(all(boxes$label_y < top * 1.22))
  expect_true(all(boxes$centre > boxes$left & boxes$centre < boxes$right))
  expect_identical(boxes$text, importance_label(importance[cut]))
  expect_identical(nrow(plot_to_png(result, k = 8)), 8L)
})

test_that("bars of some clusters of a hierarchy name their members", {
  result <- made_up_hierarchy()
  clusters <- attr(result, "hierarchy")$clusters
  merged <- names(clusters)[lengths(clusters) == 2L][1]
  expect_identical(bar_names(result, c("a1", merged)),
                   c("a1", paste0(merged, ": ", paste(clusters[[merged]], collapse = ", "))))
  expect_identical(bar_names(mixed_result(), "noise"), "noise")
  top <- result[order(-result$importance)[1:3], ]
  drawn <- attr(plot_to_png(top), "drawn")
  expect_match(drawn$labels, "^cluster [0-9]+: ")
})
