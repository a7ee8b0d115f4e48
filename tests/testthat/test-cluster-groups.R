test_that("planted blocks of dependent predictors are recovered whole", {
  planted <- planted_blocks()
  data <- planted$data
  dependence <- cluster_groups(data)$dependence
  same_block <- outer(planted$block, planted$block, "==")
  diag(same_block) <- NA
  # The blocks are as the check asks: strong inside, weak between.
  expect_gte(min(dependence[which(same_block)]), 0.7)
  expect_lte(max(dependence[which(!same_block)]), 0.1)

  for (method in c("pearson", "spearman")) {
    for (linkage in c("average", "complete", "ward.D2")) {
      hierarchy <- cluster_groups(data, method = method, linkage = linkage)
      found <- stats::cutree(hierarchy$hclust, k = 4)
      expect_identical(adjusted_rand(found, planted$block), 1)
      cut <- cut_hierarchy(hierarchy, k = 4)
      expect_setequal(unname(lapply(cut, sort)), unname(lapply(split(names(data), planted$block), sort)))
    }
  }
})

test_that("the hierarchy lists every single predictor and every merged cluster", {
  data <- planted_blocks(n = 200)$data[c("a1", "a2", "b1", "c_level")]
  hierarchy <- cluster_groups(data)
  expect_s3_class(hierarchy, "quorvane_clusters")
  expect_named(hierarchy$clusters, c(names(data), paste("cluster", 1:3)))
  expect_identical(hierarchy$clusters[["cluster 3"]], names(data))
  expect_identical(unname(hierarchy$height), c(0, 0, 0, 0, hierarchy$hclust$height))
  expect_identical(cut_hierarchy(hierarchy, k = 1), hierarchy$clusters["cluster 3"])
  expect_identical(cut_hierarchy(hierarchy, h = 0), hierarchy$clusters[hierarchy$hclust$labels[hierarchy$hclust$order]])
  expect_identical(cut_hierarchy(hierarchy, k = 2), cut_hierarchy(hierarchy, h = mean(rev(hierarchy$hclust$height)[1:2])))
  expect_output(print(hierarchy), "4 predictors")
})

test_that("dependence measures agree with their definitions on mixed pairs", {
  set.seed(3)
  n <- 300
  number <- rnorm(n)
  two <- factor(number + rnorm(n) > 0)
  three <- factor(sample(c("p", "q", "r"), n, replace = TRUE))
  other <- factor(ifelse(three == "p", sample(c("u", "v"), n, TRUE, c(0.9, 0.1)), "v"))
  data <- data.frame(number, two, three, other, flag = as.logical(two))
  dependence <- cluster_groups(data)$dependence
  # A two-level factor depends on a number as its 0/1 coding correlates.
  expect_equal(dependence["number", "two"], abs(cor(number, as.integer(two))))
  expect_equal(dependence["two", "flag"], 1)
  fitted <- stats::lm(number ~ three)
  expect_equal(dependence["number", "three"], sqrt(summary(fitted)$r.squared))
  chi <- suppressWarnings(stats::chisq.test(table(three, other), correct = FALSE))$statistic
  expect_equal(dependence["three", "other"], sqrt(unname(chi) / n))
  # Ranks: a monotone transform changes nothing under Spearman.
  monotone <- data.frame(number = exp(number), two, three)
  expect_equal(cluster_groups(monotone, "spearman")$dependence,
               cluster_groups(data[1:3], "spearman")$dependence)
})

test_that("cluster_groups refuses what it cannot cluster and warns on constants", {
  data <- planted_blocks(n = 50)$data[1:4]
  expect_warning(hierarchy <- cluster_groups(cbind(data, still = 1)), "still")
  expect_identical(hierarchy$clusters[[length(hierarchy$clusters)]], c(names(data), "still"))
  expect_snapshot(error = TRUE, {
    cluster_groups(data[1])
    cluster_groups(unname(as.matrix(data)))
    cluster_groups(data, linkage = "ward")
    cluster_groups(cbind(data, z = complex(real = data[[1]], imaginary = 1)))
    cluster_groups(data, method = "kendall")
    cut_hierarchy(cluster_groups(data), k = 9)
    cut_hierarchy(list(), k = 2)
  })
})

test_that("cluster_groups takes the column types group_importance() takes", {
  data <- planted_blocks(n = 60)$data[1:4]
  typed <- transform(data, a1 = as.POSIXct(a1 * 1e4, origin = "2000-01-01", tz = "UTC"),
                     a2 = as.Date(round(a2 * 100), origin = "2000-01-01"))
  expect_identical(cluster_groups(typed), cluster_groups(data.frame(lapply(typed, as.double))))
  as_text <- as.matrix(data.frame(lapply(data, function(v) as.character(v > 0))))
  expect_identical(cluster_groups(as_text)$dependence,
                   cluster_groups(data.frame(lapply(data, function(v) v > 0)))$dependence)
})

test_that("infinite numbers count as unobserved, and unmeasured pairs are named", {
  data <- planted_blocks(n = 40)$data[1:4]
  infinite <- data
  infinite$a1[1:3] <- c(Inf, -Inf, Inf)
  missing <- data
  missing$a1[1:3] <- NA
  expect_identical(cluster_groups(infinite), cluster_groups(missing))
  apart <- data
  apart$a1[1:20] <- NA
  apart$a2[21:40] <- NA
  expect_warning(hierarchy <- cluster_groups(apart), "a1 and a2")
  expect_identical(hierarchy$dependence[["a1", "a2"]], 0)
})

test_that("group_importance() computes every cluster of a hierarchy in one call", {
  skip_if_not_installed("ranger")
  case <- hierarchy_case(seed = 7)
  hierarchy <- case$hierarchy
  result <- case$result
  set.seed(7)
  listed <- group_importance(case$forest, case$x, case$y, hierarchy$clusters)
  expect_s3_class(result, "quorvane_hierarchy_importance")
  expect_identical(result$group, names(hierarchy$clusters))
  expect_identical(result$importance, listed$importance)
  expect_identical(result$height, unname(hierarchy$height))
  expect_identical(attr(result, "hierarchy"), hierarchy)
})
