# Survival forests: every terminal node holds a cumulative-hazard curve on
# the forest's time grid, and a case's risk is the sum of its terminal
# node's curve over the grid. A tree's error is by default one minus
# Harrell's concordance index of its out-of-bag cases (see
# group_importance() for how ties count), which the risks alone give; the
# flattened forest keeps one risk per node slot, and the curves as they came
# (shared, not copied) for the integrated Brier score.

survival_kind <- function() {
  list(
    type = "survival",
    ranger_type = "Survival",
    classes = FALSE,
    leaf = "node_risk",
    read_response = function(forest, y, n, arg, call) survival_response(y, n, arg, call),
    engine_measure = function(by_class, measure) {
      switch(measure %||% "harrell",
             harrell = "concordance", uno = "concordance_uno", brier = "brier")
    },
    measure_label = function(measure) {
      switch(measure %||% "harrell",
             harrell = "1 - concordance index",
             uno = "1 - Uno's concordance index",
             brier = "integrated Brier score")
    },
    # A concordance index counts pairs of cases and is no sum over cases.
    case_loss = function(measure) {
      if (identical(measure, "brier")) "integrated Brier score"
    },
    measures = survival_measures,
    class_note = NULL,
    class_axis = NULL,
    non_finite_cause = "terminal nodes with missing or infinite risks, or no tree with a usable pair of out-of-bag cases (every case censored, say)",
    needs_pairs = TRUE,
    projected_advice = "Use {.code method = \"permutation\"} for survival forests.",
    variance_share = FALSE,
    ranger_record = ranger_survival_record,
    check_predictions = check_training_outputs,
    check_response = check_training_output_error,
    outputs_name = "risks",
    oob_outputs = function(forest, cases, threads = 1L) {
      oob_output_average(forest, forest$node_risk, cases, threads)
    },
    # Ranger's recorded error is 1 - C of the risks.
    recorded_error = function(recorded, response) {
      concordance_error(response$time, response$event, recorded[, 1])
    },
    ranger_outputs = ranger_survival_outputs,
    spread_outputs = spread_survival_outputs,
    regrow_settings = list(),
    oob_error = survival_oob_error
  )
}

# The risks and hazard curves of the reached terminal nodes, checked and
# put in their slots (see with_node_outputs()).
spread_survival_outputs <- function(forest, outputs, class_levels, at, label, call) {
  check_survival_leaves(outputs, at$leaves, at$nodes, label, call)
  risk <- double(at$n_slots)
  risk[at$slot[at$leaves]] <- survival_risks(outputs)[at$leaves]
  forest$node_risk <- risk
  forest$time_grid <- outputs$time_grid
  forest$node_hazard <- outputs$hazards
  forest
}

# What ranger recorded: every case's out-of-bag cumulative hazard, summed
# into a risk, and its error; NULL when it recorded nothing to check
# against.
ranger_survival_record <- function(object, classes, converted) {
  error <- object$prediction.error
  if (!is.numeric(error) || length(error) != 1L || !is.finite(error)) return(NULL)
  chf <- object$chf
  if (!is.matrix(chf) || !is.numeric(chf) || nrow(chf) != nrow(converted$inbag)) return(NULL)
  list(predictions = summed_hazards(chf), error = error)
}

# Each case's risk as ranger sums it before taking the concordance of its
# recorded error: in double precision, from the first time on. rowSums()
# accumulates in long double, and its last bits settle near ties of risks
# the other way, moving the concordance by half pairs.
summed_hazards <- function(chf) {
  risk <- double(nrow(chf))
  for (time in seq_len(ncol(chf))) risk <- risk + chf[, time]
  risk
}

# The per-tree cumulative-hazard matrices given to quorvane_forest() as node
# risks. The curves are checked where they are read: at the terminal nodes
# the walk can reach (check_survival_leaves()).
survival_curves <- function(value, sizes, time_grid, label, call) {
  check_node_matrices(value, sizes, length(time_grid), "time", label, call)
  curves <- do.call(rbind, lapply(value, function(m) matrix(as.double(m), nrow = nrow(m))))
  list(kind = "survival", curves = curves, time_grid = time_grid, hazards = value)
}

# A cumulative hazard is finite, at least 0 and does not fall over time.
check_survival_leaves <- function(outputs, leaves, nodes, label, call) {
  curves <- outputs$curves
  if (is.null(curves)) {
    bad <- leaves & !is.finite(outputs$risk)
  } else {
    at_leaves <- curves[leaves, , drop = FALSE]
    falls <- if (ncol(at_leaves) > 1L) {
      rowSums(at_leaves[, -1L, drop = FALSE] < at_leaves[, -ncol(at_leaves), drop = FALSE]) > 0
    } else {
      FALSE
    }
    faulty <- rowSums(!is.finite(at_leaves) | at_leaves < 0) > 0 | falls
    bad <- rep(FALSE, length(leaves))
    bad[leaves] <- faulty %in% TRUE
  }
  if (any(bad)) {
    abort_quorvane("forest", c(
      "{.arg {label}} must give every terminal node a cumulative hazard: finite, at least 0 and never falling along {.arg time_grid}.",
      x = "Not so at {node_places(leaf_fault(nodes, bad))}."
    ), call = call)
  }
}

# The risk of each node: its curve summed over the grid.
survival_risks <- function(outputs) {
  if (!is.null(outputs$risk)) return(outputs$risk)
  rowSums(outputs$curves)
}

# Ranger's terminal cumulative hazards, summed per node as they are read, so
# that the curves of a large forest are never copied.
ranger_survival_outputs <- function(forest, sizes) {
  grid <- forest$unique.death.times
  chf <- forest$chf
  if (!is.numeric(grid) || length(grid) == 0L || !is.list(chf) ||
      length(chf) != length(sizes)) {
    abort_quorvane("forest", c(
      "The ranger survival forest's cumulative hazards are incomplete.",
      x = "{.code object$forest$chf} must hold one list per tree and {.code unique.death.times} the time grid."
    ), call = NULL)
  }
  risk <- unlist(lapply(seq_along(sizes), function(t) {
    curves <- chf[[t]]
    n_points <- lengths(curves)
    if (length(curves) != sizes[t] || any(n_points != 0L & n_points != length(grid))) {
      abort_quorvane("forest", c(
        "The ranger survival forest's cumulative hazards do not match its time grid.",
        x = "Tree {t} has curves that are not one value per time of {.code unique.death.times}."
      ), call = NULL)
    }
    ifelse(n_points > 0L, vapply(curves, sum, double(1)), NA_real_)
  }), use.names = FALSE)
  list(kind = "survival", risk = risk, time_grid = as.double(grid), hazards = chf)
}

# The observed survival of the training cases: a right-censored
# survival::Surv object or a two-column matrix of times and statuses
# (1 or TRUE an event, 0 or FALSE censored).
survival_response <- function(y, n, arg, call) {
  if (inherits(y, "Surv")) {
    type <- attr(y, "type")
    if (!identical(type, "right")) {
      abort_quorvane("unsupported", c(
        "{.arg {arg}} must be right-censored survival data.",
        x = "It is a {.cls Surv} object of type {.val {type}}.",
        i = "Survival forests here have right-censored times with one kind of event; competing risks, interval or left censoring are not supported."
      ), call = call)
    }
  } else if (!is.matrix(y) || ncol(y) != 2L || !(is.numeric(y) || is.logical(y))) {
    abort_quorvane("data", c(
      "{.arg {arg}} must be a {.fn survival::Surv} object or a two-column matrix of times and statuses for a survival forest.",
      x = "It is {.obj_type_friendly {y}}{if (is.matrix(y)) paste0(' with ', ncol(y), ' column', if (ncol(y) != 1) 's')}."
    ), call = call)
  }
  time <- as.double(unclass(y)[, 1])
  status <- as.double(unclass(y)[, 2])
  if (length(time) != n) {
    abort_quorvane("data", c(
      "{.arg {arg}} must have one survival time per case.",
      x = "It has {length(time)} for {n} case{?s}."
    ), call = call)
  }
  abort_at_positions(which(is.na(time) | is.na(status)),
                     "{.arg {arg}} must not have missing times or statuses.", "Missing",
                     call = call)
  abort_at_positions(which(!is.finite(time)), "{.arg {arg}} must have finite survival times.",
                     "Infinite", call = call)
  other <- which(!status %in% c(0, 1))
  abort_at_positions(other, "The status of {.arg {arg}} must be 1 (event) or 0 (censored).",
                     "It is {.val {unique(status[other])}}",
                     hint = c(i = "Competing risks are not supported."), call = call)
  list(time = time, event = as.integer(status))
}

# The out-of-bag error of a ranger fit for the selection path: ranger's
# 1 - Harrell's C, with the standard error of the concordance from
# survival::concordancefit().
survival_oob_error <- function(fit, y) {
  risk <- rowSums(fit$chf)
  if (length(dim(y)) != 2L || nrow(y) != length(risk) || !is.numeric(fit$prediction.error)) {
    return(NULL)
  }
  predicted <- is.finite(risk)
  std_error <- NA_real_
  if (requireNamespace("survival", quietly = TRUE) && sum(predicted) > 1L) {
    observed <- unclass(y)[predicted, , drop = FALSE]
    concordance <- survival::concordancefit(survival::Surv(observed[, 1], observed[, 2]),
                                            risk[predicted], reverse = TRUE)
    std_error <- sqrt(concordance$var)
  }
  c(fit$prediction.error, std_error)
}
