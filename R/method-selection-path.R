#' A selection path over groups: drop the least important, regrow, repeat
#'
#' Starts from `forest` with all groups, and repeatedly drops the group of
#' least importance, grows a new forest on the columns left with `grow` and
#' records its out-of-bag error, until one group is left (backward
#' elimination, the importance computed afresh at every step). The path
#' shows how much prediction each group adds on top of the others, and
#' which small set predicts about as well as all of them.
#'
#' The chosen point follows the one-standard-error rule: of the steps whose
#' out-of-bag error is at most the smallest error plus its standard error,
#' the one with the fewest groups. The standard error is that of the mean
#' out-of-bag loss over the cases (squared errors for regression, errors for
#' classification, \eqn{(1 - \hat p)^2} of the observed class for
#' probability forests); for survival forests, whose error is 1 - Harrell's
#' C, it is the standard error of the concordance that
#' [survival::concordancefit()] gives for the out-of-bag risks. The rule so
#' prefers fewer groups unless more groups predict clearly better. The errors along the path are those of forests
#' chosen by looking at the same data, so the chosen set's error is
#' optimistic; test it on new data before relying on it.
#'
#' Columns of `x` in no group stay in every forest. Groups must not share
#' columns, since dropping a group drops its columns.
#'
#' @inheritParams group_importance_test
#' @param forest The forest grown on all groups, as for [group_importance()].
#' @param groups The groups, in any form [group_importance()] accepts
#'   (such as a cut of a hierarchy, from [cut_hierarchy()]), at least two of
#'   them and without shared columns.
#' @param grow A `function(x, y)` returning a forest grown on all columns of
#'   `x` (which then lacks the dropped groups' columns) with its in-bag
#'   record; `NULL` for ranger forests, also inside a front end's model,
#'   regrows with the forest's own settings, as in [group_importance_test()].
#' @param ... Passed on to [group_importance()].
#' @param method,conditioning,threshold The importance that ranks the groups
#'   at every step, as in [group_importance()]: the permutation (the
#'   default), conditional or projected importance. At each step the
#'   conditional importance conditions on the columns still kept: those of
#'   `conditioning` that remain, and by `threshold` for the groups it does
#'   not name.
#' @param oob_error A `function(forest, y)` returning the out-of-bag error
#'   of a forest, or the error and its standard error; `NULL` (the default)
#'   reads them from the out-of-bag predictions of a ranger forest of any
#'   kind, also inside a front end's model: the error ranger records.
#' @param progress Whether to show a progress bar over the steps.
#'
#' @return A `quorvane_selection_path` object: a data frame with one row per
#'   step and the columns `n_groups` (the groups kept), `oob_error`,
#'   `std_error`, `weakest` (the least important group at that step, which
#'   the next step drops) and `weakest_importance`; its attributes hold
#'   `kept` (the groups kept at every step), `chosen` (the row chosen by the
#'   rule above), `best` (the row of the smallest error), `members` and
#'   `forest_type`. It prints with the chosen groups, and
#'   [plot()][plot.quorvane_selection_path] draws it.
#' @seealso [group_importance()], [group_importance_test()]
#' @examplesIf requireNamespace("ranger", quietly = TRUE)
#' set.seed(1)
#' rf <- ranger::ranger(mpg ~ ., data = mtcars, num.trees = 200,
#'                      keep.inbag = TRUE, num.threads = 1)
#' groups <- list(engine = c("cyl", "disp", "hp", "carb"),
#'                transmission = c("drat", "am", "gear"),
#'                weight = "wt", body = c("qsec", "vs"))
#' path <- group_selection_path(rf, mtcars[-1], mtcars$mpg, groups)
#' path
#' plot(path)
#' @export
group_selection_path <- function(forest, x, y, groups, grow = NULL, ..., oob_error = NULL,
                                 progress = interactive(),
                                 method = c("permutation", "conditional", "projected"),
                                 conditioning = NULL,
                                 threshold = default_conditioning_threshold) {
  call <- environment()
  check_given(call, "forest")
  if (missing(x)) x <- default_training_data(forest, "x", call)
  if (missing(y)) y <- default_training_data(forest, "y", call)
  check_given(call, "groups")
  check_flag(progress, "progress", call)
  method <- check_method(method, call)
  grower <- forest_grower(grow, forest, call)
  if (is.null(oob_error)) oob_error <- ranger_oob_error
  if (!is.function(oob_error)) {
    abort_quorvane("argument", c(
      "{.arg oob_error} must be {.code NULL} or a function of {.code forest} and {.code y}.",
      x = "It is {.obj_type_friendly {oob_error}}."
    ), call = call)
  }

  importance <- group_importance(forest, x, y, groups, ..., progress = FALSE, method = method,
                                 conditioning = conditioning, threshold = threshold)
  members <- attr(importance, "members")
  check_path_groups(members, call)
  # The user's conditioning by column names, which stay valid as columns go.
  conditioning <- attr(importance, "conditioning")[names(conditioning)]
  n_steps <- length(members)
  steps <- data.frame(n_groups = rev(seq_len(n_steps)), oob_error = NA_real_,
                      std_error = NA_real_, weakest = NA_character_,
                      weakest_importance = NA_real_, stringsAsFactors = FALSE)
  kept <- vector("list", n_steps)
  current <- names(members)
  bar <- if (progress) {
    cli::cli_progress_bar("Dropping groups", total = n_steps, .envir = environment())
  }
  for (step in seq_len(n_steps)) {
    error <- path_error(oob_error, forest, y, step, call)
    steps$oob_error[step] <- error[1]
    steps$std_error[step] <- error[2]
    kept[[step]] <- current
    if (!is.null(bar)) cli::cli_progress_update(id = bar)
    if (step == n_steps) break
    if (step > 1L) {
      importance <- group_importance(forest, remaining, y, members[current], ...,
                                     progress = FALSE, method = method,
                                     conditioning = kept_conditioning(conditioning, current,
                                                                      colnames(remaining)),
                                     threshold = threshold)
    }
    weakest <- which.min(importance$importance)
    steps$weakest[step] <- current[weakest]
    steps$weakest_importance[step] <- importance$importance[weakest]
    current <- current[-weakest]
    dropped <- setdiff(unlist(members), unlist(members[current]))
    remaining <- keep_columns(x, setdiff(colnames(x), dropped))
    forest <- tryCatch(grower(remaining, y), error = function(e) {
      abort_quorvane("regrow", "Growing the forest on {length(current)} group{?s} failed.",
                     parent = e, call = call)
    })
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar)
  chosen <- one_standard_error_choice(steps$oob_error, steps$std_error, steps$n_groups)
  structure(steps, class = c("quorvane_selection_path", "data.frame"),
            kept = kept, chosen = chosen,
            best = which.min(steps$oob_error), members = members,
            forest_type = attr(importance, "forest_type"), method = method)
}

# The user's conditioning columns of the groups still kept, among the
# columns still kept.
kept_conditioning <- function(conditioning, current, columns) {
  if (length(conditioning) == 0L) return(NULL)
  lapply(conditioning[intersect(names(conditioning), current)], intersect, columns)
}

check_path_groups <- function(members, call) {
  if (length(members) < 2L) {
    abort_quorvane("groups", "{.arg groups} must hold at least two groups to drop from.", call = call)
  }
  columns <- unlist(members, use.names = FALSE)
  shared <- unique(columns[duplicated(columns)])
  abort_if_found(shared, "groups", c(
    "The groups of a selection path must not share columns.",
    x = "In more than one group: {.val {shared}}.",
    i = "For a hierarchy, cut it first with {.fn cut_hierarchy}."
  ), call = call)
}

# The error and its standard error (NA when not given) of one step's forest.
path_error <- function(oob_error, forest, y, step, call) {
  error <- oob_error(forest, y)
  if (!is.numeric(error) || !length(error) %in% 1:2 || is.na(error[1])) {
    abort_quorvane("regrow", c(
      "{.arg oob_error} must return the error, or the error and its standard error.",
      x = "At step {step} it returned {.obj_type_friendly {error}}."
    ), call = call)
  }
  c(error, NA_real_)[1:2]
}

# The out-of-bag error of a ranger forest (also inside a front end's model)
# and its standard error, from the forest's out-of-bag predictions: the
# mean loss over the cases predicted and the standard error of that mean
# (squared errors for regression, errors for classification, squared
# errors of the observed class's probability for probability forests), or
# for survival forests ranger's 1 - Harrell's C with the standard error of
# the concordance from survival::concordancefit().
ranger_oob_error <- function(forest, y) {
  fit <- front_end_fit(forest)$fit
  error <- if (inherits(fit, "ranger") && !is.null(fit$predictions %||% fit$chf)) {
    kind <- ranger_forest_kind(fit$treetype)
    if (!is.null(kind)) kind$oob_error(fit, y)
  }
  if (is.null(error)) {
    abort_quorvane("regrow", c(
      "Can't read the out-of-bag error of {.obj_type_friendly {forest}}.",
      i = "Give {.arg oob_error}, a {.code function(forest, y)} returning it."
    ), call = NULL)
  }
  error
}

# Class labels of `y` as the forest names its classes: ranger grows a
# logical response as the classes 0 and 1.
class_labels <- function(y, classes) {
  labels <- as.character(y)
  if (is.logical(y) && !all(labels %in% classes)) labels <- as.character(as.integer(y))
  labels
}

# Cases never out of bag have no prediction and no loss.
mean_and_std_error <- function(loss) {
  loss <- loss[!is.na(loss)]
  c(mean(loss), stats::sd(loss) / sqrt(length(loss)))
}

# The fewest groups whose error is at most the smallest one plus its
# standard error (the smallest itself when that is unknown).
one_standard_error_choice <- function(error, std_error, n_groups) {
  best <- which.min(error)
  limit <- error[best] + if (is.na(std_error[best])) 0 else std_error[best]
  within <- which(error <= limit)
  within[which.min(n_groups[within])]
}

#' @export
print.quorvane_selection_path <- function(x, ..., digits = 3) {
  writeLines(format(x, digits = digits))
  invisible(x)
}

#' @export
format.quorvane_selection_path <- function(x, ..., digits = 3, width = getOption("width")) {
  chosen <- attr(x, "chosen")
  best <- attr(x, "best")
  c(
    wrapped_lines(sprintf("Group selection path: %d groups down to 1, out-of-bag %s of a regrown forest at each step",
                          nrow(x), result_measure(x)), width),
    "",
    table_lines(path_columns(x, chosen, best, digits), width)$lines,
    "",
    wrapped_lines(sprintf("Chosen: %d group%s, the fewest within one standard error of the smallest error (%s, with %d groups):",
                          x$n_groups[chosen], if (x$n_groups[chosen] == 1L) "" else "s",
                          format(x$oob_error[best], digits = 4), x$n_groups[best]), width),
    wrapped_lines(paste(attr(x, "kept")[[chosen]], collapse = ", "), width, indent = 2L,
                  exdent = 2L)
  )
}

# The steps of a path as printed columns: the errors in one format, the
# chosen and the best step marked, and the group each step drops.
path_columns <- function(x, chosen, best, digits) {
  errors <- c(x$oob_error, x$std_error)
  mark <- character(nrow(x))
  mark[best] <- "smallest"
  mark[chosen] <- if (chosen == best) "chosen, smallest" else "chosen"
  dropped <- ifelse(is.na(x$weakest), "", x$weakest)
  list(
    table_column("groups", x$n_groups),
    table_column("oob error", number_cells(x$oob_error, digits, errors)),
    table_column("std error", number_cells(x$std_error, digits, errors, missing = ""), drop = 2L),
    table_column("", mark, align = "left", min_width = 6L, soft_width = 16L),
    table_column("drops next", dropped, align = "left", drop = 3L, min_width = 12L,
                 shorten_first = TRUE),
    table_column("its importance", number_cells(x$weakest_importance, digits, missing = ""),
                 drop = 4L)
  )
}

#' Plot a group selection path
#'
#' Draws the out-of-bag error of the forest at every step of a selection
#' path against the number of groups kept, with whiskers of one standard
#' error, the limit of the one-standard-error rule as a dotted line and the
#' chosen point circled. Under each step's number, the axis names the group
#' that step drops, wrapped or shortened with "..." as in
#' [plot()][plot.quorvane_importance] when too long.
#'
#' @param x A `quorvane_selection_path` from [group_selection_path()].
#' @param main,xlab,ylab Title and axis labels.
#' @param ... Passed on to [graphics::plot.default()].
#' @return `x`, invisibly.
#' @seealso [group_selection_path()]
#' @export
plot.quorvane_selection_path <- function(x, main = NULL, xlab = NULL, ylab = NULL, ...) {
  chosen <- attr(x, "chosen")
  best <- attr(x, "best")
  if (is.null(main)) main <- "Group selection path"
  if (is.null(xlab)) xlab <- "Groups kept (below: the group dropped next)"
  if (is.null(ylab)) ylab <- paste("Out-of-bag", result_measure(x))
  std_error <- ifelse(is.na(x$std_error), 0, x$std_error)
  lower <- x$oob_error - std_error
  upper <- x$oob_error + std_error
  notes <- paste0("circled: chosen, ", x$n_groups[chosen], " group",
                  if (x$n_groups[chosen] == 1L) "" else "s",
                  "; dotted: smallest error + 1 standard error; whiskers: \u00b11 standard error")

  hold_device()
  fit_margins()
  cex_names <- min(0.8, fitted_step_size(nrow(x)))
  dropped <- ifelse(is.na(x$weakest), "", x$weakest)
  labels <- fit_group_labels(dropped, cex_names, 0.2 * graphics::par("din")[2],
                             step_label_lines(nrow(x), cex_names))
  label_depth <- label_width(paste(labels, collapse = "\n"), cex_names)
  fit_margins(bottom = label_depth + 1.2, left = 0.9, right = 0.3)
  graphics::plot.default(x$n_groups, x$oob_error, type = "b", pch = 19, col = "grey25",
                         ylim = range(lower, upper), xlim = rev(range(x$n_groups)) + c(0.3, -0.3),
                         xaxt = "n", xlab = "", ylab = ylab, main = "", ...)
  graphics::axis(1, at = x$n_groups)
  graphics::mtext(labels, side = 1, at = x$n_groups, las = 2, line = 2.4, cex = cex_names)
  graphics::segments(x$n_groups, lower, x$n_groups, upper, col = "grey45")
  graphics::abline(h = x$oob_error[best] + std_error[best], lty = 3, col = "grey30")
  graphics::points(x$n_groups[chosen], x$oob_error[chosen], pch = 21, cex = 2.2, lwd = 2,
                   col = "#D7301F")
  draw_titles(main, notes, xlab, xlab_line = 2.9 + label_depth / graphics::par("csi"))
  invisible(x)
}

# The size of the steps' labels: what fits between two ticks, at most the
# usual size.
fitted_step_size <- function(n_steps) {
  step <- graphics::par("pin")[1] / max(1, n_steps)
  max(0.3, min(1, step / graphics::par("csi") * 1.1))
}

step_label_lines <- function(n_steps, cex) {
  step <- graphics::par("pin")[1] / max(1, n_steps)
  as.integer(max(1, min(2, floor(step / (graphics::par("csi") * cex)))))
}
