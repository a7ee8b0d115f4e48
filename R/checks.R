# Checks of scalar arguments shared by the testing, clustering and selection
# functions.

# A value as an error message shows it: a single number or string itself,
# anything else by its type.
value_description <- function(value) {
  if ((is.numeric(value) || is.character(value)) && length(value) == 1L && !is.na(value)) {
    return(cli::format_inline(if (is.numeric(value)) "{.obj_type_friendly {value}} ({value})"
                              else "{.val {value}}"))
  }
  cli::format_inline("{.obj_type_friendly {value}}")
}

check_conf_level <- function(conf_level, call) {
  if (!is.numeric(conf_level) || length(conf_level) != 1L || is.na(conf_level) ||
      conf_level <= 0 || conf_level >= 1) {
    cli::cli_abort(c(
      "{.arg conf_level} must be a single number between 0 and 1.",
      x = "It is {value_description(conf_level)}."
    ), call = call)
  }
}

check_count <- function(value, arg, call) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || value < 1 ||
      value != trunc(value) || value > .Machine$integer.max) {
    cli::cli_abort(c(
      "{.arg {arg}} must be a whole number, at least 1.",
      x = "It is {value_description(value)}."
    ), call = call)
  }
}

check_p_adjust <- function(p_adjust, call) {
  methods <- stats::p.adjust.methods
  if (!is.character(p_adjust) || length(p_adjust) != 1L || !p_adjust %in% methods) {
    cli::cli_abort(c(
      "{.arg p_adjust} must be one of {.or {.val {methods}}}.",
      x = "It is {value_description(p_adjust)}."
    ), call = call)
  }
}

# Each of `args` must have been given in the call whose frame is `frame`.
check_given <- function(frame, args) {
  for (arg in args) {
    if (eval(call("missing", as.name(arg)), frame)) {
      cli::cli_abort("{.arg {arg}} is missing.", call = frame)
    }
  }
}
