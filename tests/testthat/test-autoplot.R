skip_if_not_installed("ggplot2")
skip_if_not_installed("ranger")

iris_importance <- function() {
  set.seed(1)
  forest <- ranger::ranger(Species ~ ., data = iris, num.trees = 30, keep.inbag = TRUE,
                           num.threads = 1)
  set.seed(2)
  group_importance(forest, iris, iris$Species,
                   list(sepal = c("Sepal.Length", "Sepal.Width"), petal.length = "Petal.Length",
                        petal.width = "Petal.Width"))
}

# A title or label as one line, however it was wrapped.
one_line <- function(text) gsub("\n", " ", text, fixed = TRUE)

layer_geoms <- function(plot) {
  vapply(plot$layers, function(layer) class(layer$geom)[1], character(1))
}

test_that("autoplot() draws the groups as bars, most important on top, with their intervals", {
  importance <- iris_importance()
  plot <- ggplot2::autoplot(importance)
  expect_s3_class(plot, "ggplot")
  expect_identical(layer_geoms(plot), c("GeomVline", "GeomCol", "GeomErrorbar"))

  ordered <- as.data.frame(importance)[order(importance$importance, decreasing = TRUE), ]
  expect_identical(levels(plot$data$group), rev(ordered$group))
  expect_identical(as.character(plot$data$group), ordered$group)
  expect_identical(plot$data$importance, ordered$importance)
  expect_identical(plot$data$lower, ordered$conf_low)
  expect_identical(plot$data$upper, ordered$conf_high)
  expect_match(plot$labels$x, "misclassification rate")
  expect_match(one_line(plot$labels$subtitle), "mean over 30 trees; whiskers: 95% t intervals")
  built <- ggplot2::ggplot_build(plot)
  expect_identical(nrow(built$data[[2]]), 3L)

  se <- ggplot2::autoplot(importance, n = 2, interval = "se")
  expect_identical(se$data$lower, ordered$importance[1:2] - ordered$std_error[1:2])
  expect_match(se$labels$subtitle, "showing top 2 of 3 groups")
  expect_identical(layer_geoms(ggplot2::autoplot(importance, interval = "none")),
                   c("GeomVline", "GeomCol"))
})

test_that("autoplot() draws one bar per class where the result holds per-class columns", {
  importance <- iris_importance()
  # Per-class columns come as importance_<level> beside std_error_<level>;
  # importance_per_variable has no standard error of its own and is no class.
  importance$importance_setosa <- importance$importance / 3
  importance$std_error_setosa <- importance$std_error / 3
  importance$importance_virginica <- importance$importance * 2
  importance$std_error_virginica <- importance$std_error
  plot <- ggplot2::autoplot(importance)

  expect_identical(levels(plot$data$class), c("setosa", "virginica"))
  expect_identical(nrow(plot$data), 6L)
  virginica <- plot$data[plot$data$class == "virginica", ]
  ordered <- as.data.frame(importance)[order(importance$importance, decreasing = TRUE), ]
  expect_identical(as.character(virginica$group), ordered$group)
  half_width <- qt(0.975, df = attr(importance, "n_trees") - 1L) * ordered$std_error_virginica
  expect_equal(virginica$lower, ordered$importance_virginica - half_width, tolerance = 1e-15)
  expect_equal(virginica$upper, ordered$importance_virginica + half_width, tolerance = 1e-15)
  expect_identical(plot$labels$fill, "class")
  built <- ggplot2::ggplot_build(plot)
  expect_identical(nrow(built$data[[2]]), 6L)
})

test_that("autoplot() of a selection path marks the chosen step and the rule's limit", {
  path <- structure(
    data.frame(n_groups = 3:1, oob_error = c(10, 10.5, 20), std_error = c(1, 1.2, NA),
               weakest = c("c", "b", NA), weakest_importance = c(0.1, 2, NA)),
    class = c("quorvane_selection_path", "data.frame"),
    kept = list(c("a", "b", "c"), c("a", "b"), "a"), chosen = 2L, best = 1L,
    members = list(), forest_type = "regression"
  )
  plot <- ggplot2::autoplot(path)
  expect_identical(layer_geoms(plot),
                   c("GeomHline", "GeomErrorbar", "GeomLine", "GeomPoint", "GeomPoint"))
  expect_identical(plot$layers[[1]]$data$yintercept, 11)
  expect_identical(plot$layers[[5]]$data$n_groups, 2L)
  expect_identical(plot$data$std_error, c(1, 1.2, 0))
  expect_match(one_line(plot$labels$y), "mean squared error")
  expect_no_error(ggplot2::ggplot_build(plot))
})

test_that("autoplot() refuses a bad number of groups and results with nothing to draw", {
  importance <- iris_importance()
  expect_error(ggplot2::autoplot(importance, n = 0), "`n` must be a whole number")
  importance$importance[] <- NaN
  expect_error(ggplot2::autoplot(importance), "No group has a finite importance")
})

test_that("autoplot() orders per-class bars as its legend, and says by class", {
  result <- classes_result_for_plot()
  plot <- ggplot2::autoplot(result)
  expect_match(one_line(plot$labels$title), "by class")
  built <- ggplot2::ggplot_build(plot)
  bars <- built$data[[2]]
  levels <- c("setosa", "versicolor", "virginica")
  expect_identical(levels(plot$data$class), levels)
  # Within each group the first class is drawn highest, as the legend lists it.
  top_group <- bars[bars$y > max(bars$y) - 0.9, ]
  legend_colours <- built$plot$scales$get_scales("fill")$map(levels)
  expect_identical(top_group$fill[order(-top_group$y)], legend_colours)
})

test_that("autoplot() wraps or shortens long names, and marks a test's p-values", {
  expect_identical(wrap_label_text(c("short", "a group whose name goes on and on", strrep("x", 40))),
                   c("short", "a group whose name goes on\nand on",
                     paste0(strrep("x", 25), "...")))
  test <- ggplot2::autoplot(made_up_test())
  expect_identical(levels(test$data$below), c("below", "not below"))
  ordered <- made_up_test()[order(-made_up_test()$importance), ]
  expect_identical(test$data$p_text, format_p_values(ordered$p_adjusted))
  expect_identical(as.character(test$data$below),
                   ifelse(ordered$p_adjusted < 0.05, "below", "not below"))
  expect_no_error(ggplot2::ggplot_build(test))
})

test_that("autoplot() of a hierarchy draws its dendrogram, and a cut", {
  result <- made_up_hierarchy()
  plot <- ggplot2::autoplot(result)
  expect_identical(layer_geoms(plot), "GeomSegment")
  hierarchy <- attr(result, "hierarchy")
  p <- length(hierarchy$hclust$labels)
  # A stem for every cluster and a bar for every merge.
  expect_identical(nrow(plot$data), 3L * p - 2L)
  expect_identical(plot$data$importance[seq_len(2 * p - 1)],
                   result$importance[match(names(hierarchy$clusters), result$group)])
  cut <- ggplot2::autoplot(result, k = 4)
  expect_identical(layer_geoms(cut), c("GeomSegment", "GeomHline", "GeomRect", "GeomText"))
  expect_identical(nrow(cut$layers[[4]]$data), 4L)
  # The numbers of the cut sit above every branch.
  expect_true(all(cut$layers[[4]]$data$label_y > max(plot$data$y1)))
  expect_no_error(ggplot2::ggplot_build(cut))
})
