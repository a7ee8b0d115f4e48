// Out-of-bag predictions of a whole forest, for R's .Call interface.
#ifndef QUORVANE_OOB_PREDICTIONS_H
#define QUORVANE_OOB_PREDICTIONS_H

#include <Rinternals.h>

// Walks every case down the trees for which it is out of bag. For a
// classification forest (nClasses > 0; leafValue holds class codes 1 ...
// nClasses) returns the nCases x nClasses integer matrix of out-of-bag
// votes; for a regression forest (nClasses = 0; leafValue holds numbers)
// the mean prediction of each case's out-of-bag trees, NaN for a case in
// every bag. cases is a list of one double vector per variable, inBag the
// nCases x nTrees in-bag matrix; the slot arrays hold length(treeNodeCount) trees of
// equal capacity. All are read in place. The cases are walked on up to
// `threads` threads, a range of cases each; the result does not depend on
// their number. missingLeft is NULL, when every split sends missing values
// right, or one 0 or 1 per slot, 1 where the split sends them left.
extern "C" SEXP quorvane_oob_predictions(SEXP cases, SEXP leftChild, SEXP rightChild,
                                         SEXP nodeStatus, SEXP splitPoint, SEXP splitVar,
                                         SEXP leafValue, SEXP treeNodeCount, SEXP nCategories,
                                         SEXP inBag, SEXP nClasses, SEXP missingLeft, SEXP threads);

// The comparisons of the check, made in one pass without per-case
// temporaries (on a million cases each R expression of them would hold
// 4 to 8 MB until the next garbage collection, while the importance's
// workers take their scratch).
//
// Of two double vectors of equal length, recomputed predictions `ours`
// and the `recorded` ones (NA where none was recorded): the 1-based cases
// whose recorded prediction differs from ours by more than 1e-9 times the
// largest recorded magnitude (at least 1), or is not matched by any of
// ours, as list(cases = <integer>, checked = <number recorded>).
extern "C" SEXP quorvane_differing_predictions(SEXP ours, SEXP recorded);

// The mean of (observed - fitted)^2 over the cases with a fitted value, as
// R's mean() forms it, and their number: c(mean, count); NaN for no case.
extern "C" SEXP quorvane_mean_squared_difference(SEXP observed, SEXP fitted);

#endif
