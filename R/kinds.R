# The kinds of forest a quorvane_forest can be, by its `type`. Everything
# that differs between kinds lives in the kind's entry, built in a file of
# its own (R/kind-<type>.R); code elsewhere asks the entry instead of
# testing the type. A new kind writes its entry and adds one line here.
#
# An entry is a list of:
# - `type`: the forest's `type`; `ranger_type`: ranger's `treetype` of it.
# - `classes`: whether the forest has class levels (per-class rises,
#   class-coded responses).
# - `leaf`: the forest field holding the terminal nodes' outputs.
# - `read_response(forest, y, n, arg, call)`: the observed responses as the
#   compiled core reads them.
# - `engine_measure(by_class, measure)`, `measure_label(measure)`: the
#   error measure's name in the engine and as a phrase; `measures`: the
#   choices of `measure`, NULL where there is none to choose.
# - `case_loss(measure)`: the phrase for a case's share of the error, whose
#   differences per case the engine can keep; NULL for a measure that is no
#   sum over cases.
# - `class_note`, `class_axis`: how per-class rises are described in tables
#   and on the axis of a plot (NULL for kinds without classes).
# - `non_finite_cause`: the likely cause of an importance that is not finite.
# - `needs_pairs`: whether a tree counts only with a usable pair of
#   out-of-bag cases (its rise is NaN otherwise).
# - `projected_advice`: NULL where the projected method applies, else what
#   to do instead; `variance_share`: whether projected results add the
#   share of the response's variance (the total Sobol index).
# - `ranger_record(object, classes, converted)`: what a ranger forest
#   recorded about its training cases; `check_predictions(forest, ours,
#   call)` and `check_response(forest, response, call)`: the checks of `x`,
#   by the out-of-bag predictions `ours` recomputed from it, and of `y`
#   against a record.
# - `outputs_name`, `oob_outputs(forest, cases, threads)`,
#   `recorded_error(recorded, response)`: for kinds checked by their node
#   outputs (check_training_outputs(), check_training_output_error()), what
#   the outputs are called, each case's out-of-bag average of them (NULL:
#   the votes or numbers of oob_predictions()), and the error ranger records
#   of them.
# - `ranger_outputs`: the node outputs read from a ranger forest beyond one
#   value per node (NULL where there are none); `spread_outputs`: such
#   outputs checked and put in the forest's node slots, as
#   with_node_outputs() calls it.
# - `regrow_settings`: the ranger arguments that grow a forest of the kind.
# - `oob_error(fit, y)`: a ranger fit's out-of-bag error and its standard
#   error.

forest_kind_types <- c("classification", "regression", "probability", "survival")

# The entry of the kind `type`.
forest_kind <- function(type) {
  if (!(is.character(type) && length(type) == 1L && type %in% forest_kind_types)) {
    abort_quorvane("forest", c(
      "The forest's {.field type} must be {.or {.val {forest_kind_types}}}.",
      x = if (is.character(type) && length(type) == 1L) "It is {.val {type}}." else "It is {.obj_type_friendly {type}}."
    ), call = NULL)
  }
  switch(type,
    classification = classification_kind(),
    regression = regression_kind(),
    probability = probability_kind(),
    survival = survival_kind()
  )
}

# The entry whose ranger tree type is `treetype`; NULL for a tree type no
# kind reads.
ranger_forest_kind <- function(treetype) {
  for (type in forest_kind_types) {
    kind <- forest_kind(type)
    if (identical(kind$ranger_type, treetype)) return(kind)
  }
  NULL
}
