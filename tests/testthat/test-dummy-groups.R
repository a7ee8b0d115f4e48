dummy_data <- function() {
  set.seed(2)
  n <- 40
  data.frame(y = rnorm(n), colour = factor(sample(c("red", "dark red", "blue"), n, TRUE)),
             col = rnorm(n), size = factor(sample(c("S", "M", "L"), n, TRUE)),
             flag = sample(c(TRUE, FALSE), n, TRUE), colourful = rnorm(n))
}

# The groups model.matrix() records for its own columns: one per term, by
# the `assign` attribute, named by the term labels.
assigned_groups <- function(design, formula) {
  assign <- attr(design, "assign")
  labels <- attr(stats::terms(formula), "term.labels")
  kept <- assign != 0L
  split(colnames(design)[kept], factor(labels[assign[kept]], levels = unique(labels[assign[kept]])))
}

test_that("model.matrix columns are grouped by their factor and interaction", {
  data <- dummy_data()
  formula <- y ~ colour + col + size * colourful + flag
  design <- model.matrix(formula, data)
  expected <- list(
    colour = c("colourdark red", "colourred"), col = "col", size = c("sizeM", "sizeS"),
    colourful = "colourful", flag = "flagTRUE",
    `size:colourful` = c("sizeM:colourful", "sizeS:colourful")
  )
  expect_identical(assigned_groups(design, formula), expected)
  # "col" and "colourful" are prefixes of other names; the levels tell them apart.
  expect_identical(dummy_groups(colnames(design), data), expected)
  expect_identical(dummy_groups(design, data), expected)
  expect_identical(dummy_groups(design, stats::terms(formula)), expected)
  expect_identical(dummy_groups(design, formula), expected)
  expect_identical(dummy_groups(design, stats::model.frame(formula, data)), expected)
  # From factor names, the design's own record of its terms places the columns.
  expect_identical(dummy_groups(design, c("colour", "size", "flag")), expected)
  names(expected)[5] <- "flagTRUE"
  expect_identical(dummy_groups(design, c("colour", "size")), expected)
})

test_that("recipes columns are grouped by factor, level and interaction", {
  data <- dummy_data()
  # The names recipes::step_dummy() gives these data, levels through make.names().
  baked <- c("col", "flag", "colourful", "colour_dark.red", "colour_red", "size_M", "size_S")
  groups <- dummy_groups(baked, data, style = "recipes")
  expect_identical(groups, list(col = "col", flag = "flag", colourful = "colourful",
                                colour = c("colour_dark.red", "colour_red"),
                                size = c("size_M", "size_S")))
  interacting <- c(baked, "colour_red_x_size_M", "colour_dark.red_x_size_M", "col_x_size_S")
  expect_identical(dummy_groups(interacting, data, style = "recipes")[6:7],
                   list(`colour:size` = c("colour_red_x_size_M", "colour_dark.red_x_size_M"),
                        `col:size` = "col_x_size_S"))
  expect_identical(
    dummy_groups(c("a.b", "a.b..x", "c", "a.b..x__c"), list(a.b = c("x", "y")),
                 style = "recipes", sep = "..", interaction_sep = "__"),
    list(a.b = c("a.b", "a.b..x"), c = "c", `a.b:c` = "a.b..x__c")
  )
  ordered <- data.frame(size = factor(c("S", "M", "L"), levels = c("S", "M", "L"), ordered = TRUE))
  expect_identical(dummy_groups(c("size_1", "size_2", "size_num"), ordered, style = "recipes"),
                   list(size = c("size_1", "size_2"), size_num = "size_num"))
})

test_that("a column joins a factor only when the rest of its name is a level", {
  levels_frame <- data.frame(size = factor(c("S", "M", "L")), size_num = 1:3,
                             colour = c("red", "blue", "red"))
  cases <- list(
    # From names alone, the rest may be a level or the column its own variable.
    list(names = c("size_num", "size_M", "size_L", "colour_red"),
         factors = c("size", "colour"), style = "recipes", error = "quorvane_error_groups"),
    list(names = c("ac", "ab", "flagTRUE"), factors = c("a", "flag"),
         error = "quorvane_error_groups"),
    list(names = c("ab", "c"), factors = c("a", "z"), error = "quorvane_error_groups"),
    list(names = colnames(model.matrix(~ colour, dummy_data())), factors = "colour",
         error = "quorvane_error_groups"),
    # With the levels known, the name is read exactly.
    list(names = c("size_num", "size_M", "size_L", "colour_red"), factors = levels_frame,
         style = "recipes",
         groups = list(size_num = "size_num", size = c("size_M", "size_L"), colour = "colour_red")),
    list(names = c("size_num", "size_M", "size_L", "colour_red"),
         factors = list(size = c("S", "M", "L"), colour = c("blue", "red")), style = "recipes",
         groups = list(size_num = "size_num", size = c("size_M", "size_L"), colour = "colour_red")),
    list(names = c("ac", "ab", "flagTRUE"), factors = list(a = c("c", "d"), flag = c(FALSE, TRUE)),
         groups = list(a = "ac", ab = "ab", flag = "flagTRUE")),
    list(names = c("ac", "ab", "flagTRUE"), factors = list(a = c("b", "c"), flag = c(FALSE, TRUE)),
         groups = list(a = c("ac", "ab"), flag = "flagTRUE")),
    list(names = c("wt", "cyl_X6", "cyl_X8"), factors = list(cyl = c(4, 6, 8)), style = "recipes",
         groups = list(wt = "wt", cyl = c("cyl_X6", "cyl_X8"))),
    # A level of `a` and a variable of the data both make "ab": refused, not guessed.
    list(names = c("ac", "ab"), factors = data.frame(a = factor(c("b", "c")), ab = 1:2),
         error = "quorvane_error_groups")
  )
  for (case in cases) {
    style <- if (is.null(case$style)) "model.matrix" else case$style
    run <- function() suppressWarnings(dummy_groups(case$names, case$factors, style = style))
    info <- paste(case$names, collapse = " ")
    if (is.null(case$error)) {
      expect_identical(run(), case$groups, info = info)
    } else {
      expect_error(run(), class = case$error, info = info)
    }
  }
})

test_that("ordered factors, levels holding the separator and odd names join their factor", {
  esoph_design <- model.matrix(ncases ~ ., esoph)
  expected <- assigned_groups(esoph_design, ncases ~ agegp + alcgp + tobgp + ncontrols)
  expect_identical(expected$agegp, c("agegp.L", "agegp.Q", "agegp.C", "agegp^4", "agegp^5"))
  expect_identical(dummy_groups(colnames(esoph_design), esoph), expected)
  expect_identical(dummy_groups(esoph_design, c("agegp", "alcgp", "tobgp")), expected)

  data <- data.frame(y = 1:6, f = factor(c("c:d", "a", "b", "c:d", "a", "b")),
                     g = c(TRUE, FALSE, TRUE, FALSE, TRUE, FALSE), n = (1:6)^2,
                     s = c("u", "v", "u", "v", "u", "v"))
  formula <- y ~ f * n + g + s + f:s
  design <- model.matrix(formula, data)
  expect_identical(dummy_groups(colnames(design), data), assigned_groups(design, formula))
  expect_identical(dummy_groups(design, formula), assigned_groups(design, formula))

  odd <- data.frame(y = 1:4, f = factor(c("10:30", "10", "a", "a")), `30` = c(1, 4, 2, 3),
                    `my size` = factor(c("S", "L", "S", "L")), check.names = FALSE)
  odd_design <- model.matrix(y ~ f * `30` + `my size`, odd)
  expect_identical(dummy_groups(colnames(odd_design), odd),
                   list(f = c("f10:30", "fa"), `30` = "`30`", `my size` = "`my size`S",
                        `f:30` = c("f10:30:`30`", "fa:`30`")))

  # With f's levels "c" and "c:d" beside a variable d, model.matrix() names two
  # columns "fc:d"; only its record of the terms tells them apart.
  twice <- data.frame(y = 1:4, f = factor(c("c:d", "c", "a", "a")), d = c(1, 4, 2, 3))
  twice_design <- model.matrix(y ~ f + f:d, twice)
  expect_error(dummy_groups(colnames(twice_design), twice), class = "quorvane_error_groups")
  expect_identical(dummy_groups(twice_design, twice), assigned_groups(twice_design, y ~ f + f:d))
})

test_that("grouping random designs by name matches model.matrix's own record", {
  # Names and levels drawn from few letters, so that names are prefixes of
  # other names and of levels joined to them.
  set.seed(11)
  letters_used <- c("a", "b", "c")
  readings <- 0L
  for (trial in 1:60) {
    n_vars <- sample(2:4, 1)
    names <- unique(replicate(n_vars, paste(sample(letters_used, sample(1:2, 1), TRUE), collapse = "")))
    data <- data.frame(y = rnorm(8))
    for (v in names) {
      data[[v]] <- if (runif(1) < 0.6) {
        levels <- unique(replicate(3, paste(sample(c(letters_used, ":"), sample(1:3, 1), TRUE),
                                            collapse = "")))
        factor(sample(levels, 8, TRUE), levels = levels)
      } else {
        rnorm(8)
      }
    }
    main <- sample(names, sample(seq_along(names), 1))
    pair <- if (length(main) > 1 && runif(1) < 0.7) paste(sample(main, 2), collapse = ":")
    formula <- stats::reformulate(c(main, pair), response = "y")
    design <- model.matrix(formula, data)
    truth <- assigned_groups(design, formula)
    expect_identical(suppressWarnings(dummy_groups(design, data)), truth, info = deparse(formula))
    by_name <- tryCatch(suppressWarnings(dummy_groups(colnames(design), data)),
                        quorvane_error_groups = function(e) NULL)
    if (!is.null(by_name)) {
      readings <- readings + 1L
      expect_identical(by_name, truth, info = deparse(formula))
    }
  }
  # Refusals are for names that two readings fit, not the rule.
  expect_gt(readings, 40L)
})

# The names recipes::step_dummy() and step_interact() give: a factor's
# dummies by its name, "_" and the level made a syntactic name, the first
# level dropped; interactions joined by "_x_". Returns the names and their
# true groups.
recipes_names <- function(data, main, pair) {
  columns <- lapply(main, function(v) {
    x <- data[[v]]
    if (is.factor(x)) paste0(v, "_", make.names(levels(x))[-1]) else v
  })
  names(columns) <- main
  if (!is.null(pair)) {
    both <- expand.grid(columns[[pair[1]]], columns[[pair[2]]], stringsAsFactors = FALSE)
    columns[[paste(pair, collapse = ":")]] <- paste0(both[[1]], "_x_", both[[2]])
  }
  columns
}

test_that("grouping random recipes names matches the names' sources", {
  set.seed(12)
  readings <- 0L
  for (trial in 1:60) {
    names <- unique(replicate(sample(2:4, 1), paste(sample(c("a", "b", "a_b"), sample(1:2, 1), TRUE),
                                                    collapse = "_")))
    data <- data.frame(y = rnorm(8))
    for (v in names) {
      data[[v]] <- if (runif(1) < 0.6) {
        levels <- sample(c("a", "b", "x b", "1", "b_x"), sample(2:3, 1))
        factor(sample(levels, 8, TRUE), levels = levels)
      } else {
        rnorm(8)
      }
    }
    main <- sample(names, sample(seq_along(names), 1))
    pair <- if (length(main) > 1 && runif(1) < 0.7) sample(main, 2)
    truth <- recipes_names(data, main, pair)
    by_name <- tryCatch(suppressWarnings(dummy_groups(unlist(truth, use.names = FALSE), data,
                                                      style = "recipes")),
                        quorvane_error_groups = function(e) NULL)
    if (!is.null(by_name)) {
      readings <- readings + 1L
      expect_identical(by_name, truth, info = paste(names(truth), collapse = " "))
    }
  }
  expect_gt(readings, 40L)
})

test_that("terms of another formula are not put on a design", {
  data <- dummy_data()
  design <- model.matrix(y ~ colour + colourful, data)
  expect_snapshot(error = TRUE, {
    dummy_groups(design, y ~ colourful + colour)
    dummy_groups(design, y ~ colour)
  })
})

test_that("dummy_groups says what it cannot read", {
  expect_warning(groups <- dummy_groups(c("ab", "c"), list(a = "b", z = "q")), "z")
  expect_identical(groups, list(a = "ab", c = "c"))
  twice <- data.frame(f = factor(c("c:d", "c")), d = 1:2)
  expect_snapshot(error = TRUE, {
    dummy_groups(1:3, "a")
    dummy_groups("a1", NA_character_)
    dummy_groups("a_1", "a", style = "recipes", sep = "")
    dummy_groups("a_1", "a", style = "other")
    dummy_groups(c("size_num", "size_M", "size_L", "colour_red"), c("size", "colour"),
                 style = "recipes")
    dummy_groups(c("fc", "fc:d"), twice)
    dummy_groups(model.matrix(~ a + ab, data.frame(a = factor(c("x", "y")), ab = 1:2)), "a")
    dummy_groups("a", y ~ .)
  })
})

test_that("braces in names and levels are shown, never run", {
  braces <- "{stop('run')}"
  shown <- function(expr) {
    message <- tryCatch(expr, quorvane_error_groups = conditionMessage,
                        warning = conditionMessage)
    expect_true(grepl(braces, message, fixed = TRUE), info = message)
  }
  shown(dummy_groups(paste0("a", braces), "a"))
  shown(dummy_groups(paste0(braces, "x"), braces))
  shown(dummy_groups("b", stats::setNames(list("x"), braces)))
  both <- data.frame(f = factor(paste0("c", c("", paste0(":", braces)))), d = 1:2)
  names(both)[2] <- braces
  shown(dummy_groups(paste0("fc:", braces), both))
  design <- model.matrix(~ f, data.frame(f = factor(c("a", "b"))))
  shown(dummy_groups(design, stats::reformulate(paste0("`", braces, "`"))))
})
