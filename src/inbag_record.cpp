/*
 * Validates the in-bag record, converts it to ints and counts each tree's out-of-bag cases. A
 * record is either a list with a vector per tree or a matrix with a column per tree, and both end
 * up in the same tree-after-tree layout. inbagShape must succeed first, because inbagCounts
 * indexes by the nCases it sets and does not test lengths again. outOfBagCounts then reads the
 * finished int matrix.
 */
#include "inbag_record.h"

#include "forest_faults.h"
#include "tree_loop.h"

#include <climits>
#include <stdexcept>

namespace quorvane {
namespace forest {

namespace {

// A matrix whose dim attribute fits its length; R guarantees it, a
// description from elsewhere need not.
bool isCountMatrix(const Value &inbag) {
  // The product is taken in double, so large dimensions cannot overflow an integer type.
  return inbag.matrix && isNumberVector(inbag) && inbag.rows >= 0 && inbag.columns >= 0 &&
         inbag.rows * static_cast<double>(inbag.columns) == static_cast<double>(inbag.length);
}

bool isCountList(const Value &inbag, int nTrees) {
  if (static_cast<Index>(inbag.items.size()) != nTrees || inbag.length != nTrees) return false;
  for (const Value &counts : inbag.items) {
    if (!isNumberVector(counts) || counts.length != inbag.items[0].length) return false;
  }
  return true;
}

// Checks n counts and, when out is not null, writes them there as ints.
void checkCounts(const Column &counts, Index n, int t, int *out, Places &bad) {
  // Places are 1-based for the report and capped at INT_MAX, since a long vector's index may not
  // fit an int.
  auto place = [](Index i) { return static_cast<int>(std::min<Index>(i + 1, INT_MAX)); };
  if (counts.reals != nullptr) {
    for (Index i = 0; i < n; ++i) {
      const double v = counts.reals[i];
      // NaN fails the first comparison and is reported as bad; the range tests precede the cast to
      // int.
      if (v >= 0 && v <= INT_MAX && wholeInIntRange(v)) {
        if (out != nullptr) out[i] = static_cast<int>(v);
      } else {
        bad.add(t + 1, place(i), v);
      }
    }
    return;
  }
  for (Index i = 0; i < n; ++i) {
    const int v = counts.ints[i];
    if (v >= 0) {  // NA_integer_ is negative
      if (out != nullptr) out[i] = v;
    } else {
      bad.add(t + 1, place(i), v == kNaInt ? naReal() : v);
    }
  }
}

}  // namespace

bool inbagShape(const Value &inbag, int nTrees, Index *nCases, Fault *fault) {
  if (isPlainList(inbag)) {
    if (!isCountList(inbag, nTrees)) {
      *fault = faultOf("inbag_list", "inbag");
      return false;
    }
    *nCases = inbag.items[0].length;
    if (*nCases == 0) {
      *fault = faultOf("inbag_dims", "inbag", 0, nTrees, 0);
      return false;
    }
    return true;
  }
  if (!isCountMatrix(inbag)) {
    *fault = faultOf("inbag_type", "inbag");
    return false;
  }
  if (inbag.columns != nTrees || inbag.rows == 0) {
    *fault = faultOf("inbag_dims", "inbag", 0, static_cast<double>(inbag.columns),
                     static_cast<double>(inbag.rows));
    return false;
  }
  *nCases = inbag.rows;
  return true;
}

bool inbagCounts(const Value &inbag, int nTrees, Index nCases, int *out, int threads,
                 const std::function<bool()> &poll, bool *interrupted, Fault *fault) {
  const bool list = isPlainList(inbag);
  // Each tree records its bad counts in its own slot, so threads share none; they are merged in
  // tree order afterwards.
  std::vector<Places> bad(static_cast<std::size_t>(nTrees));
  const LoopResult result = forEachTree(
      nTrees, threads,
      [&](int t, int) {
        // With 100 cases, tree 2 starts at 200. Widening before multiplying keeps the offset from
        // overflowing int.
        const Index offset = static_cast<Index>(t) * nCases;
        const Column counts = list ? Column::of(inbag.items[t]) : Column::of(inbag).from(offset);
        checkCounts(counts, nCases, t, out != nullptr ? out + offset : nullptr, bad[t]);
      },
      poll);
  if (result.status == LoopResult::kFailed) std::rethrow_exception(result.error);
  *interrupted = result.status == LoopResult::kInterrupted;
  // True here does not mean the counts passed: callers must look at *interrupted first, as out may
  // be partly filled.
  if (*interrupted) return true;
  Places all;
  for (const Places &tree : bad) merge(all, tree);
  if (all.count == 0) return true;
  *fault = faultAt("inbag_values", "inbag", all);
  return false;
}

void outOfBagCounts(const int *inbag, Index nCases, int nTrees, double *counts) {
  const int *column = inbag;
  for (int t = 0; t < nTrees; ++t, column += nCases) {
    Index n = 0;
    for (Index i = 0; i < nCases; ++i) n += column[i] == 0;
    counts[t] = static_cast<double>(n);
  }
}

}  // namespace forest
}  // namespace quorvane
