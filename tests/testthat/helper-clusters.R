# Blocks of dependent predictors: each column is its block's latent variable
# plus noise; the block "c" also holds a factor cut from its latent variable.
planted_blocks <- function(n = 1000, sizes = c(a = 3, b = 4, c = 5, d = 3), seed = 5) {
  set.seed(seed)
  columns <- list()
  for (block in names(sizes)) {
    latent <- rnorm(n)
    for (j in seq_len(sizes[[block]])) {
      columns[[paste0(block, j)]] <- latent + rnorm(n, sd = 0.35)
    }
    if (block == "c") {
      columns[["c_level"]] <- cut(latent, c(-Inf, -0.5, 0.5, Inf), labels = c("lo", "mid", "hi"))
    }
  }
  data <- as.data.frame(columns)
  block <- sub("[0-9]+$|_level$", "", names(data))
  list(data = data, block = block)
}

# The adjusted Rand index of two partitions given as label vectors.
adjusted_rand <- function(a, b) {
  pairs <- function(n) n * (n - 1) / 2
  counts <- table(a, b)
  index <- sum(pairs(counts))
  rows <- sum(pairs(rowSums(counts)))
  cols <- sum(pairs(colSums(counts)))
  expected <- rows * cols / pairs(length(a))
  (index - expected) / ((rows + cols) / 2 - expected)
}

# A small regression forest on five predictors, one of them a factor.
small_case <- function(n = 120, num.trees = 25, seed = 11) {  # nolint: object_name_linter. ranger's argument.
  set.seed(seed)
  x <- data.frame(a = rnorm(n), b = rnorm(n), c = runif(n), d = rnorm(n),
                  f = factor(sample(c("p", "q", "r", "s"), n, replace = TRUE)))
  x$a2 <- x$a + rnorm(n, sd = 0.3)
  y <- x$a + 2 * x$b - x$c + (x$f %in% c("p", "r")) + rnorm(n, sd = 0.3)
  forest <- ranger::ranger(x = x, y = y, num.trees = num.trees, keep.inbag = TRUE,
                           num.threads = 1, seed = seed)
  list(x = x, y = y, forest = forest)
}

# The small case's importance over the whole hierarchy of its predictors.
hierarchy_case <- function(seed) {
  case <- small_case()
  case$hierarchy <- cluster_groups(case$x)
  set.seed(seed)
  case$result <- group_importance(case$forest, case$x, case$y, case$hierarchy)
  case
}
