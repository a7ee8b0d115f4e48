# The case data of a forest as one numeric matrix, for comparing with the
# reference walks of the tests, which read cases by row and column.

# The case data as a numeric matrix with one row per case and one column per
# forest predictor, in the forest's order.
case_matrix <- function(forest, x, arg = "x", call = parent.frame()) {
  columns_matrix(case_columns(forest, x, arg, call))
}

columns_matrix <- function(columns) {
  matrix(unlist(columns, use.names = FALSE), ncol = length(columns),
         dimnames = list(NULL, names(columns)))
}
