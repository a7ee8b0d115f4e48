# Arguments of group_importance() that are not its own, and what a finished
# call should say about itself.

# `dots`: the unevaluated `list(...)` of group_importance(); a misspelled
# argument is named, with the argument it was likely meant to be.
check_no_extra_arguments <- function(dots, call) {
  n_extra <- length(dots) - 1L
  if (n_extra == 0L) return(invisible())
  extra <- names(dots)[-1L] %||% rep("", n_extra)
  known <- setdiff(names(formals(group_importance)), "...")
  unnamed <- sum(extra == "")
  unknown <- extra[extra != ""]
  suggestions <- vapply(unknown, function(name) {
    close <- known[utils::adist(name, known, ignore.case = TRUE) <= 2]
    if (length(close) > 0L) close[[1]] else NA_character_
  }, character(1))
  suggested <- !is.na(suggestions)
  cli::cli_abort(c(
    "Arguments after {.arg groups} must be named arguments of {.fn group_importance}.",
    x = if (length(unknown) > 0L) "Unknown argument{?s}: {.arg {unknown}}.",
    i = if (any(suggested)) "Did you mean {.arg {unique(suggestions[suggested])}}?",
    x = if (unnamed > 0L) "{unnamed} unnamed argument{?s} after {.arg groups}."
  ), call = call)
}

warn_without_oob <- function(trees_with_oob, call) {
  if (trees_with_oob > 0L) return(invisible())
  cli::cli_warn(c(
    "No tree has out-of-bag cases, so every importance is {.code NaN}.",
    i = "Every training case is in every tree's bag: grow the forest with sampling that leaves cases out (for instance the default {.code replace = TRUE}, or {.code sample.fraction} below 1)."
  ), call = call)
}
