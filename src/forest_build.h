// The .Call routines that check a forest described tree by tree and flatten
// it into the slot arrays of a quorvane_forest (forest_build.cpp).
#ifndef QUORVANE_FOREST_BUILD_H
#define QUORVANE_FOREST_BUILD_H

#include <Rinternals.h>

extern "C" {

// The per-tree lists of quorvane_forest(): daughters numbered from 1 (0 for
// none), split variables as 1-based positions, terminal values as numbers
// or, when classValues is not NULL, as 1-based class positions, and, unless
// missingLeft is NULL, whether each split sends missing values left.
SEXP quorvane_plain_forest(SEXP left, SEXP right, SEXP splitVar, SEXP splitPoint, SEXP value,
                           SEXP missingLeft, SEXP inbag, SEXP nCategories, SEXP classValues,
                           SEXP threads);

// Both give the slot arrays, with missing_left (1 where a split sends
// missing values left) when the forest says where they go, or the first
// fault.
// A ranger forest's lists: child.nodeIDs, split.varIDs, split.values and
// inbag.counts, node numbers and variables counted from 0. classValues holds
// the values by which terminal nodes name the classes, in ascending order,
// or NULL for a regression forest. Both work on `threads` threads (0: all
// cores); the result does not depend on their number.
SEXP quorvane_ranger_forest(SEXP childNodeIDs, SEXP splitVarIDs, SEXP splitValues, SEXP inbagCounts,
                            SEXP nCategories, SEXP classValues, SEXP threads);

// The number of cases with in-bag count 0 in each of the nTrees columns of
// the int in-bag matrix, as doubles; read in place, with no temporary the
// size of the matrix.
SEXP quorvane_out_of_bag_counts(SEXP inbag, SEXP nTrees);
SEXP quorvane_has_out_of_bag_case(SEXP inbag);
}

#endif
