// Out-of-bag predictions of a whole forest: every case walked down the
// trees for which it is out of bag, as the grower did when it recorded its
// own out-of-bag predictions. The training-data check compares the two.
//
// Everything is read in place from the R vectors: the case data as one
// double vector per variable, the same columns the importance engine reads
// (so the check adds no copy of the data), the forest's slot arrays and the
// in-bag matrix (case i, tree t at t * nCases + i).
#include "oob_predictions.h"
#include "engine.h"
#include "missing_directions.h"
#include "parallel.h"
#include "r_host.h"

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

using quorvane::Problem;
using quorvane::TreeView;

namespace {

bool isIntegerOfLength(SEXP x, R_xlen_t length) {
  return TYPEOF(x) == INTSXP && XLENGTH(x) == length;
}

bool isDoubleOfLength(SEXP x, R_xlen_t length) {
  return TYPEOF(x) == REALSXP && XLENGTH(x) == length;
}

// Walks case i down one tree, columns[v] holding variable v; -1 when the
// walk leaves the tree.
int terminalSlot(const TreeView &tree, const double *const *columns, int i) {
  const auto valueOf = [columns, i](int v) { return columns[v][i]; };
  const auto categoricalLeft = [&tree](int slot, double x) {
    const std::uint32_t mask =
        quorvane::leftCategoryMask(tree.splitPoint[slot], tree.maxCategories);
    return quorvane::maskSendsLeft(mask, quorvane::categoryCode(x, tree.maxCategories));
  };
  return quorvane::findTerminal(tree, 0, valueOf, categoricalLeft);
}

enum class Walk { kInside, kLeftTree, kStopped, kNoMemory, kFailed };

// Visits the (case, terminal slot) pairs of the out-of-bag walks of cases
// first ... last - 1, tree after tree, asking stop() between trees.
template <class Arrive>
Walk walkCasesOutOfBag(const Problem &problem, const double *const *columns, int first, int last,
                       quorvane::StopCheck stop, Arrive arrive) {
  for (int t = 0; t < problem.nTrees; ++t) {
    if (stop()) return Walk::kStopped;
    const TreeView tree = problem.tree(t);
    const int *bag = problem.inBagColumn(t);
    const std::int64_t offset = problem.slotOffset(t);
    for (int i = first; i < last; ++i) {
      if (bag[i] != 0) continue;
      const int slot = terminalSlot(tree, columns, i);
      if (slot < 0) return Walk::kLeftTree;
      arrive(i, offset + slot);
    }
  }
  return Walk::kInside;
}

// The same for all cases, on up to `threads` threads each walking its own
// range of cases through every tree, while the calling thread asks the
// host about interrupts (on one thread it walks them itself, asking
// between trees). A case's arrivals come in tree order on one thread, so
// what arrive(i, slot) adds up for case i does not depend on the number of
// threads; arrive must touch only case i's results.
template <class Arrive>
Walk walkOnThreads(const Problem &problem, const double *const *columns, int threads,
                   quorvane::Host &host, Arrive arrive) {
  const int n = std::max(1, std::min(threads, problem.nCases / 256));
  std::vector<Walk> walks(static_cast<std::size_t>(n), Walk::kInside);
  const auto rangeStart = [&problem, n](int k) {
    return static_cast<int>(static_cast<std::int64_t>(problem.nCases) * k / n);
  };
  const auto share = [&](int k, quorvane::StopCheck stop) {
    walks[k] = walkCasesOutOfBag(problem, columns, rangeStart(k), rangeStart(k + 1), stop, arrive);
  };
  quorvane::ParallelLoop loop([&host] { return host.interrupted(); }, &quorvane::sharedTeam());
  const bool finished = n == 1 ? loop.runHere(share) : loop.run(n, n, share, [] { return false; });
  if (!finished) return Walk::kStopped;
  const bool inside =
      std::all_of(walks.begin(), walks.end(), [](Walk w) { return w == Walk::kInside; });
  return inside ? Walk::kInside : Walk::kLeftTree;
}

// The same, with what any thread throws turned into a status, so that
// nothing leaves the routine as an exception.
template <class Arrive>
Walk walkOutOfBag(const Problem &problem, const double *const *columns, int threads,
                  quorvane::Host &host, Arrive arrive) {
  try {
    return walkOnThreads(problem, columns, threads, host, arrive);
  } catch (const std::bad_alloc &) {
    return Walk::kNoMemory;
  } catch (...) {
    return Walk::kFailed;
  }
}

}  // namespace

// The arguments are checked before anything is read, since R code of any
// kind can reach a registered routine.
SEXP quorvane_oob_predictions(SEXP cases, SEXP leftChild, SEXP rightChild, SEXP nodeStatus,
                              SEXP splitPoint, SEXP splitVar, SEXP leafValue, SEXP treeNodeCount,
                              SEXP nCategories, SEXP inBag, SEXP nClasses, SEXP missingLeft,
                              SEXP threads) {
  if (TYPEOF(cases) != VECSXP || XLENGTH(cases) < 1 || !Rf_isMatrix(inBag) ||
      TYPEOF(inBag) != INTSXP || TYPEOF(treeNodeCount) != INTSXP || TYPEOF(nCategories) != INTSXP ||
      !isIntegerOfLength(nClasses, 1) || !isIntegerOfLength(threads, 1) ||
      INTEGER(threads)[0] < 1) {
    Rf_error("quorvane_oob_predictions: arguments of the wrong type");
  }
  if (XLENGTH(cases) > INT_MAX || XLENGTH(VECTOR_ELT(cases, 0)) > INT_MAX) {
    Rf_error("quorvane_oob_predictions: too many cases or variables");
  }
  const int nCases = static_cast<int>(XLENGTH(VECTOR_ELT(cases, 0)));
  const int nVars = static_cast<int>(XLENGTH(cases));
  for (int v = 0; v < nVars; ++v) {
    if (!isDoubleOfLength(VECTOR_ELT(cases, v), nCases)) {
      Rf_error("quorvane_oob_predictions: case column %d is not a double vector of %d values",
               v + 1, nCases);
    }
  }
  const int nTrees = Rf_length(treeNodeCount);
  const int classes = INTEGER(nClasses)[0];
  if (Rf_nrows(inBag) != nCases || Rf_ncols(inBag) != nTrees || Rf_length(nCategories) != nVars ||
      nTrees == 0 || XLENGTH(leftChild) % nTrees != 0 || classes < 0) {
    Rf_error("quorvane_oob_predictions: the case data, in-bag matrix and forest disagree");
  }
  const R_xlen_t nSlots = XLENGTH(leftChild);
  const bool classification = classes > 0;
  if (!isIntegerOfLength(leftChild, nSlots) || !isIntegerOfLength(rightChild, nSlots) ||
      !isIntegerOfLength(nodeStatus, nSlots) || !isDoubleOfLength(splitPoint, nSlots) ||
      !isIntegerOfLength(splitVar, nSlots) ||
      !(classification ? isIntegerOfLength(leafValue, nSlots)
                       : isDoubleOfLength(leafValue, nSlots))) {
    Rf_error("quorvane_oob_predictions: the forest's slot arrays differ in type or length");
  }
  if (!quorvane::missingDirectionsValid(missingLeft, nSlots)) {
    Rf_error("quorvane_oob_predictions: missing_left must hold 0 or 1 in every slot");
  }
  const R_xlen_t capacity = nSlots / nTrees;
  if (capacity > INT_MAX) Rf_error("quorvane_oob_predictions: trees too large");
  const int *nodeCount = INTEGER(treeNodeCount);
  for (int t = 0; t < nTrees; ++t) {
    if (nodeCount[t] < 1 || nodeCount[t] > capacity) {
      Rf_error("quorvane_oob_predictions: tree %d has %d nodes in %d slots", t + 1, nodeCount[t],
               static_cast<int>(capacity));
    }
  }
  int maxCategories = 1;
  for (int v = 0; v < nVars; ++v) {
    const int categories = INTEGER(nCategories)[v];
    if (categories < 1) Rf_error("quorvane_oob_predictions: a variable without categories");
    if (categories > maxCategories) maxCategories = categories;
  }
  // The call's views of the forest and the in-bag matrix, as the importance
  // engine has them; the case columns are read where R holds them.
  Problem problem;
  problem.nCases = nCases;
  problem.nVars = nVars;
  problem.nTrees = nTrees;
  problem.left = INTEGER(leftChild);
  problem.right = INTEGER(rightChild);
  problem.nodeStatus = INTEGER(nodeStatus);
  problem.splitPoint = REAL(splitPoint);
  problem.splitVar = INTEGER(splitVar);
  problem.treeNodeCount = nodeCount;
  problem.nCategories = INTEGER(nCategories);
  problem.maxCategories = maxCategories;
  problem.inBag = INTEGER(inBag);
  problem.nodeCapacity = static_cast<int>(capacity);
  if (missingLeft != R_NilValue) {
    auto *sides = reinterpret_cast<std::uint8_t *>(R_alloc(static_cast<std::size_t>(nSlots), 1));
    quorvane::copyMissingDirections(missingLeft, sides);
    problem.missingLeft = sides;
  }
  const double **columns = static_cast<const double **>(
      static_cast<void *>(R_alloc(static_cast<std::size_t>(nVars), sizeof(const double *))));
  for (int v = 0; v < nVars; ++v) columns[v] = REAL(VECTOR_ELT(cases, v));

  const int nThreads = INTEGER(threads)[0];
  SEXP token = PROTECT(R_MakeUnwindCont());
  quorvane::RHost host(token);
  Walk walk = Walk::kInside;
  // Written only to say false, by any thread.
  std::atomic<bool> knownClasses{true};
  SEXP result;
  if (classification) {
    result = PROTECT(Rf_allocMatrix(INTSXP, nCases, classes));
    int *votes = INTEGER(result);
    for (R_xlen_t k = 0; k < XLENGTH(result); ++k) votes[k] = 0;
    const int *leafClass = INTEGER(leafValue);
    walk = walkOutOfBag(problem, columns, nThreads, host, [&](int i, std::int64_t slot) {
      const int code = leafClass[slot];
      if (code < 1 || code > classes) {
        knownClasses = false;
        return;
      }
      ++votes[static_cast<std::int64_t>(code - 1) * nCases + i];
    });
  } else {
    result = PROTECT(Rf_allocVector(REALSXP, nCases));
    double *mean = REAL(result);
    int *trees =
        static_cast<int *>(static_cast<void *>(R_alloc(nCases > 0 ? nCases : 1, sizeof(int))));
    for (int i = 0; i < nCases; ++i) {
      mean[i] = 0.0;
      trees[i] = 0;
    }
    const double *leafNumber = REAL(leafValue);
    walk = walkOutOfBag(problem, columns, nThreads, host, [&](int i, std::int64_t slot) {
      mean[i] += leafNumber[slot];
      ++trees[i];
    });
    for (int i = 0; i < nCases; ++i) {
      mean[i] = trees[i] > 0 ? mean[i] / trees[i] : R_NaN;
    }
  }
  // A condition R raised while the walks asked about interrupts goes on as
  // itself; the problem's vectors stay empty here, so nothing is left
  // behind by the jump.
  if (host.jumped()) R_ContinueUnwind(token);
  UNPROTECT(2);
  if (walk == Walk::kLeftTree) Rf_error("quorvane_oob_predictions: a walk left its tree");
  if (walk == Walk::kNoMemory)
    Rf_error("quorvane_oob_predictions: not enough memory for the walks");
  if (walk == Walk::kFailed) Rf_error("quorvane_oob_predictions: a walking thread failed");
  if (!knownClasses) Rf_error("quorvane_oob_predictions: a terminal node holds an unknown class");
  return result;
}

namespace {

void requireDoublePair(SEXP a, SEXP b, const char *routine) {
  if (TYPEOF(a) != REALSXP || TYPEOF(b) != REALSXP || XLENGTH(a) != XLENGTH(b)) {
    Rf_error("%s: two double vectors of equal length are needed", routine);
  }
}

}  // namespace

SEXP quorvane_differing_predictions(SEXP ours, SEXP recorded) {
  requireDoublePair(ours, recorded, "quorvane_differing_predictions");
  const R_xlen_t n = XLENGTH(recorded);
  if (n > INT_MAX) Rf_error("quorvane_differing_predictions: too many cases");
  const double *mine = REAL(ours);
  const double *theirs = REAL(recorded);
  double scale = 1.0;
  R_xlen_t checked = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (ISNAN(theirs[i])) continue;
    ++checked;
    scale = std::max(scale, std::fabs(theirs[i]));
  }
  const double tolerance = 1e-9 * scale;
  const auto differs = [&](R_xlen_t i) {
    return !ISNAN(theirs[i]) && !(std::fabs(mine[i] - theirs[i]) <= tolerance);
  };
  R_xlen_t nDiffering = 0;
  for (R_xlen_t i = 0; i < n; ++i) nDiffering += differs(i);
  SEXP cases = PROTECT(Rf_allocVector(INTSXP, nDiffering));
  int *at = INTEGER(cases);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (differs(i)) *at++ = static_cast<int>(i + 1);
  }
  const char *names[] = {"cases", "checked", ""};
  SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(result, 0, cases);
  SET_VECTOR_ELT(result, 1, Rf_ScalarReal(static_cast<double>(checked)));
  UNPROTECT(2);
  return result;
}

SEXP quorvane_mean_squared_difference(SEXP observed, SEXP fitted) {
  requireDoublePair(observed, fitted, "quorvane_mean_squared_difference");
  const R_xlen_t n = XLENGTH(fitted);
  const double *y = REAL(observed);
  const double *f = REAL(fitted);
  const auto squared = [y, f](R_xlen_t i) {
    const double d = y[i] - f[i];
    return d * d;
  };
  // R's mean(): a long double sum, then the mean of the residuals added.
  long double sum = 0.0L;
  R_xlen_t count = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (ISNAN(f[i])) continue;
    sum += squared(i);
    ++count;
  }
  long double mean = count > 0 ? sum / count : static_cast<long double>(R_NaN);
  if (count > 0 && std::isfinite(static_cast<double>(mean))) {
    long double residual = 0.0L;
    for (R_xlen_t i = 0; i < n; ++i) {
      if (!ISNAN(f[i])) residual += squared(i) - mean;
    }
    mean += residual / count;
  }
  SEXP result = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(result)[0] = static_cast<double>(mean);
  REAL(result)[1] = static_cast<double>(count);
  UNPROTECT(1);
  return result;
}
