# Survival forests for the plain references: a small forest on tied,
# censored data with its groups, every node slot's survival at grid times
# from ranger's own curves, and the inputs of the plain Brier score.

uno_setup <- function(seed) {
  data <- tied_survival_data(60, seed)
  rf <- grow_survival(data)
  forest <- as_quorvane_forest(rf, data = data)
  list(data = data, rf = rf, forest = forest,
       cases = case_matrix(forest, data),
       y = survival::Surv(data$time, data$status),
       members = lapply(list("a", c("b", "d"), c("a", "c")), match, forest$variable_names),
       groups = list(a = "a", bd = c("b", "d"), ac = c("a", "c")))
}

# Every node slot's survival at the grid times from ranger's own curves:
# exp(-H) at the last death time not after each time, 1 before the first.
ref_node_survival <- function(rf, forest, grid) {
  deaths <- rf$unique.death.times
  survival <- matrix(1, length(forest$node_status), length(grid))
  for (t in seq_along(rf$forest$chf)) {
    for (n in seq_along(rf$forest$chf[[t]])) {
      h <- rf$forest$chf[[t]][[n]]
      if (length(h) == 0L) next
      for (k in seq_along(grid)) {
        before <- which(deaths <= grid[k])
        survival[(t - 1L) * forest$node_capacity + n, k] <-
          if (length(before) == 0L) 1 else exp(-h[max(before)])
      }
    }
  }
  survival
}

# The plain Brier score's inputs for uno_setup() data: the grid (by default
# the event times at the 10th, 12th, ..., 90th percentiles), the weights of
# the censoring survival and of the trapezoid rule, the node curves, and the
# response with every case's event weight.
ref_brier_inputs <- function(s, times = NULL) {
  time <- s$data$time
  event <- s$data$status
  grid <- times %||%
    unique(stats::quantile(time[event == 1], seq(0.1, 0.9, by = 0.02), type = 1, names = FALSE))
  g_grid <- ref_censoring_survival(time, event, grid)
  m <- length(grid)
  rule <- if (m == 1L) 1 else (c(diff(grid), 0) + c(0, diff(grid))) / 2 / (grid[m] - grid[1])
  brier <- list(grid = grid, at_risk_weight = ifelse(g_grid > 0, 1 / g_grid, 0),
                rule_weight = rule, node_survival = ref_node_survival(s$rf, s$forest, grid))
  g_before <- ref_censoring_survival(time, event, time, before = TRUE)
  list(brier = brier,
       response = list(time = time, event = event,
                       event_weight = ifelse(event == 1, 1 / g_before, 0)))
}
