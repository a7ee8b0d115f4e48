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

  local_png(1200, 800)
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

# Plots `x` into a PNG of the given size and measures, on the same device,
# how wide the drawn group labels are.
plot_measured <- function(x, width, height, ...) {
  local_png(width, height)
  shown <- plot(x, ...)
  drawn <- attr(shown, "drawn")
  drawn$label_widths <- vapply(drawn$labels, label_width, double(1), cex = drawn$cex)
  drawn$shown <- shown
  drawn
}

test_that("the value axis covers every bar and whisker, and long names fit their margin", {
  long <- made_up_result(
    list(`a group whose name goes on and on over many words` = c("a", "b"),
         `another_name_without_any_space_to_wrap_it_at_all` = "c", short = "d"),
    c(5, 0.4, -0.3))
  cases <- list(long = list(long), test = list(made_up_test()),
                by_class = list(classes_result_for_plot()),
                se = list(long, interval = "se"))
  for (case in cases) {
    for (size in list(c(400, 300), c(1600, 1100))) {
      drawn <- do.call(plot_measured, c(list(case[[1]], size[1], size[2]), case[-1]))
      shown <- drawn$shown
      interval <- if (is.null(case$interval)) "conf" else case$interval
      whiskers <- if (is.null(attr(case[[1]], "class_increase"))) {
        whisker_limits(shown, interval)
      } else {
        class_whiskers(shown)
      }
      expect_lte(drawn$usr[1], min(0, whiskers$lower))
      expect_gte(drawn$usr[2], max(whiskers$upper))
      expect_lte(drawn$axis[1], min(0, whiskers$lower))
      expect_gte(drawn$axis[2], max(whiskers$upper))
      expect_true(all(drawn$label_widths <= drawn$mai[2]))
      expect_true(all(drawn$label_widths <= label_share * drawn$din[1] + 1e-9))
    }
  }
})

test_that("a test result shows its p-values and marks those below the level", {
  expect_identical(format_p_values(c(0.0099, 0.2, NA)), c("p = 0.0099", "p = 0.20", ""))
  test <- made_up_test()
  shown <- plot_to_png(test, p = "p_value", level = 0.01)
  expect_identical(shown$group, test$group[order(test$importance, decreasing = TRUE)])
  expect_snapshot(plot(test, level = 1), error = TRUE)
})

test_that("the selection path shortens the names of the dropped groups to fit", {
  path <- made_up_path()
  path$weakest[1] <- strrep("a_very_long_group_name_", 4)
  for (size in list(c(400, 300), c(1600, 1100))) {
    local({
      local_png(size[1], size[2])
      expect_identical(plot(path), path)
    })
  }
  local_png(400, 300)
  graphics::plot.new()
  fitted <- fit_group_labels(path$weakest[1], 0.8, 0.2 * graphics::par("din")[2], 1L)
  expect_match(fitted, "\\.\\.\\.$")
  expect_lte(label_width(fitted, 0.8), 0.2 * graphics::par("din")[2])
})
