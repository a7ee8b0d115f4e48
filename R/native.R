# The calls into the compiled core.

# `values` in the given storage mode, the same object (no copy) when it
# already is.
as_storage <- function(values, mode) {
  if (storage.mode(values) != mode) storage.mode(values) <- mode
  values
}

# Out-of-bag predictions of the whole forest from the case columns, computed
# natively on the columns and the forest's arrays in place.
oob_predictions <- function(forest, cases) {
  classification <- forest$type == "classification"
  leaf <- if (classification) forest$node_class else forest$node_value
  .Call(quorvane_oob_predictions,
        cases,
        as_storage(forest$left_child, "integer"),
        as_storage(forest$right_child, "integer"),
        as_storage(forest$node_status, "integer"),
        as_storage(forest$split_point, "double"),
        as_storage(forest$split_var, "integer"),
        as_storage(leaf, if (classification) "integer" else "double"),
        as_storage(forest$tree_node_count, "integer"),
        as_storage(forest$n_categories, "integer"),
        as_storage(forest$inbag, "integer"),
        if (classification) length(forest$class_levels) else 0L)
}

# The standard deviation of each column of `increases` over the trees
# `with_oob`, as stats::sd() gives it column by column.
tree_sd <- function(increases, with_oob) {
  .Call(qv_column_sd, as_storage(increases, "double"), as.logical(with_oob))
}
