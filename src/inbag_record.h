// The in-bag record of a forest: how often each training case was drawn to
// grow each tree, 0 for a case out of bag. Checked and copied into the int
// matrix of a quorvane_forest, and counted per tree; no R here.
#ifndef QUORVANE_INBAG_RECORD_H
#define QUORVANE_INBAG_RECORD_H

#include "forest_check.h"

#include <functional>

namespace quorvane {
namespace forest {

// Checks the shape of the in-bag record: a list of one vector of counts per
// tree, all of one length, or a cases x trees matrix. Sets nCases; false
// with the fault when the shape is wrong.
bool inbagShape(const Value &inbag, int nTrees, Index *nCases, Fault *fault);

// Checks every count of a record of sound shape and, when out is not null,
// writes it there as an int, tree after tree (nCases * nTrees ints). False
// with the fault when a count is not a whole number of draws; throws what
// the threads threw; kInterrupted is reported through *interrupted.
bool inbagCounts(const Value &inbag, int nTrees, Index nCases, int *out, int threads,
                 const std::function<bool()> &poll, bool *interrupted, Fault *fault);

// The number of cases with in-bag count 0 in each of the nTrees columns of
// an nCases x nTrees int matrix.
void outOfBagCounts(const int *inbag, Index nCases, int nTrees, double *counts);

}  // namespace forest
}  // namespace quorvane

#endif
