/*
 * Computes grouped permutation importance for classification and regression forests with one
 * shared loop. Each entry point wraps its predictor and its error measure in lambdas and hands
 * them to literalGroupImportance, which asks GroupTurns to shuffle one group at a time. The case
 * matrix is permuted in place, so the same predictor lambda sees the shuffled cells without being
 * told. For each group the order has to be prepare, permute, predict, restore.
 */
#include "literal_importance.h"

#include "Quorvane.h"

#include <R_ext/Random.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// State shared by every group's turn within one call: the case matrix's
// shape, the group lists and the scratch arrays, obtained once per call.
class GroupTurns {
 public:
  // caseData is kept as a pointer and written to, so it must outlive the object. Group sizes {2,
  // 0, 3} give member offsets 0, 2 and 2. saved_ has room for maxGroupSize cells per case, so no
  // group may have more distinct variables than that.
  GroupTurns(double *caseData, int nCases, int nVars, int nGroups, const int *groupSizes,
             int maxGroupSize, const int *groupMembers)
      : caseData_(caseData), nCases_(nCases), nVars_(nVars), nGroups_(nGroups),
        groupSizes_(groupSizes), groupMembers_(groupMembers),
        memberOffsets_(static_cast<std::size_t>(nGroups > 0 ? nGroups : 0)),
        flags_(static_cast<std::size_t>(nVars)),
        cellMask_(static_cast<std::size_t>(nCases) * nVars),
        saved_(static_cast<std::size_t>(nCases) * maxGroupSize) {
    std::size_t offset = 0;
    for (int g = 0; g < nGroups; ++g) {
      memberOffsets_[g] = offset;
      offset += static_cast<std::size_t>(groupSizes[g]);
    }
  }

  // Flags group g's variables, saves their cells in every case and marks
  // them in the cell mask for the cases out of bag in inBagColumn.
  void prepare(int g, const int *inBagColumn) {
    std::fill(flags_.begin(), flags_.end(), 0);
    const int *members = groupMembers_ + memberOffsets_[g];
    for (int m = 0; m < groupSizes_[g]; ++m) flags_[members[m]] = 1;
    std::size_t next = 0;
    for (int i = 0; i < nCases_; ++i) {
      for (int v = 0; v < nVars_; ++v) {
        const std::size_t cell = static_cast<std::size_t>(i) * nVars_ + v;
        // Cells are saved case by case and by ascending variable, whatever the order of the
        // members: with 3 variables and group {2, 0} the saved cells are 0, 2, 3, 5 and so on.
        // Copying the bytes keeps a NaN's payload.
        if (flags_[v]) std::memcpy(&saved_[next++], &caseData_[cell], 8);
        cellMask_[cell] = (inBagColumn[i] == 0 && flags_[v]) ? 1 : 0;
      }
    }
  }

  // Needs the mask from prepare(g), and nOOB equal to the number of cases masked there.
  void permute(int g, int nOOB) {
    permuteOOBgroupByIndexes(caseData_, nCases_, nVars_, groupSizes_[g], cellMask_.data(), nOOB);
  }

  // Writes the saved cells back, in the order prepare() took them.
  void restore() {
    // Relies on flags_ being unchanged since prepare(). Cells of in-bag cases were saved as well,
    // so they are written back too and the two walks stay in step.
    std::size_t next = 0;
    for (int i = 0; i < nCases_; ++i) {
      for (int v = 0; v < nVars_; ++v) {
        const std::size_t cell = static_cast<std::size_t>(i) * nVars_ + v;
        if (flags_[v]) std::memcpy(&caseData_[cell], &saved_[next++], 8);
      }
    }
  }

  int cases() const { return nCases_; }
  int groups() const { return nGroups_; }

 private:
  double *caseData_;
  int nCases_, nVars_, nGroups_;
  const int *groupSizes_;
  const int *groupMembers_;
  std::vector<std::size_t> memberOffsets_;
  std::vector<int> flags_;
  std::vector<int> cellMask_;
  std::vector<double> saved_;
};

// Only an exact 0 means out of bag; 2 or -1 counts as in bag.
int countOutOfBag(const int *inBagColumn, int nCases) {
  int nOOB = 0;
  for (int i = 0; i < nCases; ++i)
    if (inBagColumn[i] == 0) ++nOOB;
  return nOOB;
}

// The algorithm both kinds of forest follow: every tree predicts every case;
// a tree with out-of-bag cases adds, for each group, the error on those cases
// after the group's permutation minus the error before it; each sum is then
// divided by the number of such trees. predictTree(t, out) writes tree t's
// prediction of every case to out; oobError(inBagColumn, predictions, nOOB)
// is the error on the out-of-bag cases.
template <typename Prediction, typename PredictTree, typename OOBError>
void literalGroupImportance(double *importance, GroupTurns &turns, int nTrees, const int *inBag,
                            PredictTree predictTree, OOBError oobError) {
  const int n = turns.cases();
  std::vector<Prediction> baseline(static_cast<std::size_t>(n));
  std::vector<Prediction> permuted(static_cast<std::size_t>(n));
  for (int g = 0; g < turns.groups(); ++g) importance[g] = 0.0;

  // The generator state is read in once here and written back once after the last tree, so the
  // draws of all trees and groups form one sequence.
  GetRNGstate();
  int treesWithOOB = 0;
  for (int t = 0; t < nTrees; ++t) {
    const int *inBagColumn = inBag + static_cast<std::size_t>(t) * n;
    predictTree(t, baseline.data());
    const int nOOB = countOutOfBag(inBagColumn, n);
    // Leaves before the error is computed, which would divide by zero, and before any group is
    // permuted.
    if (nOOB == 0) continue;
    ++treesWithOOB;
    const double e = oobError(inBagColumn, baseline, nOOB);

    for (int g = 0; g < turns.groups(); ++g) {
      turns.prepare(g, inBagColumn);
      turns.permute(g, nOOB);
      predictTree(t, permuted.data());
      // The difference is rounded before it joins the sum; adding the error first and subtracting
      // e afterwards could give other low bits.
      importance[g] = (oobError(inBagColumn, permuted, nOOB) - e) + importance[g];
      // Without this the next group would be measured on cells that this group has already
      // shuffled.
      turns.restore();
    }
  }
  PutRNGstate();
  for (int g = 0; g < turns.groups(); ++g)
    importance[g] = importance[g] / static_cast<double>(treesWithOOB);
}

}  // namespace

extern "C" void literalVarImpGroup(double *importance, double *caseData, int *response, int *nCases,
                                   int *nVars, int *nTrees, int *childPairs, int *nodeStatus,
                                   double *splitPoint, int *splitVar, int *nodeClass,
                                   int *treeNodeCount, int *nCategories, int *maxCategories,
                                   int *reservedCount, int *nGroups, int *groupSizes,
                                   int *maxGroupSize, int *groupMembers, int *inBag,
                                   int *nodeCapacity) {
  const int n = *nCases;
  GroupTurns turns(caseData, n, *nVars, *nGroups, groupSizes, *maxGroupSize, groupMembers);
  std::vector<int> terminal(static_cast<std::size_t>(n));
  auto predictTree = [&](int t, int *classes) {
    // Tree t's slots start at t times the capacity: tree 3 with capacity 5 starts at 15.
    // childPairs holds two ints per slot, so its offset there is 30.
    const std::size_t o = static_cast<std::size_t>(t) * *nodeCapacity;
    predictClassTree(caseData, n, *nVars, childPairs + 2 * o, nodeStatus + o, splitPoint + o,
                     splitVar + o, nodeClass + o, treeNodeCount[t], nCategories, *reservedCount,
                     classes, terminal.data(), *maxCategories);
  };
  // With 7 of 10 out-of-bag cases right the rate is 1 - 7/10, or about 0.3. Counting the wrong
  // cases and dividing could round differently.
  auto misclassificationRate = [&](const int *inBagColumn, const std::vector<int> &classes,
                                   int nOOB) {
    int k = 0;
    for (int i = 0; i < n; ++i)
      if (inBagColumn[i] == 0 && classes[i] == response[i]) ++k;
    return 1.0 - (static_cast<double>(k) / static_cast<double>(nOOB));
  };
  literalGroupImportance<int>(importance, turns, *nTrees, inBag, predictTree,
                              misclassificationRate);
}

extern "C" void literalVarImpGroupReg(double *importance, double *caseData, double *response,
                                      int *nCases, int *nVars, int *nTrees, int *leftChild,
                                      int *rightChild, int *nodeStatus, double *splitPoint,
                                      int *splitVar, double *nodeValue, int *treeNodeCount,
                                      int *nCategories, int *maxCategories, int *nGroups,
                                      int *groupSizes, int *maxGroupSize, int *groupMembers,
                                      int *inBag, int *nodeCapacity) {
  const int n = *nCases;
  GroupTurns turns(caseData, n, *nVars, *nGroups, groupSizes, *maxGroupSize, groupMembers);
  std::vector<int> terminal(static_cast<std::size_t>(n));
  auto predictTree = [&](int t, double *values) {
    const std::size_t o = static_cast<std::size_t>(t) * *nodeCapacity;
    predictRegTree(caseData, n, *nVars, leftChild + o, rightChild + o, nodeStatus + o, values,
                   splitPoint + o, nodeValue + o, splitVar + o, treeNodeCount[t], nCategories,
                   *maxCategories, terminal.data());
  };
  // Differences of 0.5 and 1.0 on two out-of-bag cases give (0.25 + 1.0) / 2 = 0.625. In-bag cases
  // are skipped, so a NaN prediction there does not reach the result.
  auto meanSquaredError = [&](const int *inBagColumn, const std::vector<double> &values, int nOOB) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
      if (inBagColumn[i] != 0) continue;
      const double d = response[i] - values[i];
      s += d * d;
    }
    return s / static_cast<double>(nOOB);
  };
  literalGroupImportance<double>(importance, turns, *nTrees, inBag, predictTree, meanSquaredError);
}
