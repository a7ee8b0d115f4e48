#' Group dummy columns by the factor they code
#'
#' A forest grown on a design matrix sees a factor as several dummy
#' columns; permuting them one at a time breaks the coding apart and
#' understates the factor. `dummy_groups()` reads the column names, finds
#' the factor behind each dummy column and returns one group per factor (and
#' one per interaction of factors), every other column being a group of its
#' own, ready for [group_importance()].
#'
#' Two naming schemes are read:
#' * `style = "model.matrix"`: [stats::model.matrix()] names a dummy column
#'   by the factor's name followed directly by the level (`colourred`,
#'   `flagTRUE`) and an interaction column by its parts joined with `:`
#'   (`colourred:size`). Since nothing separates factor and level, give the
#'   training data as `factors` where you can: a column then belongs to a
#'   factor only if the rest of its name is one of the factor's levels.
#' * `style = "recipes"`: `recipes::step_dummy()` names a dummy column by the
#'   factor's name, the separator `sep` (`"_"` by default) and the level
#'   (`colour_red`, `colour_dark.red`, `size_1` for ordered factors); every
#'   column whose name starts with the factor's name and `sep` is the
#'   factor's.
#'
#' Where several factors fit a column, the longest name wins (so `ab` beats
#' `a` for the column `ab_x`). The column `(Intercept)` is left out.
#'
#' @param names The column names of the design matrix: a character vector,
#'   or a matrix or data frame whose column names are used.
#' @param factors Where the columns come from, in one of three forms:
#'   * a character vector of the factors' names;
#'   * a data frame of the original predictors: its factor, character and
#'     logical columns are the factors, and their levels are checked against
#'     model.matrix names;
#'   * a [terms][stats::terms()] object or a formula: its term labels are the
#'     possible sources (numeric ones match their own column only by their
#'     exact name, or as a prefix like the factors).
#' @param style The naming scheme: `"model.matrix"` or `"recipes"`.
#' @param sep The separator between factor name and level in recipes names.
#'
#' @return A named list of column names, one element per factor,
#'   interaction or other column, in the order in which they first appear in
#'   `names`, named after the factor (`"colour"`, `"colour:size"`) or the
#'   column.
#' @seealso [group_importance()]
#' @examples
#' data <- data.frame(mpg = mtcars$mpg, cyl = factor(mtcars$cyl),
#'                    gear = factor(mtcars$gear), wt = mtcars$wt)
#' design <- model.matrix(mpg ~ cyl + gear * wt, data)
#' dummy_groups(colnames(design), data)
#' dummy_groups(design, c("cyl", "gear"))
#'
#' dummy_groups(c("wt", "cyl_X6", "cyl_X8", "gear_X4", "gear_X5"),
#'              c("cyl", "gear"), style = "recipes")
#' @export
dummy_groups <- function(names, factors, style = c("model.matrix", "recipes"), sep = "_") {
  call <- environment()
  style <- check_choice(style, c("model.matrix", "recipes"), "style", call)
  columns <- design_names(names, call)
  sources <- dummy_sources(factors, call)
  if (!is.character(sep) || length(sep) != 1L || is.na(sep) || sep == "") {
    abort_quorvane("argument", "{.arg sep} must be a non-empty string.", call = call)
  }
  columns <- columns[columns != "(Intercept)"]
  keys <- vapply(columns, function(column) {
    parts <- if (style == "model.matrix") strsplit(column, ":", fixed = TRUE)[[1]] else column
    paste(vapply(parts, dummy_source, character(1), sources = sources, style = style,
                 sep = sep), collapse = ":")
  }, character(1), USE.NAMES = FALSE)
  unused <- setdiff(sources$factors, unlist(strsplit(keys, ":", fixed = TRUE)))
  if (length(unused) > 0L) {
    cli::cli_warn("No column of {.arg names} comes from {.val {unused}}.", call = call)
  }
  groups <- split(columns, factor(keys, levels = unique(keys)))
  lapply(groups, unname)
}

design_names <- function(names, call) {
  if (is.matrix(names) || is.data.frame(names)) names <- colnames(names)
  if (!is.character(names) || length(names) == 0L || anyNA(names)) {
    abort_quorvane("argument", c(
      "{.arg names} must be column names: a character vector, or a matrix or data frame with column names.",
      x = "It is {.obj_type_friendly {names}}."
    ), call = call)
  }
  names
}

# The possible sources of the columns: their names, the levels of those
# whose levels are known, which of them are factors, and which can only be
# matched by their exact name (the numeric columns of a data frame).
dummy_sources <- function(factors, call) {
  if (inherits(factors, "formula") || inherits(factors, "terms")) {
    labels <- attr(stats::terms(factors), "term.labels")
    labels <- labels[!grepl(":", labels, fixed = TRUE)]
    return(list(names = labels, levels = list(), factors = character(),
                exact_only = rep(FALSE, length(labels))))
  }
  if (is.data.frame(factors)) {
    categorical <- vapply(factors, function(v) {
      is.factor(v) || is.character(v) || is.logical(v)
    }, logical(1))
    levels <- lapply(factors[categorical], function(v) levels(factor(v)))
    return(list(names = names(factors), levels = levels,
                factors = names(factors)[categorical], exact_only = !categorical))
  }
  if (!is.character(factors) || length(factors) == 0L || anyNA(factors) ||
      any(factors == "")) {
    abort_quorvane("argument", c(
      "{.arg factors} must be the names of the factors, a data frame of the predictors, or a formula.",
      x = "It is {.obj_type_friendly {factors}}."
    ), call = call)
  }
  list(names = factors, levels = list(), factors = factors,
       exact_only = rep(FALSE, length(factors)))
}

# The source of one column (or one part of an interaction column): the
# longest source name that the column starts with as a dummy, or the column
# itself.
dummy_source <- function(column, sources, style, sep) {
  if (column %in% sources$names) return(column)
  prefixes <- if (style == "model.matrix") sources$names else paste0(sources$names, sep)
  fits <- !sources$exact_only & startsWith(column, prefixes) &
    nchar(column) > nchar(prefixes)
  known <- fits & sources$names %in% names(sources$levels)
  if (style == "model.matrix" && any(known)) {
    level <- substring(column, nchar(prefixes) + 1L)
    fits[known] <- mapply(function(source, lvl) lvl %in% sources$levels[[source]],
                          sources$names[known], level[known])
  }
  if (!any(fits)) return(column)
  candidates <- sources$names[fits]
  candidates[which.max(nchar(candidates))]
}
