# Simulated data shared by the calibration benches: n_groups groups of
# group_size predictors sharing a latent variable (within-group correlation
# about 0.8), the groups independent of one another, the response the sum
# of the signal groups' latent variables plus noise.
simulate <- function(n, signal_groups = integer(), seed, n_groups = 20L, group_size = 3L) {
  set.seed(seed)
  latent <- matrix(rnorm(n * n_groups), n)
  x <- latent[, rep(seq_len(n_groups), each = group_size)] +
    matrix(rnorm(n * n_groups * group_size, sd = 0.5), n)
  colnames(x) <- sprintf("g%02d_%d", rep(seq_len(n_groups), each = group_size),
                         rep(seq_len(group_size), n_groups))
  x <- as.data.frame(x)
  y <- rowSums(latent[, signal_groups, drop = FALSE]) + rnorm(n)
  groups <- split(names(x), sub("_[0-9]$", "", names(x)))
  list(x = x, y = y, groups = groups)
}
