dummy_data <- function() {
  set.seed(2)
  n <- 40
  data.frame(y = rnorm(n), colour = factor(sample(c("red", "dark red", "blue"), n, TRUE)),
             col = rnorm(n), size = factor(sample(c("S", "M", "L"), n, TRUE)),
             flag = sample(c(TRUE, FALSE), n, TRUE), colourful = rnorm(n))
}

test_that("model.matrix columns are grouped by their factor and interaction", {
  data <- dummy_data()
  design <- model.matrix(y ~ colour + col + size * colourful + flag, data)
  expected <- list(
    colour = c("colourdark red", "colourred"), col = "col", size = c("sizeM", "sizeS"),
    colourful = "colourful", flag = "flagTRUE",
    `size:colourful` = c("sizeM:colourful", "sizeS:colourful")
  )
  # "col" and "colourful" are prefixes of other names; the levels tell them apart.
  expect_identical(dummy_groups(colnames(design), data), expected)
  expect_identical(dummy_groups(design, stats::terms(y ~ colour + col + size * colourful + flag)),
                   expected)
  # From factor names alone, a numeric column named like a dummy is taken for one.
  simple <- model.matrix(y ~ colour + col + flag, data)
  expect_identical(dummy_groups(simple, c("colour", "flag")), expected[c("colour", "col", "flag")])
  expect_identical(dummy_groups(design, c("colour", "size"))$colour,
                   c("colourdark red", "colourred", "colourful"))
})

test_that("recipes columns are grouped by the prefix before the separator", {
  data <- dummy_data()
  # The names recipes::step_dummy() gives these data, levels through make.names().
  baked <- c("col", "flag", "colourful", "colour_dark.red", "colour_red", "size_M", "size_S")
  groups <- dummy_groups(baked, data, style = "recipes")
  expect_identical(groups, list(col = "col", flag = "flag", colourful = "colourful",
                                colour = c("colour_dark.red", "colour_red"),
                                size = c("size_M", "size_S")))
  expect_identical(dummy_groups(c("a.b", "a.b..x", "c"), "a.b", style = "recipes", sep = ".."),
                   list(a.b = c("a.b", "a.b..x"), c = "c"))
})

test_that("dummy_groups says what it cannot read", {
  expect_warning(groups <- dummy_groups(c("ab", "c"), c("a", "z")), "z")
  expect_identical(groups, list(a = "ab", c = "c"))
  expect_snapshot(error = TRUE, {
    dummy_groups(1:3, "a")
    dummy_groups("a1", NA_character_)
    dummy_groups("a_1", "a", style = "recipes", sep = "")
  })
})
