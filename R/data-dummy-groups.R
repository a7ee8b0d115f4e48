#' Group dummy columns by the factor they code
#'
#' A forest grown on a design matrix sees a factor as several dummy
#' columns; permuting them one at a time breaks the coding apart and
#' understates the factor. `dummy_groups()` finds the factor behind each
#' dummy column and returns one group per factor (and one per interaction of
#' factors), every other column being a group of its own, ready for
#' [group_importance()].
#'
#' Two naming schemes are read:
#' * `style = "model.matrix"`: [stats::model.matrix()] names a dummy column
#'   by the factor's name followed directly by the level (`colourred`,
#'   `flagTRUE`), by a contrast's name (`agegp.L`, `agegp.Q`, `agegp^4` for
#'   an ordered factor, `size1` for sum or Helmert contrasts) and an
#'   interaction column by its parts joined with `:` (`colourred:size`).
#' * `style = "recipes"`: `recipes::step_dummy()` names a dummy column by the
#'   factor's name, the separator `sep` (`"_"` by default) and the level made
#'   a syntactic name (`colour_dark.red`, `cyl_X6`), or its number for an
#'   ordered factor (`size_1`); `recipes::step_interact()` joins the parts of
#'   an interaction with `interaction_sep` (`"_x_"` by default).
#'
#' A column belongs to a factor only when the rest of its name is one of the
#' factor's levels or contrasts, so the factor's levels must be known: from
#' a data frame of the predictors or a named list of levels in `factors`, or,
#' when `names` is the design matrix that [stats::model.matrix()] returned,
#' from its `assign` attribute, which records the term of every column
#' exactly. From factor names alone a column such as `ab` could be a dummy
#' of the factor `a` or a variable of its own, and `size_num` a level of
#' `size` or a numeric column: such columns are refused with an error that
#' names them, never guessed. A level may contain the separator of
#' interactions (`"10:30"`): the levels decide where a part ends. A column
#' that two readings fit equally well (a level `"c:d"` of `f` beside a
#' variable `d`, for the column `fc:d`) is refused too. The column
#' `(Intercept)` is left out.
#'
#' @param names The column names of the design matrix: a character vector,
#'   or a matrix or data frame whose column names are used. The matrix
#'   [stats::model.matrix()] returns, given as it is, groups its columns by
#'   its `assign` attribute.
#' @param factors Where the columns come from, in one of four forms:
#'   * a data frame of the original predictors, or a model frame: its
#'     factor, character and logical columns are the factors, their levels
#'     decide which columns are their dummies, and every other column
#'     matches only by its own name (a matrix column, as from `poly()`, by
#'     its name followed by its columns' names or numbers);
#'   * a named list of the factors' levels, such as
#'     `list(cyl = c(4, 6, 8), flag = c(FALSE, TRUE))`;
#'   * a character vector of the factors' names, where `names` is the
#'     design matrix from [stats::model.matrix()] (without it, a name alone
#'     cannot tell dummies from other columns);
#'   * a [terms][stats::terms()] object or a formula, whose term labels name
#'     the terms of such a design matrix.
#' @param style The naming scheme: `"model.matrix"` or `"recipes"`.
#' @param sep The separator between factor name and level in recipes names.
#' @param interaction_sep The separator between the parts of an interaction
#'   column: `":"` for `"model.matrix"`, `"_x_"` for `"recipes"` by default.
#'
#' @return A named list of column names, one element per factor,
#'   interaction or other column, in the order in which they first appear in
#'   `names`, named after the factor (`"colour"`), the interaction
#'   (`"colour:size"`, in both styles) or the column.
#' @seealso [group_importance()]
#' @examples
#' data <- data.frame(mpg = mtcars$mpg, cyl = factor(mtcars$cyl),
#'                    gear = factor(mtcars$gear), wt = mtcars$wt)
#' design <- model.matrix(mpg ~ cyl + gear * wt, data)
#' dummy_groups(colnames(design), data)
#' dummy_groups(design, c("cyl", "gear"))
#'
#' dummy_groups(c("wt", "cyl_X6", "cyl_X8", "gear_X4", "gear_X5"),
#'              list(cyl = c(4, 6, 8), gear = 3:5), style = "recipes")
#'
#' # Ordered factors enter through their polynomial contrasts.
#' str(dummy_groups(model.matrix(ncases ~ ., esoph), esoph))
#' @export
dummy_groups <- function(names, factors, style = c("model.matrix", "recipes"), sep = "_",
                         interaction_sep = NULL) {
  call <- environment()
  style <- check_choice(style, c("model.matrix", "recipes"), "style", call)
  check_separator(sep, "sep", call)
  if (is.null(interaction_sep)) interaction_sep <- if (style == "model.matrix") ":" else "_x_"
  check_separator(interaction_sep, "interaction_sep", call)
  columns <- design_names(names, call)
  assign <- design_assign(names, columns)
  sources <- dummy_sources(factors, call)
  sources$lookup <- suffixed_names(sources, style, sep)
  naming <- list(style = style, sep = sep, interaction_sep = interaction_sep)
  if (is.null(assign)) {
    kept <- columns != "(Intercept)"
    columns <- columns[kept]
    keys <- column_keys(columns, sources, naming, call)
  } else {
    kept <- assign != 0L
    columns <- columns[kept]
    keys <- term_keys(columns, assign[kept], sources, contrasted(names), naming, call)
  }
  warn_unused_factors(sources, keys, call)
  groups <- split(columns, factor(keys, levels = unique(keys)))
  lapply(groups, unname)
}

check_separator <- function(value, arg, call) {
  if (!is.character(value) || length(value) != 1L || is.na(value) || value == "") {
    abort_quorvane("argument", "{.arg {arg}} must be a non-empty string.", call = call)
  }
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

# The term of every column, as model.matrix() records it, or NULL when
# `names` is not such a matrix. Subsetting or converting the matrix drops
# the attribute, so one that is present and fits describes these columns.
design_assign <- function(names, columns) {
  if (!is.matrix(names)) return(NULL)
  assign <- attr(names, "assign", exact = TRUE)
  fits <- is.numeric(assign) && length(assign) == length(columns) && !anyNA(assign) &&
    all(assign >= 0 & assign == trunc(assign))
  if (fits) as.integer(assign) else NULL
}

# The variables that a design from model.matrix() coded by contrasts.
contrasted <- function(names) {
  coded <- names(attr(names, "contrasts", exact = TRUE))
  if (is.null(coded)) character() else coded
}

# The possible sources of the columns:
#   names     every source's name;
#   suffixes  for the sources whose columns are known, what may follow the
#             name (the levels, the contrasts' names), "" for a source
#             that is a column of its own;
#   factors   the categorical sources, which a warning names when no
#             column comes from them;
#   terms     the term labels of a formula, terms object or model frame.
# A source without suffixes is known by name only.
dummy_sources <- function(factors, call) {
  if (inherits(factors, "formula") || inherits(factors, "terms")) {
    labels <- attr(formula_terms(factors, call), "term.labels")
    singles <- labels[!grepl(":", labels, fixed = TRUE)]
    return(list(names = singles, suffixes = list(), factors = character(), terms = labels))
  }
  if (is.data.frame(factors)) {
    categorical <- vapply(factors, is_categorical, logical(1))
    suffixes <- lapply(factors, source_suffixes)
    terms <- attr(factors, "terms", exact = TRUE)
    return(list(names = names(factors), suffixes = suffixes,
                factors = names(factors)[categorical],
                terms = if (!is.null(terms)) attr(terms, "term.labels")))
  }
  if (is.list(factors) && length(factors) > 0L && is_named_list(factors)) {
    check_level_list(factors, call)
    suffixes <- lapply(factors, function(levels) source_suffixes(factor(levels)))
    return(list(names = names(factors), suffixes = suffixes, factors = names(factors),
                terms = NULL))
  }
  if (!is.character(factors) || length(factors) == 0L || anyNA(factors) ||
      any(factors == "")) {
    abort_quorvane("argument", c(
      paste("{.arg factors} must be a data frame of the predictors, a named list of the",
            "factors' levels, the names of the factors, or a formula."),
      x = "It is {.obj_type_friendly {factors}}."
    ), call = call)
  }
  list(names = factors, suffixes = list(), factors = factors, terms = NULL)
}

formula_terms <- function(formula, call) {
  tryCatch(stats::terms(formula), error = function(e) {
    reason <- conditionMessage(e)
    abort_quorvane("argument", c(
      "{.arg factors} is a formula whose terms cannot be read.",
      x = "{reason}",
      i = "Give its terms with the data, e.g. {.code terms(formula, data = data)}."
    ), call = call)
  })
}

check_level_list <- function(factors, call) {
  faulty <- names(factors)[!vapply(factors, function(levels) {
    is.atomic(levels) && length(levels) > 0L && !anyNA(levels)
  }, logical(1))]
  abort_if_found(faulty, "argument", c(
    "{.arg factors} must give each factor's levels as a vector without missing values.",
    x = "Not so for {.val {faulty}}."
  ), call = call)
}

is_categorical <- function(v) is.factor(v) || is.character(v) || is.logical(v)

is_named_list <- function(x) {
  !is.null(names(x)) && !anyNA(names(x)) && all(names(x) != "") && !anyDuplicated(names(x))
}

# What may follow a source's name in its columns' names, in both styles:
# the levels as they are and as syntactic names (recipes), the names of
# polynomial contrasts (model.matrix), and contrast numbers, padded with
# zeros or not. A numeric column is followed by nothing, a matrix column
# by its columns' names or numbers.
source_suffixes <- function(v) {
  if (is_categorical(v)) {
    # model.matrix() codes the unused levels of a factor too.
    levels <- if (is.factor(v)) levels(v) else levels(factor(v))
    n <- length(levels)
    return(unique(c(levels, make.names(levels), polynomial_suffixes(n),
                    contrast_numbers(n))))
  }
  if (is.matrix(v)) {
    return(if (is.null(colnames(v))) as.character(seq_len(ncol(v))) else colnames(v))
  }
  ""
}

polynomial_suffixes <- function(n) {
  c(".L", ".Q", ".C", if (n > 4L) paste0("^", 4:(n - 1L)))[seq_len(max(n - 1L, 0L))]
}

contrast_numbers <- function(n) {
  numbers <- seq_len(n)
  unique(c(as.character(numbers), formatC(numbers, width = nchar(n), flag = "0")))
}

# The names that the sources with known suffixes give their columns (or
# their columns' parts), each with the sources that give it.
suffixed_names <- function(sources, style, sep) {
  lead <- if (style == "model.matrix") "" else sep
  known <- names(sources$suffixes)
  if (length(known) == 0L) return(list())
  sizes <- lengths(sources$suffixes)
  owners <- rep.int(known, sizes)
  prefixes <- rep.int(written_names(known, style), sizes)
  suffixes <- as.character(unlist(sources$suffixes, use.names = FALSE))
  names <- ifelse(suffixes == "", prefixes, paste0(prefixes, lead, suffixes))
  split(owners, factor(names, levels = unique(names)))
}

# How a variable's name starts its columns' names: model.matrix() writes a
# name that is not syntactic between backticks (`` `my size`M ``), as term
# labels already have it.
written_names <- function(names, style) {
  if (style != "model.matrix") return(names)
  quoted <- startsWith(names, "`") & endsWith(names, "`")
  ifelse(!quoted & make.names(names) != names, paste0("`", names, "`"), names)
}

# A part of a column's name read as coming from a source: `kind` is
# "known" when the name and suffix are the source's, "guess" when only its
# name starts the part and its levels are unknown, "other" for a part that
# no source explains (a column of a variable not among the sources). A
# part of several pieces can only be a known name: a level holding the
# interaction separator.
part_readings <- function(part, single, sources, naming) {
  owners <- unique(sources$lookup[[part]])
  readings <- lapply(owners, function(s) list(source = s, kind = "known"))
  if (!single) return(readings)
  unknown <- setdiff(sources$names, names(sources$suffixes))
  written <- written_names(unknown, naming$style)
  exact <- unknown[part == written]
  for (s in exact) readings[[length(readings) + 1L]] <- list(source = s, kind = "known")
  other <- list(list(source = part, kind = "other"))
  if (length(unknown) == 0L) return(c(readings, other))
  prefixes <- paste0(written, if (naming$style == "model.matrix") "" else naming$sep)
  guessed <- unknown[startsWith(part, prefixes) & nchar(part) > nchar(prefixes)]
  for (s in guessed) readings[[length(readings) + 1L]] <- list(source = s, kind = "guess")
  c(readings, other)
}

# The best ways to read a column as parts joined by the interaction
# separator. A part may end at any occurrence of the separator, overlapping
# ones included (`a_b_x_x_c` is `a_b_x` and `c` as well as `a_b` and
# `x_c`), so that a level holding the separator stays whole. A reading is
# its sources, how many parts no source explains and how many were guessed
# from a name alone; the best leave the fewest parts unexplained, then
# guess the fewest. Keeping only the best readings of every tail is enough,
# as the counts add up over the parts.
column_readings <- function(column, sources, naming) {
  separator <- naming$interaction_sep
  width <- nchar(separator)
  n <- nchar(column)
  cuts <- separator_positions(column, separator)
  done <- list(list(sources = character(), other = 0L, guess = 0L))
  best <- vector("list", n + 1L)
  for (from in sort(unique(c(1L, cuts + width)), decreasing = TRUE)) {
    found <- list()
    for (to in c(cuts[cuts >= from], n + 1L)) {
      rests <- if (to > n) done else best[[to + width]]
      part <- substr(column, from, to - 1L)
      single <- !grepl(separator, part, fixed = TRUE)
      for (reading in part_readings(part, single, sources, naming)) {
        for (rest in rests) {
          found[[length(found) + 1L]] <- list(
            sources = c(reading$source, rest$sources),
            other = rest$other + (reading$kind == "other"),
            guess = rest$guess + (reading$kind == "guess")
          )
        }
      }
    }
    # No term holds a variable twice.
    distinct <- !vapply(found, function(r) anyDuplicated(r$sources) > 0L, logical(1))
    best[[from]] <- fewest_unexplained(if (any(distinct)) found[distinct] else found)
  }
  best[[1L]]
}

# Where the separator starts in `column`, overlapping occurrences included.
separator_positions <- function(column, separator) {
  width <- nchar(separator)
  last <- nchar(column) - width + 1L
  if (last < 1L) return(integer())
  at <- seq_len(last)
  at[substring(column, at, at + width - 1L) == separator]
}

fewest_unexplained <- function(readings) {
  other <- vapply(readings, `[[`, integer(1), "other")
  readings <- readings[other == min(other)]
  guess <- vapply(readings, `[[`, integer(1), "guess")
  readings <- readings[guess == min(guess)]
  readings[!duplicated(vapply(readings, reading_key, character(1)))]
}

reading_key <- function(reading) paste(reading$sources, collapse = ":")

# The distinct keys of a column's best readings, and whether they guess.
best_keys <- function(readings) {
  list(keys = vapply(readings, reading_key, character(1)), guessed = readings[[1]]$guess > 0L)
}

# The key of every column read from its name alone; columns that a name
# alone cannot place, or that two readings fit equally well, are refused.
column_keys <- function(columns, sources, naming, call) {
  best <- lapply(columns, function(column) best_keys(column_readings(column, sources, naming)))
  guessed <- vapply(best, `[[`, logical(1), "guessed")
  abort_guessed(columns[guessed], vapply(best[guessed], function(b) b$keys[1], character(1)),
                call)
  abort_ambiguous(columns, best, call)
  vapply(best, function(b) b$keys, character(1))
}

# Refuses the columns placed only because their names start with a
# factor's name, each listed with the group it would have joined.
abort_guessed <- function(guessed, keys, call, shown = 5L) {
  if (length(guessed) == 0L) return(invisible())
  by_key <- split(guessed, factor(keys, levels = unique(keys)))
  joined <- names(by_key)
  listed <- utils::head(seq_along(by_key), shown)
  bullets <- indexed_bullets(length(listed), "{.val {by_key[[k]]}} would join {.val {joined[[k]]}}.")
  rest <- length(by_key) - length(listed)
  abort_quorvane("groups", c(
    "Can't tell from names alone which columns are dummies of a factor.",
    bullets,
    if (rest > 0L) c(" " = "... and {rest} more group{?s}."),
    i = "The rest of such a name may be a level, or the column a variable of its own.",
    i = paste("Give the levels: the predictors as a data frame in {.arg factors}",
              "(e.g. {.code dummy_groups(names, data)}), a named list of each factor's levels,",
              "or the design matrix from {.fn model.matrix} itself as {.arg names}.")
  ), call = call)
}

abort_ambiguous <- function(columns, best, call) {
  ambiguous <- which(lengths(lapply(best, `[[`, "keys")) > 1L)
  if (length(ambiguous) == 0L) return(invisible())
  shown <- utils::head(ambiguous, 5L)
  ambiguous_columns <- columns[shown]
  readings <- lapply(best[shown], `[[`, "keys")
  bullets <- indexed_bullets(length(shown),
                             "{.val {ambiguous_columns[[k]]}} reads as {.val {readings[[k]]}}.")
  abort_quorvane("groups", c(
    "Can't tell which variables some columns come from.",
    bullets,
    i = "List the groups by hand, or give the levels or variables other names."
  ), call = call)
}

# The key of every column of a model.matrix() design, whose `assign` groups
# the columns exactly; the keys only name the terms. The term labels name
# them where known, checked against the columns so that labels of another
# formula are not put on these; else each term is named by reading its
# columns, guesses allowed only for the factors model.matrix() coded.
term_keys <- function(columns, assign, sources, coded, naming, call) {
  if (!is.null(sources$terms)) return(labelled_terms(columns, assign, sources, naming, call))
  # Only the variables model.matrix() coded by contrasts have dummies here.
  if (length(sources$suffixes) == 0L) {
    sources$names <- intersect(sources$names, c(coded, columns))
  }
  uncoded <- setdiff(intersect(sources$factors, names(sources$suffixes)), coded)
  if (length(uncoded) > 0L) {
    sources$suffixes[uncoded] <- NULL
    sources$names <- setdiff(sources$names, uncoded)
    sources$lookup <- suffixed_names(sources, naming$style, naming$sep)
  }
  terms <- read_terms(columns, assign, sources, naming)
  # A one-column term that no source explains, or that takes a factor's
  # name which another term holds by right, is a variable of its own
  # (`colourful` beside the factor `colour`); read again knowing it, the
  # interactions it enters are named after it too.
  own <- setdiff(own_variable_terms(terms), names(sources$suffixes))
  if (length(own) > 0L) {
    sources$suffixes[own] <- list("")
    sources$lookup <- suffixed_names(sources, naming$style, naming$sep)
    terms <- read_terms(columns, assign, sources, naming)
  }
  unnamed <- is.na(terms$name) | terms$name %in% terms$name[duplicated(terms$name)]
  if (any(unnamed)) {
    unnamed_columns <- lapply(terms$id[unnamed], function(a) columns[assign == a])
    bullets <- indexed_bullets(length(unnamed_columns), "The term of {.val {unnamed_columns[[k]]}}.")
    abort_quorvane("groups", c(
      "Can't name every term of the design matrix from {.arg factors}.",
      bullets,
      i = "Give the model's formula, or a model frame, in {.arg factors}."
    ), call = call)
  }
  terms$name[match(assign, terms$id)]
}

# Every term's name, NA when its columns share no single reading, whether
# it was guessed, and its columns. A term's name is the one reading all its
# columns share: duplicated column names, which model.matrix() gives when a
# level holds ":", read two ways each, but only one way fits every column.
read_terms <- function(columns, assign, sources, naming) {
  best <- lapply(columns, function(column) best_keys(column_readings(column, sources, naming)))
  id <- unique(assign)
  candidates <- lapply(id, function(a) Reduce(intersect, lapply(best[assign == a], `[[`, "keys")))
  name <- vapply(settle_names(candidates), function(key) {
    if (length(key) == 1L) key else NA_character_
  }, character(1))
  guessed <- vapply(id, function(a) any(vapply(best[assign == a], `[[`, logical(1), "guessed")),
                    logical(1))
  list(id = id, name = name, guessed = guessed,
       columns = lapply(id, function(a) columns[assign == a]))
}

# Every term has a name of its own: a name that is the only reading of one
# term is not another's (the column "bb" of a variable bb beside the factor
# b with levels "b" and "c", whose dummy "bc" is b's), repeated while that
# settles more terms.
settle_names <- function(candidates) {
  repeat {
    settled <- unlist(candidates[lengths(candidates) == 1L], use.names = FALSE)
    narrowed <- lapply(candidates, function(keys) {
      if (length(keys) > 1L) setdiff(keys, settled) else keys
    })
    if (identical(narrowed, candidates)) return(candidates)
    candidates <- narrowed
  }
}

# The columns of one-column terms that are variables of their own: those
# named after themselves, and, where several terms take one name, the
# guessed one-column terms when exactly one other term holds the name (a
# factor enters the model's main effects once).
own_variable_terms <- function(terms) {
  single <- lengths(terms$columns) == 1L
  column <- vapply(terms$columns, `[`, character(1), 1L)
  own <- single & !terms$guessed & !is.na(terms$name) & terms$name == column
  weak <- single & terms$guessed
  for (name in unique(terms$name[duplicated(terms$name) & !is.na(terms$name)])) {
    holders <- which(terms$name == name)
    if (sum(!weak[holders]) == 1L) own[holders[weak[holders]]] <- TRUE
  }
  column[own]
}

labelled_terms <- function(columns, assign, sources, naming, call) {
  labels <- sources$terms
  if (max(assign) > length(labels)) {
    abort_quorvane("groups", c(
      "The terms of {.arg factors} do not match the design matrix {.arg names}.",
      x = "It has {max(assign)} term{?s}, {.arg factors} {length(labels)}."
    ), call = call)
  }
  keys <- labels[assign]
  fits <- mapply(function(column, key) {
    term_fits(column, term_variables(key), sources, naming)
  }, columns, keys)
  if (!all(fits)) {
    misfits <- columns[!fits]
    labels_at <- keys[!fits]
    abort_quorvane("groups", c(
      "The terms of {.arg factors} do not match the design matrix {.arg names}.",
      x = "Column {.val {misfits[1]}} is not a column of the term {.val {labels_at[1]}}."
    ), call = call)
  }
  keys
}

# The variables of a term label, split at the colons outside backticks.
term_variables <- function(label) {
  regmatches(label, gregexpr("(`[^`]*`|[^:`])+", label))[[1]]
}

# Whether a column can be a column of the term of `variables`: its parts,
# ended at any of the interaction separators, in the variables' order.
term_fits <- function(column, variables, sources, naming) {
  separator <- naming$interaction_sep
  ends <- c(separator_positions(column, separator), nchar(column) + 1L)
  last <- length(variables) == 1L
  for (end in ends) {
    if (last && end <= nchar(column)) next
    if (!part_fits(substr(column, 1L, end - 1L), variables[1], sources, naming)) next
    if (last) return(TRUE)
    if (end <= nchar(column) &&
        term_fits(substring(column, end + nchar(separator)), variables[-1], sources, naming)) {
      return(TRUE)
    }
  }
  FALSE
}

# Whether a part of a column's name can come from `variable`: one of its
# names where its suffixes are known, else one that starts with its name.
part_fits <- function(part, variable, sources, naming) {
  plain <- gsub("^`|`$", "", variable)
  if (plain %in% names(sources$suffixes)) return(plain %in% sources$lookup[[part]])
  written <- written_names(variable, naming$style)
  part == written ||
    startsWith(part, paste0(written, if (naming$style == "model.matrix") "" else naming$sep))
}

warn_unused_factors <- function(sources, keys, call) {
  used <- unlist(strsplit(keys, ":", fixed = TRUE))
  unused <- setdiff(sources$factors, c(used, keys))
  if (length(unused) > 0L) {
    cli::cli_warn("No column of {.arg names} comes from {.val {unused}}.", call = call)
  }
}
