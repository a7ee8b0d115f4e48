// .Call routines that let the R front end treat every group member and
// every column in one pass instead of one R call each: with 10^5 groups or
// predictors, R's per-call overhead costs far more than the work itself.
// Registered in init.cpp.
#ifndef QUORVANE_R_VECTORS_H
#define QUORVANE_R_VECTORS_H

#include <Rinternals.h>

#ifdef __cplusplus
// The elements of a list lie wherever R allocated them: the columns of wide
// data are far apart, so reading each one's header is a miss of the cache
// and of the page table. Asking for the header of an element this far ahead
// lets those misses overlap.
namespace quorvane {
constexpr R_xlen_t kFetchAhead = 32;

inline void fetchHeader(SEXP element) {
#if defined(__GNUC__)
  __builtin_prefetch(element);
#else
  (void)element;
#endif
}
}  // namespace quorvane

extern "C" {
#endif

/* The kind of every element of a list, as an integer vector of codes:
 * 0 NULL; 1 a double vector without attributes; 2 an integer vector
 * without a class; 3 a character vector without a class; 4 an integer
 * vector of class "factor" (or one inheriting from it); 5 a logical vector
 * without a class; 6 anything else; 7 a double vector with attributes but
 * no class. */
SEXP qv_element_kinds(SEXP list);

/* Every element of the list `groups` read in one pass: its kind (as
 * qv_element_kinds() gives it), its length (0 for what is not a vector),
 * whether it is a character vector without attributes, and for the
 * character vectors without a class, the first position (1-based) in the
 * character vector `table` of each of their strings, found as the same
 * CHARSXP, one after the other (NA for NA and for a string not found so).
 * `distinct` (TRUE or FALSE) vouches that `table` holds no string twice
 * and no NA. A list of `kinds`, `sizes`, `positions`, `bare` and `clean`:
 * TRUE when every group is a non-empty character vector without a class
 * whose strings were all found, none twice within the group. */
SEXP qv_read_groups(SEXP groups, SEXP table, SEXP distinct);

/* What anyDuplicated() gives for the character vector `strings` (the
 * position of the first string held earlier, 0 for none), found by the
 * addresses of the strings; NA when their encodings differ or some are
 * bytes, and only a comparison of the strings can tell. */
SEXP qv_first_repeated(SEXP strings);

/* The elements of the list `list` at `positions` (1-based integers), as
 * an unnamed list. */
SEXP qv_list_elements(SEXP list, SEXP positions);

/* The integer, double, logical or character vector `values` cut into
 * consecutive pieces of the lengths `sizes` (an integer vector adding up
 * to its length), as an unnamed list of plain vectors. */
SEXP qv_split_sizes(SEXP values, SEXP sizes);

/* For every double vector of the list `columns`, whether it holds a
 * missing value (NA or NaN), as a logical vector; the columns are read on
 * up to `threads` threads. */
SEXP qv_columns_with_missing(SEXP columns, SEXP threads);

/* For each of the `nVariables` variables of a flattened forest, whether
 * some split node (node status 1) splits on it; `splitVar` holds 1-based
 * variable numbers. */
SEXP qv_split_variables(SEXP splitVar, SEXP nodeStatus, SEXP nVariables);

/* The columns `positions` (1-based integers) of the double matrix `x`, as
 * a list of plain double vectors. */
SEXP qv_matrix_columns(SEXP x, SEXP positions);

#ifdef __cplusplus
}
#endif

#endif
