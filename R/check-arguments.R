# Checks of the arguments users pass, and the limits that the compiled core's
# 32-bit counts set on them.

# The compiled core counts cases, variables, trees and array slots with
# 32-bit ints.
native_int_max <- .Machine$integer.max

# More threads than this are a slip of the keyboard rather than a machine.
max_threads <- 1024L

# Whether `value` is a single whole number from 1 to `max`.
is_count <- function(value, max = native_int_max) {
  is.numeric(value) && length(value) == 1L && !is.na(value) && value >= 1 &&
    value == trunc(value) && value <= max
}

# A value as an error message shows it: a single number or string itself,
# anything else by its type.
value_description <- function(value) {
  if ((is.numeric(value) || is.character(value)) && length(value) == 1L && !is.na(value)) {
    return(cli::format_inline(if (is.numeric(value)) "{.obj_type_friendly {value}} ({value})"
                              else "{.val {value}}"))
  }
  cli::format_inline("{.obj_type_friendly {value}}")
}

check_string <- function(value, arg, call) {
  check_single(value, is.character, "a single string", arg, call)
}

check_flag <- function(value, arg, call) {
  check_single(value, is.logical, "{.code TRUE} or {.code FALSE}", arg, call)
}

# One value, not missing, of the type `is_type` tests for; `wanted` says
# what the argument must be.
check_single <- function(value, is_type, wanted, arg, call) {
  if (!is_type(value) || length(value) != 1L || is.na(value)) {
    abort_quorvane("argument", c(
      paste0("{.arg {arg}} must be ", wanted, "."),
      x = "It is {.obj_type_friendly {value}}."
    ), call = call)
  }
}

check_names_vector <- function(names, arg, call) {
  if (!is.character(names) || length(names) == 0L || anyNA(names)) {
    abort_quorvane("argument", c(
      "{.arg {arg}} must be a non-empty character vector without missing values.",
      x = "It is {.obj_type_friendly {names}}."
    ), call = call)
  }
  if (!first_repeated(names)) return(invisible())
  repeated <- unique(names[duplicated(names)])
  abort_if_found(repeated, "argument", c(
    "{.arg {arg}} must not repeat a name.",
    x = "Repeated: {.val {repeated}}."
  ), call = call)
}

check_count <- function(value, arg, call) {
  if (!is_count(value)) {
    abort_quorvane("argument", c(
      "{.arg {arg}} must be a whole number, at least 1.",
      x = "It is {value_description(value)}."
    ), call = call)
  }
}

check_chunk_size <- function(chunk_size, call) {
  if (is.null(chunk_size) || is_count(chunk_size)) return(invisible())
  abort_quorvane("argument", c(
    "{.arg chunk_size} must be {.code NULL} or a whole number of trees, at least 1.",
    x = "It is {.obj_type_friendly {chunk_size}}{if (is.numeric(chunk_size) && length(chunk_size) == 1L) paste0(' (', chunk_size, ')')}."
  ), call = call)
}

check_conf_level <- function(conf_level, call) {
  if (!is.numeric(conf_level) || length(conf_level) != 1L || is.na(conf_level) ||
      conf_level <= 0 || conf_level >= 1) {
    abort_quorvane("argument", c(
      "{.arg conf_level} must be a single number between 0 and 1.",
      x = "It is {value_description(conf_level)}."
    ), call = call)
  }
}

check_p_adjust <- function(p_adjust, call) {
  methods <- stats::p.adjust.methods
  if (!is.character(p_adjust) || length(p_adjust) != 1L || !p_adjust %in% methods) {
    abort_quorvane("argument", c(
      "{.arg p_adjust} must be one of {.or {.val {methods}}}.",
      x = "It is {value_description(p_adjust)}."
    ), call = call)
  }
}

check_rng <- function(rng, call) check_choice(rng, c("keyed", "r"), "rng", call)

check_backend <- function(backend, call) {
  check_choice(backend, c("threads", "future"), "backend", call)
}

# The whiskers of a plot.
check_interval <- function(interval, call) {
  check_choice(interval, c("conf", "ci95", "se", "none"), "interval", call)
}

check_p_column <- function(p, call) check_choice(p, c("p_adjusted", "p_value"), "p", call)

# One of `choices`, as match.arg() would take it but with the package's
# error: the first when the argument was left at its default, all of them.
check_choice <- function(value, choices, arg, call) {
  if (identical(value, choices)) return(choices[1])
  if (is.character(value) && length(value) == 1L && !is.na(value) && value %in% choices) {
    return(value)
  }
  abort_quorvane("argument", c(
    "{.arg {arg}} must be {.or {.val {choices}}}.",
    x = "It is {.obj_type_friendly {value}}{if (is.character(value) && length(value) == 1L) paste0(' (\"', value, '\")')}."
  ), call = call)
}

check_by_class <- function(forest, call) {
  if (!forest_kind(forest$type)$classes) {
    abort_quorvane("argument", c(
      "{.arg by_class} needs a classification or probability forest.",
      x = "The forest is a {forest$type} forest."
    ), call = call)
  }
}

check_time_grid <- function(time_grid, call) {
  if (!is.numeric(time_grid) || length(time_grid) == 0L || anyNA(time_grid) ||
      any(!is.finite(time_grid)) || is.unsorted(time_grid, strictly = TRUE)) {
    abort_quorvane("argument", c(
      "{.arg time_grid} must be a non-empty, strictly increasing vector of finite times.",
      x = "It is {.obj_type_friendly {time_grid}}{if (is.numeric(time_grid) && isTRUE(is.unsorted(time_grid, na.rm = TRUE, strictly = TRUE))) ', not strictly increasing'}{if (anyNA(time_grid)) ', with missing values'}."
    ), call = call)
  }
  as.double(time_grid)
}

# The native routines index the case matrix and the saved group values with
# 32-bit ints. `sizes`: the number of members of each group.
check_native_sizes <- function(n_cases, n_vars, sizes, call) {
  largest_group <- max(sizes)
  if (as.double(n_cases) * n_vars > native_int_max ||
      as.double(n_cases) * largest_group > native_int_max) {
    abort_quorvane("limit", c(
      "{.arg x} is too large: {n_cases} cases of {n_vars} predictors.",
      i = "The number of cases times the number of predictors must stay below 2^31."
    ), call = call)
  }
}

# The number of threads every native call uses (the permutations, the
# training-data check, the conversion of a forest): `threads` as given,
# else the option Quorvane.threads, else all cores. "All cores" means the
# cores this R process is granted, as `cores()` counts them: in a session,
# every core of the machine (parallel::detectCores()); on a worker of a
# future plan, the cores the plan grants it. Under R CMD check (which sets
# _R_CHECK_LIMIT_CORES_, as CRAN does) never more than 2.
resolve_threads <- function(threads, call, cores = machine_cores) {
  from <- "threads"
  if (is.null(threads)) {
    threads <- getOption("Quorvane.threads")
    from <- "options(Quorvane.threads)"
  }
  if (is.null(threads)) {
    threads <- cores()
  } else if (!is_count(threads, max = max_threads)) {
    abort_quorvane("argument", c(
      "{.arg {from}} must be {.code NULL} or a whole number of threads from 1 to {max_threads}.",
      x = "It is {.obj_type_friendly {threads}}{if (is.numeric(threads) && length(threads) == 1L) paste0(' (', threads, ')')}."
    ), call = call)
  }
  if (limit_cores()) threads <- min(threads, 2L)
  as.integer(threads)
}

# Every core of the machine, 1 when R cannot tell.
machine_cores <- function() {
  cores <- parallel::detectCores(logical = TRUE)
  if (is.na(cores) || cores < 1) 1L else min(as.integer(cores), max_threads)
}

limit_cores <- function() {
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  nzchar(limit) && !identical(tolower(limit), "false")
}

# Each of `args` must have been given in the call whose frame is `frame`.
check_given <- function(frame, args) {
  for (arg in args) {
    if (eval(call("missing", as.name(arg)), frame)) {
      abort_quorvane("argument", "{.arg {arg}} is missing.", call = frame)
    }
  }
}

# `dots`: the unevaluated `list(...)` of group_importance(), whose argument
# names are `known`; a misspelled argument is named, with the argument it
# was likely meant to be.
check_no_extra_arguments <- function(dots, known, call) {
  n_extra <- length(dots) - 1L
  if (n_extra == 0L) return(invisible())
  extra <- names(dots)[-1L] %||% rep("", n_extra)
  known <- setdiff(known, "...")
  unnamed <- sum(extra == "")
  unknown <- extra[extra != ""]
  suggestions <- vapply(unknown, function(name) {
    close <- known[utils::adist(name, known, ignore.case = TRUE) <= 2]
    if (length(close) > 0L) close[[1]] else NA_character_
  }, character(1))
  suggested <- !is.na(suggestions)
  abort_quorvane("argument", c(
    "Arguments after {.arg groups} must be named arguments of {.fn group_importance}.",
    x = if (length(unknown) > 0L) "Unknown argument{?s}: {.arg {unknown}}.",
    i = if (any(suggested)) "Did you mean {.arg {unique(suggestions[suggested])}}?",
    x = if (unnamed > 0L) "{unnamed} unnamed argument{?s} after {.arg groups}."
  ), call = call)
}
