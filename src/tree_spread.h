// The spread of the per-tree rises across trees, for R's .Call interface.
#ifndef QUORVANE_TREE_SPREAD_H
#define QUORVANE_TREE_SPREAD_H

#include <Rinternals.h>

// The standard deviation of every column of the double matrix `values` over
// the rows where the logical vector `rows` is TRUE, bit for bit what R's
// sd() gives for each column's subset; with the flag `dropMissing` TRUE,
// what sd(na.rm = TRUE) gives, the column's NA and NaN values left out; on
// up to `threads` threads, the same bits on any number.
extern "C" SEXP qv_column_sd(SEXP values, SEXP rows, SEXP dropMissing, SEXP threads);

#endif
