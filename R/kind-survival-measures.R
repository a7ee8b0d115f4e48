# The error measures of survival forests beyond Harrell's concordance:
# Uno's concordance and the integrated Brier score, both weighted by the
# inverse of the censoring survival, estimated once per call by the
# Kaplan-Meier estimate of the censoring times of all the cases in `y`.

survival_measures <- c("harrell", "uno", "brier")

# The engine's name of a measure, for a forest of `forest_type`.
check_measure <- function(measure, forest_type, call) {
  if (is.null(measure)) return(NULL)
  if (is.null(forest_kind(forest_type)$measures)) {
    abort_quorvane("argument", c(
      "{.arg measure} chooses among the measures of survival forests.",
      x = "This is a {forest_type} forest, whose error is its {error_measure(forest_type)}.",
      i = "Leave {.arg measure} at {.code NULL}."
    ), call = call)
  }
  check_choice(measure, survival_measures, "measure", call)
}

# The Kaplan-Meier estimate of the censoring survival G, a censored case
# being the "event"; at tied times events come first, so a case censored
# at an event's time is still at risk of censoring just before it.
# Returns a function of t giving G(t) or, with `before = TRUE`, G(t-).
# The product is formed in doubles (cumprod() accumulates in long double,
# whose width differs between platforms).
censoring_survival <- function(time, event) {
  times <- sort(unique(time))
  at_risk <- length(time) - findInterval(times, sort(time), left.open = TRUE)
  censored <- tabulate(match(time[event == 0L], times), length(times))
  steps <- Reduce(`*`, 1 - censored / at_risk, accumulate = TRUE, 1)
  function(t, before = FALSE) steps[findInterval(t, times, left.open = before) + 1L]
}

# Uno's weight of the pairs whose earlier case is i: 1 / G(T_i-)^2 for an
# event (G(T_i-) > 0 for every observed time), 0 for a censored case, whose
# pairs are not used.
uno_pair_weights <- function(response) {
  g <- censoring_survival(response$time, response$event)
  ifelse(response$event == 1L, 1 / g(response$time, before = TRUE)^2, 0)
}

# The default grid of the integrated Brier score: the event times at the
# 10th, 12th, ..., 90th percentiles of the event times.
default_brier_times <- function(response) {
  events <- response$time[response$event == 1L]
  if (length(events) == 0L) return(sort(unique(response$time))[1])
  unique(stats::quantile(events, seq(0.1, 0.9, by = 0.02), type = 1, names = FALSE))
}

check_brier_times <- function(times, call) {
  finite <- is.numeric(times) && length(times) > 0L && all(is.finite(times))
  if (finite && !is.unsorted(times, strictly = TRUE)) return(as.double(times))
  fault <- if (finite) ", not strictly increasing" else if (is.numeric(times)) " with missing or infinite times" else ""
  abort_quorvane("argument", c(
    "{.arg times} must be a non-empty, strictly increasing vector of finite times.",
    x = "It is {.obj_type_friendly {times}}{fault}."
  ), call = call)
}

# Trapezoid weights on the grid, divided by its span, so that the score is
# the mean Brier score over [t_1, t_m]; a grid of one time weighs it 1.
trapezoid_weights <- function(grid) {
  m <- length(grid)
  if (m == 1L) return(1)
  gaps <- diff(grid)
  (c(gaps, 0) + c(0, gaps)) / 2 / (grid[m] - grid[1])
}

# The response with the fields the chosen measure reads.
with_survival_measure <- function(response, forest, measure, times, call) {
  if (identical(measure, "uno")) {
    response$pair_weight <- uno_pair_weights(response)
  } else if (identical(measure, "brier")) {
    grid <- if (is.null(times)) default_brier_times(response) else check_brier_times(times, call)
    g <- censoring_survival(response$time, response$event)
    g_grid <- g(grid)
    response$event_weight <- ifelse(response$event == 1L,
                                    1 / g(response$time, before = TRUE), 0)
    response$brier_grid <- grid
    response$n_grid <- length(grid)
    response$at_risk_weight <- ifelse(g_grid > 0, 1 / g_grid, 0)
    response$rule_weight <- trapezoid_weights(grid)
    response$node_survival <- node_survival_at(forest, grid, call)
  }
  response
}

# The survival curve of every node slot at the grid times, exp(-H) with H
# the node's cumulative hazard at the last time of the forest's grid not
# after each time (0 before the first); 1 for slots without a curve.
node_survival_at <- function(forest, grid, call) {
  hazards <- forest$node_hazard
  if (is.null(hazards)) {
    abort_quorvane("unsupported", c(
      "The integrated Brier score needs the survival curves of the forest's terminal nodes.",
      x = "This forest keeps only their risks.",
      i = "Convert the forest again with {.fn as_quorvane_forest} or {.fn quorvane_forest}."
    ), call = call)
  }
  at <- findInterval(grid, forest$time_grid) + 1L
  survival <- matrix(1, length(forest$node_status), length(grid))
  for (t in seq_along(hazards)) {
    curves <- tree_hazards(hazards[[t]], length(forest$time_grid))
    with_curve <- which(!is.na(curves[, 1]))
    slots <- (t - 1L) * forest$node_capacity + with_curve
    survival[slots, ] <- exp(-cbind(0, curves[with_curve, , drop = FALSE])[, at, drop = FALSE])
  }
  survival
}

# One tree's node hazards as a matrix of one row per node, NA rows for the
# nodes without a curve: given as such a matrix, or as ranger keeps them, a
# list of one vector per node, empty at the inner nodes.
tree_hazards <- function(tree, n_times) {
  if (is.matrix(tree)) return(tree)
  curves <- matrix(NA_real_, length(tree), n_times)
  with_curve <- lengths(tree) == n_times
  if (any(with_curve)) curves[with_curve, ] <- do.call(rbind, tree[with_curve])
  curves
}
