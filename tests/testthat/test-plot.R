# A result of n groups with known importances, built without a forest.
made_up_importance <- function(n_groups, type = "regression") {
  set.seed(n_groups)
  n_trees <- 10L
  increases <- matrix(rnorm(n_trees * n_groups, mean = rep(seq_len(n_groups), each = n_trees)),
                      n_trees)
  forest <- list(type = type, n_trees = n_trees,
                 inbag = matrix(0L, 2, n_trees))
  labels <- paste0("band ", seq_len(n_groups), if (n_groups > 100) " (900-940 nm)")
  resolved <- list(names = labels, columns = as.list(labels),
                   members = as.list(seq_len(n_groups) - 1L))
  computed <- list(importance = colMeans(increases), trees_with_oob = n_trees,
                   tree_increase = increases)
  new_group_importance(forest, resolved, computed, quote(f()))
}

test_that("plot draws the most important groups, top first", {
  few <- made_up_importance(5)
  shown <- plot_to_png(few)
  expect_identical(shown$group, paste0("band ", 5:1))

  many <- made_up_importance(500)
  shown <- plot_to_png(many, interval = "se", col = "steelblue")
  expect_identical(nrow(shown), 30L)
  expect_identical(shown$importance, sort(many$importance, decreasing = TRUE)[1:30])
  expect_identical(nrow(plot_to_png(many, n = 200, interval = "none")), 200L)

  # Groups without a finite importance (no tree had out-of-bag cases) are
  # left out rather than drawn as empty bars.
  few$importance[2] <- NaN
  expect_false("band 2" %in% plot_to_png(few)$group)
})

test_that("the plot says what the whiskers are and how many groups it shows", {
  expect_identical(plot_notes(30, 500, 10L, "ci95"),
                   "showing top 30 of 500 groups; mean over 10 trees; whiskers: \u00b11.96 standard errors")
  expect_identical(plot_notes(5, 5, 10L, "se"),
                   "mean over 10 trees; whiskers: \u00b11 standard error")
  expect_identical(plot_notes(5, 5, 10L, "none"), "mean over 10 trees")
})

test_that("plot refuses what it cannot draw", {
  few <- made_up_importance(3)
  expect_snapshot(plot(few, n = 0), error = TRUE)
  expect_error(plot(few, interval = "sd"), "ci95")
  few$importance[] <- NaN
  expect_snapshot(plot(few), error = TRUE)
})

test_that("arguments in ... reach barplot, and long names are fitted into the device", {
  few <- made_up_importance(3)
  expect_identical(nrow(plot_to_png(few, xlim = c(0, 100), border = "black", space = 0.5)), 3L)
  few$group <- c(paste(rep("pressure sensor", 5), collapse = " of the "),
                 strrep("x", 80), "short")
  expect_identical(nrow(plot_to_png(few, main = strrep("A long title ", 12))), 3L)

  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 1200, height = 800)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  graphics::plot.new()
  fitted <- fit_group_labels(few$group, cex = 1, max_width = 5, max_lines = 2L)
  widths <- vapply(fitted, label_width, double(1), cex = 1)
  expect_true(all(widths <= 5))
  # Names with spaces are wrapped onto two lines, others shortened.
  expect_identical(lengths(strsplit(fitted, "\n")), c(2L, 1L, 1L))
  expect_match(fitted[2], "\\.\\.\\.$")
  expect_identical(fitted[3], "short")
  expect_lt(fitted_text_size(strrep("A long title ", 40), 1.2), 1.2)
})
