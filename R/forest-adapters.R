# What the adapters of engines other than ranger share: the call into
# quorvane_forest() with faults reported in the engine's terms, the refusal
# of engines whose forests cannot be read, and the refusal of missing values
# in the data of forests that send them where Quorvane does not.

# quorvane_forest() on the per-tree vectors read from an engine's object.
# A fault is one of the object's, not of arguments the user gave: it is
# reported as such, with the fault in the converted trees as its parent.
adapter_forest <- function(trees, inbag, engine, ...) {
  rlang::try_fetch(
    quorvane_forest(trees$left, trees$right, trees$split_var, trees$split_point,
                    trees$value, inbag, engine = engine, ...),
    quorvane_error_forest = function(fault) {
      abort_quorvane("forest", c(
        "The {engine} forest's trees do not form a forest that can be read.",
        i = altered_object_hint()
      ), parent = fault, call = NULL)
    }
  )
}

# A tree of the engine's object that cannot be read: `detail` is read in the
# caller's frame.
abort_tree_fault <- function(label, t, detail) {
  abort_quorvane("forest", c(
    paste0("Tree ", t, " of the ", label, " cannot be read."),
    x = detail,
    i = altered_object_hint()
  ), call = NULL, .envir = parent.frame())
}

altered_object_hint <- function() "The object may have been altered after growing; grow it again."

# Engines whose forests record no bags, or split otherwise than on one
# variable at a time, and so can never be read.
unsupported_engines <- c(
  ObliqueForest = "aorsf's oblique forests split on combinations of predictors.",
  orsf_fit = "aorsf's oblique forests split on combinations of predictors.",
  xgb.Booster = "xgboost's forests record no bags, so their out-of-bag cases are unknown.",
  lgb.Booster = "LightGBM's forests record no bags, so their out-of-bag cases are unknown."
)

#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.ObliqueForest <- function(object, ...) {  # nolint: object_name_linter, object_length_linter. An S3 method.
  abort_unsupported_engine(object)
}

#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.orsf_fit <- function(object, ...) {  # nolint: object_name_linter. An S3 method.
  abort_unsupported_engine(object)
}

#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.xgb.Booster <- function(object, ...) {  # nolint: object_name_linter. An S3 method.
  abort_unsupported_engine(object)
}

#' @rdname as_quorvane_forest
#' @export
as_quorvane_forest.lgb.Booster <- function(object, ...) {  # nolint: object_name_linter. An S3 method.
  abort_unsupported_engine(object)
}

abort_unsupported_engine <- function(object) {
  class_name <- intersect(class(object), names(unsupported_engines))[1]
  abort_quorvane("unsupported", c(
    "Forests of class {.cls {class_name}} are not supported.",
    x = unsupported_engines[[class_name]],
    i = supported_forests()
  ), call = NULL)
}

supported_forests <- function() {
  paste("Supported: ranger forests grown with {.code keep.inbag = TRUE}, grf's",
        "{.fn regression_forest} and {.fn probability_forest}, partykit's {.fn cforest},",
        "and forests of any engine built by {.fn quorvane_forest}.")
}

# Forests that send missing values where Quorvane cannot tell (partykit at
# random, ranger forests grown on complete data) are used only on data
# without them; `forest$missing_refused` says so in the engine's terms. A
# missing value no split ever reads changes nothing, and on wide data most
# columns are never split on, so only the split-on columns are looked at,
# on `threads` threads.
check_refused_missing <- function(forest, columns, arg, call, threads = 1L) {
  reason <- forest$missing_refused
  if (is.null(reason)) return(invisible())
  read <- columns[split_variables(forest)]
  with_missing <- names(read)[columns_with_missing(read, threads)]
  abort_if_found(with_missing, "unsupported", c(
    "{.arg {arg}} has missing values in {.val {with_missing}}, which Quorvane cannot send as the {forest$engine} forest does.",
    x = reason,
    i = "Give the complete training data the forest was grown on."
  ), call = call)
}
