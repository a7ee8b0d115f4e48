// Group importance entry points.
//
// For every tree, the out-of-bag cases are walked once on the data as given.
// A group's permutation is then applied as an arrangement of out-of-bag case
// indices (the block shuffle's draws turned into partners). Only the splits
// on the group's variables can send a case elsewhere: at each of them, the
// cases passing it are asked which side their partner's values choose, and
// only a case that changes side is walked on from there, reading the group's
// variables from its partner. The case matrix is never written; the draws,
// their order and every floating-point operation that forms a result are
// those of permuting the cells in place and predicting every case again.
#include "Quorvane.h"
#include "forest.h"
#include "measure_misclassification.h"
#include "measure_misclassification_by_class.h"
#include "measure_probability.h"
#include "measure_squared_error.h"
#include "measure_survival.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <exception>
#include <vector>

namespace {

using quorvane::Misclassification;
using quorvane::SquaredError;
using quorvane::TreeView;
using Index = std::int64_t;

enum Status { kOk = 0, kInvalid = 1, kNoMemory = 2 };

bool fitsInt(Index value) { return value >= 0 && value <= INT_MAX; }

// The arguments every call shares, whatever the kind of forest.
struct Forest {
  const double *caseData;
  int nCases;
  int nVars;
  int nTrees;
  const int *left;
  const int *right;
  int childStride;
  const int *nodeStatus;
  const double *splitPoint;
  const int *splitVar;
  const int *treeNodeCount;
  const int *nCategories;
  int maxCategories;
  int nGroups;
  const int *groupSizes;
  int maxGroupSize;
  const int *groupMembers;
  const int *inBag;
  int nodeCapacity;

  Index slotOffset(int t) const { return static_cast<Index>(t) * nodeCapacity; }

  TreeView tree(int t) const {
    const Index childOffset = slotOffset(t) * childStride;
    return TreeView{left + childOffset,     right + childOffset,   childStride,
                    nodeStatus + slotOffset(t), splitPoint + slotOffset(t), splitVar + slotOffset(t),
                    treeNodeCount[t],       nCategories,           nVars,
                    maxCategories};
  }

  const int *inBagColumn(int t) const { return inBag + static_cast<Index>(t) * nCases; }
  const double *row(int i) const { return caseData + static_cast<Index>(i) * nVars; }
};

// The reachable part of one tree in depth-first preorder (left daughter
// first). In a proper tree the leaves below a node are exactly the nodes
// numbered from its preorder number up to its preorder end, so the cases
// passing a node form one run when cases are sorted by their leaf.
class TreeShape {
 public:
  void reserve(int maxTreeSize) {
    const auto n = static_cast<std::size_t>(maxTreeSize);
    state_.resize(n);
    preorder_.resize(n);
    preorderEnd_.resize(n);
    slotAt_.resize(n);
    leftMask_.resize(n);
    stackSlot_.resize(n);
    stackNext_.resize(n);
  }

  // Reads the nodes reachable from the root, checking that every split has
  // a variable and daughters inside the tree, that categorical splits fit
  // the category range, and that no walk can cycle.
  bool read(const TreeView &tree) {
    std::fill(state_.begin(), state_.begin() + tree.treeSize, kUnseen);
    shared_ = false;
    reachable_ = 0;
    int depth = 0;
    if (!open(tree, 0, depth)) return false;
    while (depth > 0) {
      const int slot = stackSlot_[depth - 1];
      const int side = stackNext_[depth - 1]++;
      if (tree.isTerminal(slot) || side == 2) {
        preorderEnd_[slot] = reachable_;
        state_[slot] = kClosed;
        --depth;
        continue;
      }
      const int daughter = tree.daughter(slot, side == 0);
      if (!tree.hasNode(daughter)) return false;
      const int next = daughter - 1;
      if (state_[next] == kOpen) return false;
      if (state_[next] == kClosed) {
        shared_ = true;
        continue;
      }
      if (!open(tree, next, depth)) return false;
    }
    return true;
  }

  bool shared() const { return shared_; }
  int reachable() const { return reachable_; }
  int preorder(int slot) const { return preorder_[slot]; }
  int preorderEnd(int slot) const { return preorderEnd_[slot]; }
  int slotAt(int preorderNumber) const { return slotAt_[preorderNumber]; }
  std::uint32_t leftMask(int slot) const { return leftMask_[slot]; }

 private:
  enum : unsigned char { kUnseen, kOpen, kClosed };

  bool open(const TreeView &tree, int slot, int &depth) {
    if (!tree.isTerminal(slot)) {
      if (!tree.hasVariable(tree.splitVar[slot])) return false;
      const int categories = tree.nCategories[tree.splitVar[slot] - 1];
      if (categories > 1 && categories > tree.maxCategories) return false;
      leftMask_[slot] = quorvane::leftCategoryMask(tree.splitPoint[slot], tree.maxCategories);
    }
    state_[slot] = kOpen;
    preorder_[slot] = reachable_;
    slotAt_[reachable_] = slot;
    ++reachable_;
    stackSlot_[depth] = slot;
    stackNext_[depth] = 0;
    ++depth;
    return true;
  }

  std::vector<unsigned char> state_;
  std::vector<int> preorder_, preorderEnd_, slotAt_;
  std::vector<std::uint32_t> leftMask_;
  std::vector<int> stackSlot_, stackNext_;
  bool shared_ = false;
  int reachable_ = 0;
};

// Where a call's results go: running sums carried over chunks of trees.
struct Results {
  double *sums;
  int *treesWithOOB;
  double *treeIncrease;  // nGroups per tree of the chunk, or null
  // The error components after the first (one per class, say): nGroups x
  // (components - 1) per tree of the chunk, group after group, or null.
  double *componentIncrease;
};

template <class ErrorMeasure>
class Engine {
 public:
  Engine(const Forest &forest, ErrorMeasure error, int firstTree, int treeCount)
      : f_(forest), error_(error), firstTree_(firstTree), treeCount_(treeCount) {}

  // Checks every precondition the walk and the permutation rely on, then
  // obtains all scratch memory; nothing is read outside the given lengths.
  Status prepare() {
    if (!countsValid()) return kInvalid;
    try {
      memberOffset_.resize(static_cast<std::size_t>(f_.nGroups) + 1);
      inGroup_.assign(static_cast<std::size_t>(f_.nVars), 0);
      if (!groupsValid()) return kInvalid;
      int maxTreeSize = 0;
      for (int t = firstTree_; t < firstTree_ + treeCount_; ++t) {
        if (f_.treeNodeCount[t] < 1 || f_.treeNodeCount[t] > f_.nodeCapacity) return kInvalid;
        maxTreeSize = std::max(maxTreeSize, f_.treeNodeCount[t]);
      }
      shape_.reserve(maxTreeSize);
      for (int t = firstTree_; t < firstTree_ + treeCount_; ++t) {
        if (!shape_.read(f_.tree(t))) return kInvalid;
      }
      error_.reserve(f_.nCases);
      baselineErrors_.resize(static_cast<std::size_t>(error_.components()));
      permutedErrors_.resize(static_cast<std::size_t>(error_.components()));
      const auto nCases = static_cast<std::size_t>(f_.nCases);
      oob_.resize(nCases);
      leaf_.resize(nCases);
      byLeaf_.resize(nCases);
      arrangement_.resize(nCases);
      walking_.resize(nCases);
      identity_.resize(nCases);
      std::iota(identity_.begin(), identity_.end(), 0);
      diverged_.assign(nCases, 0);
      divergedList_.resize(nCases);
      leafRunStart_.resize(static_cast<std::size_t>(maxTreeSize) + 1);
      variableStart_.resize(static_cast<std::size_t>(f_.nVars) + 1);
      variableSplits_.resize(static_cast<std::size_t>(maxTreeSize));
      candidates_.resize(static_cast<std::size_t>(maxTreeSize));
    } catch (const std::exception &) {
      return kNoMemory;
    }
    return kOk;
  }

  void run(const Results &results) {
    GetRNGstate();
    for (int j = 0; j < treeCount_; ++j) visitTree(firstTree_ + j, j, results);
    PutRNGstate();
  }

 private:
  bool countsValid() const {
    if (f_.nCases < 0 || f_.nVars < 1 || f_.nTrees < 0 || f_.nGroups < 0) return false;
    if (f_.maxGroupSize < 0 || f_.nodeCapacity < 0) return false;
    if (firstTree_ < 0 || treeCount_ < 0 || static_cast<Index>(firstTree_) + treeCount_ > f_.nTrees)
      return false;
    if (!fitsInt(static_cast<Index>(f_.nCases) * f_.nVars) ||
        !fitsInt(static_cast<Index>(f_.nCases) * f_.maxGroupSize) ||
        !fitsInt(static_cast<Index>(f_.nTrees) * f_.nCases) ||
        !fitsInt(static_cast<Index>(f_.nTrees) * f_.nodeCapacity * f_.childStride))
      return false;
    if (f_.maxCategories > 1 && !fitsInt(static_cast<Index>(f_.nodeCapacity) * f_.maxCategories))
      return false;
    for (int v = 0; v < f_.nVars; ++v) {
      if (f_.nCategories[v] < 1) return false;
    }
    return true;
  }

  bool groupsValid() {
    Index offset = 0;
    for (int g = 0; g < f_.nGroups; ++g) {
      if (f_.groupSizes[g] < 0 || f_.groupSizes[g] > f_.maxGroupSize) return false;
      memberOffset_[g] = offset;
      offset += f_.groupSizes[g];
      if (!fitsInt(offset)) return false;
    }
    memberOffset_[f_.nGroups] = offset;
    // inGroup_ holds g + 1 for the members of group g while it is checked.
    for (int g = 0; g < f_.nGroups; ++g) {
      for (Index m = memberOffset_[g]; m < memberOffset_[g + 1]; ++m) {
        const int v = f_.groupMembers[m];
        if (v < 0 || v >= f_.nVars || inGroup_[v] == g + 1) return false;
        inGroup_[v] = g + 1;
      }
    }
    std::fill(inGroup_.begin(), inGroup_.end(), 0);
    return true;
  }

  void visitTree(int t, int j, const Results &results) {
    const int nOOB = collectOutOfBag(t);
    double *increase = results.treeIncrease == nullptr
                           ? nullptr
                           : results.treeIncrease + static_cast<Index>(j) * f_.nGroups;
    const int nExtra = static_cast<int>(baselineErrors_.size()) - 1;
    double *extra = results.componentIncrease == nullptr
                        ? nullptr
                        : results.componentIncrease + static_cast<Index>(j) * f_.nGroups * nExtra;
    if (nOOB == 0) {
      if (increase != nullptr) {
        std::fill(increase, increase + f_.nGroups, std::numeric_limits<double>::quiet_NaN());
      }
      if (extra != nullptr) {
        std::fill(extra, extra + static_cast<Index>(f_.nGroups) * nExtra,
                  std::numeric_limits<double>::quiet_NaN());
      }
      return;
    }

    const TreeView tree = f_.tree(t);
    shape_.read(tree);
    findBaselineLeaves(tree, nOOB);
    quorvane::beginMeasureTree(error_, f_.slotOffset(t), tree.treeSize);
    for (int k = 0; k < nOOB; ++k) error_.recordBaseline(k, oob_[k], leaf_[k]);
    error_.baselineErrors(nOOB, baselineErrors_.data());
    const bool counts = quorvane::measureTreeCounts(error_);
    if (counts) ++*results.treesWithOOB;
    if (f_.nGroups == 0) return;
    if (!shape_.shared()) sortCasesByLeaf(nOOB);
    indexSplitsByVariable(tree);

    for (int g = 0; g < f_.nGroups; ++g) {
      error_.beginGroup();
      permuteGroup(tree, g, nOOB);
      error_.permutedErrors(nOOB, permutedErrors_.data());
      const double delta = permutedErrors_[0] - baselineErrors_[0];
      if (counts) results.sums[g] = delta + results.sums[g];
      if (increase != nullptr) increase[g] = counts ? delta : std::numeric_limits<double>::quiet_NaN();
      for (int c = 0; extra != nullptr && c < nExtra; ++c) {
        extra[static_cast<Index>(g) * nExtra + c] = permutedErrors_[c + 1] - baselineErrors_[c + 1];
      }
    }
  }

  int collectOutOfBag(int t) {
    const int *column = f_.inBagColumn(t);
    int nOOB = 0;
    for (int i = 0; i < f_.nCases; ++i) {
      if (column[i] == 0) oob_[nOOB++] = i;
    }
    return nOOB;
  }

  // All out-of-bag cases walked down the read tree together, one level per
  // pass, so that the reads of different cases' rows overlap in memory.
  void findBaselineLeaves(const TreeView &tree, int nOOB) {
    int nWalking = 0;
    for (int k = 0; k < nOOB; ++k) {
      leaf_[k] = 0;
      walking_[nWalking++] = k;
    }
    while (nWalking > 0) {
      int stillWalking = 0;
      for (int w = 0; w < nWalking; ++w) {
        const int k = walking_[w];
        const int slot = leaf_[k];
        if (tree.isTerminal(slot)) continue;
        const double x = f_.row(oob_[k])[tree.splitVar[slot] - 1];
        leaf_[k] = tree.daughter(slot, goesLeft(tree, slot, x)) - 1;
        walking_[stillWalking++] = k;
      }
      nWalking = stillWalking;
    }
  }

  template <class ValueOf>
  int walk(const TreeView &tree, int startSlot, ValueOf valueOf) const {
    return quorvane::findTerminal(tree, startSlot, valueOf,
                                  [this](int slot, double x) { return categoryGoesLeft(slot, x); });
  }

  bool categoryGoesLeft(int slot, double x) const {
    return quorvane::maskSendsLeft(shape_.leftMask(slot), quorvane::categoryCode(x, f_.maxCategories));
  }

  bool goesLeft(const TreeView &tree, int slot, double x) const {
    const int v = tree.splitVar[slot] - 1;
    return tree.nCategories[v] == 1 ? x <= tree.splitPoint[slot] : categoryGoesLeft(slot, x);
  }

  // byLeaf_ lists the out-of-bag ordinals by the preorder number of their
  // leaf; leafRunStart_[p] is where the leaves numbered p and above begin.
  void sortCasesByLeaf(int nOOB) {
    const int nNodes = shape_.reachable();
    std::fill(leafRunStart_.begin(), leafRunStart_.begin() + nNodes + 1, 0);
    for (int k = 0; k < nOOB; ++k) ++leafRunStart_[shape_.preorder(leaf_[k]) + 1];
    for (int p = 0; p < nNodes; ++p) leafRunStart_[p + 1] += leafRunStart_[p];
    for (int k = 0; k < nOOB; ++k) byLeaf_[leafRunStart_[shape_.preorder(leaf_[k])]++] = k;
    for (int p = nNodes; p > 0; --p) leafRunStart_[p] = leafRunStart_[p - 1];
    leafRunStart_[0] = 0;
  }

  // variableSplits_ lists, for each variable, the preorder numbers of the
  // reachable splits on it in ascending order, from variableStart_[v].
  void indexSplitsByVariable(const TreeView &tree) {
    std::fill(variableStart_.begin(), variableStart_.end(), 0);
    const int nNodes = shape_.reachable();
    for (int p = 0; p < nNodes; ++p) {
      const int slot = shape_.slotAt(p);
      if (!tree.isTerminal(slot)) ++variableStart_[tree.splitVar[slot]];
    }
    for (int v = 0; v < f_.nVars; ++v) variableStart_[v + 1] += variableStart_[v];
    for (int p = 0; p < nNodes; ++p) {
      const int slot = shape_.slotAt(p);
      if (!tree.isTerminal(slot)) variableSplits_[variableStart_[tree.splitVar[slot] - 1]++] = p;
    }
    for (int v = f_.nVars; v > 0; --v) variableStart_[v] = variableStart_[v - 1];
    variableStart_[0] = 0;
  }

  // The splits of the tree on the group's variables, in preorder.
  int collectCandidates(Index firstMember, int groupSize) {
    int n = 0;
    for (int m = 0; m < groupSize; ++m) {
      const int v = f_.groupMembers[firstMember + m];
      for (int s = variableStart_[v]; s < variableStart_[v + 1]; ++s) candidates_[n++] = variableSplits_[s];
    }
    if (groupSize > 1) std::sort(candidates_.begin(), candidates_.begin() + n);
    return n;
  }

  void permuteGroup(const TreeView &tree, int g, int nOOB) {
    const int groupSize = f_.groupSizes[g];
    const Index firstMember = memberOffset_[g];
    const int nCandidates = collectCandidates(firstMember, groupSize);
    if (nCandidates == 0) {
      // Nothing the tree reads moves: the draws are taken all the same.
      quorvane::blockShuffle(nOOB, 0, [](int, int) {});
      return;
    }
    std::copy(identity_.begin(), identity_.begin() + nOOB, arrangement_.begin());
    quorvane::blockShuffle(nOOB, groupSize,
                           [this](int a, int b) { std::swap(arrangement_[a], arrangement_[b]); });

    for (int m = 0; m < groupSize; ++m) inGroup_[f_.groupMembers[firstMember + m]] = 1;
    if (shape_.shared()) {
      for (int k = 0; k < nOOB; ++k) walkPermuted(tree, k, 0);
    } else {
      followDivergingCases(tree, nCandidates);
    }
    for (int m = 0; m < groupSize; ++m) inGroup_[f_.groupMembers[firstMember + m]] = 0;
  }

  // Visits the group's splits in preorder, so a case meets them in the
  // order its baseline path does. A case whose partner's value sends it to
  // the other side is walked on from there and meets none of the later
  // splits on its old path; a case that keeps its side everywhere keeps its
  // leaf. Its baseline side is known from where its leaf lies: the leaves
  // of the left daughter come first in preorder.
  void followDivergingCases(const TreeView &tree, int nCandidates) {
    int nDiverged = 0;
    for (int c = 0; c < nCandidates; ++c) {
      const int p = candidates_[c];
      const int slot = shape_.slotAt(p);
      const int v = tree.splitVar[slot] - 1;
      const int leftEnd = leafRunStart_[shape_.preorderEnd(tree.daughter(slot, true) - 1)];
      const int end = leafRunStart_[shape_.preorderEnd(slot)];
      for (int r = leafRunStart_[p]; r < end; ++r) {
        const int k = byLeaf_[r];
        if (diverged_[k]) continue;
        const bool goLeft = goesLeft(tree, slot, f_.row(oob_[arrangement_[k]])[v]);
        if (goLeft == (r < leftEnd)) continue;
        diverged_[k] = 1;
        divergedList_[nDiverged++] = k;
        walkPermuted(tree, k, tree.daughter(slot, goLeft) - 1);
      }
    }
    for (int d = 0; d < nDiverged; ++d) diverged_[divergedList_[d]] = 0;
  }

  // Out-of-bag case k walked on from startSlot with the group's variables
  // taken from the case whose block the arrangement gives it.
  void walkPermuted(const TreeView &tree, int k, int startSlot) {
    const int i = oob_[k];
    const double *own = f_.row(i);
    const double *partner = f_.row(oob_[arrangement_[k]]);
    const int *inGroup = inGroup_.data();
    const int leaf = walk(tree, startSlot, [=](int v) { return inGroup[v] ? partner[v] : own[v]; });
    error_.recordPermuted(k, i, leaf);
  }

  const Forest &f_;
  ErrorMeasure error_;
  int firstTree_;
  int treeCount_;
  TreeShape shape_;
  std::vector<Index> memberOffset_;
  std::vector<int> inGroup_;
  std::vector<int> oob_, leaf_, walking_, byLeaf_, identity_, arrangement_, leafRunStart_;
  std::vector<int> diverged_, divergedList_;
  std::vector<int> variableStart_, variableSplits_, candidates_;
  std::vector<double> baselineErrors_, permutedErrors_;
};

// One call over every tree: running sums from 0.0, divided by the number
// of trees that had out-of-bag cases; every result NaN for a call that
// breaks a precondition or cannot obtain its memory.
template <class ErrorMeasure>
void importanceOfAllTrees(double *importance, const Forest &forest, ErrorMeasure error) {
  Engine<ErrorMeasure> engine(forest, error, 0, forest.nTrees);
  if (engine.prepare() != kOk) {
    if (forest.nGroups > 0)
      std::fill(importance, importance + forest.nGroups, std::numeric_limits<double>::quiet_NaN());
    return;
  }
  std::fill(importance, importance + forest.nGroups, 0.0);
  int treesWithOOB = 0;
  engine.run(Results{importance, &treesWithOOB, nullptr, nullptr});
  for (int g = 0; g < forest.nGroups; ++g) {
    importance[g] = importance[g] / static_cast<double>(treesWithOOB);
  }
}

template <class ErrorMeasure>
void importanceOfSomeTrees(double *sums, const Forest &forest, ErrorMeasure error, int firstTree,
                           int treeCount, int *treesWithOOB, double *treeIncrease, int *status,
                           double *componentIncrease = nullptr) {
  if (*treesWithOOB < 0) {
    *status = kInvalid;
    return;
  }
  Engine<ErrorMeasure> engine(forest, error, firstTree, treeCount);
  *status = engine.prepare();
  if (*status == kOk) engine.run(Results{sums, treesWithOOB, treeIncrease, componentIncrease});
}

// The daughters of slot s stand at left[s * childStride] and
// right[s * childStride] of each tree's slice.
Forest forestOf(double *caseData, int *nCases, int *nVars, int *nTrees, const int *left,
                const int *right, int childStride, int *nodeStatus, double *splitPoint,
                int *splitVar, int *treeNodeCount, int *nCategories, int *maxCategories,
                int *nGroups, int *groupSizes, int *maxGroupSize, int *groupMembers,
                int *inBag, int *nodeCapacity) {
  return Forest{caseData,       *nCases,      *nVars,         *nTrees,    left,
                right,          childStride,  nodeStatus,     splitPoint, splitVar,
                treeNodeCount,  nCategories,  *maxCategories, *nGroups,   groupSizes,
                *maxGroupSize,  groupMembers, inBag,          *nodeCapacity};
}

}  // namespace

extern "C" void R_varImpGroup(double *importance, double *caseData, int *response, int *nCases,
                              int *nVars, int *nTrees, int *childPairs, int *nodeStatus,
                              double *splitPoint, int *splitVar, int *nodeClass,
                              int *treeNodeCount, int *nCategories, int *maxCategories,
                              int * /* reservedCount */, int *nGroups, int *groupSizes,
                              int *maxGroupSize, int *groupMembers, int *inBag,
                              int *nodeCapacity) {
  const Forest forest = forestOf(caseData, nCases, nVars, nTrees, childPairs, childPairs + 1, 2,
                                 nodeStatus, splitPoint, splitVar, treeNodeCount, nCategories,
                                 maxCategories, nGroups, groupSizes, maxGroupSize, groupMembers,
                                 inBag, nodeCapacity);
  importanceOfAllTrees(importance, forest, Misclassification(response, nodeClass));
}

extern "C" void R_varImpGroup_Reg(double *importance, double *caseData, double *response,
                                  int *nCases, int *nVars, int *nTrees, int *leftChild,
                                  int *rightChild, int *nodeStatus, double *splitPoint,
                                  int *splitVar, double *nodeValue, int *treeNodeCount,
                                  int *nCategories, int *maxCategories, int *nGroups,
                                  int *groupSizes, int *maxGroupSize, int *groupMembers,
                                  int *inBag, int *nodeCapacity) {
  const Forest forest = forestOf(caseData, nCases, nVars, nTrees, leftChild, rightChild, 1,
                                 nodeStatus, splitPoint, splitVar, treeNodeCount, nCategories,
                                 maxCategories, nGroups, groupSizes, maxGroupSize, groupMembers,
                                 inBag, nodeCapacity);
  importanceOfAllTrees(importance, forest, SquaredError(response, nodeValue));
}

extern "C" void R_varImpGroupTrees(double *importance, double *caseData, int *response,
                                   int *nCases, int *nVars, int *nTrees, int *childPairs,
                                   int *nodeStatus, double *splitPoint, int *splitVar,
                                   int *nodeClass, int *treeNodeCount, int *nCategories,
                                   int *maxCategories, int * /* reservedCount */, int *nGroups,
                                   int *groupSizes, int *maxGroupSize, int *groupMembers,
                                   int *inBag, int *nodeCapacity, int *firstTree,
                                   int *treeCount, int *treesWithOOB, double *treeIncrease,
                                   int *status) {
  const Forest forest = forestOf(caseData, nCases, nVars, nTrees, childPairs, childPairs + 1, 2,
                                 nodeStatus, splitPoint, splitVar, treeNodeCount, nCategories,
                                 maxCategories, nGroups, groupSizes, maxGroupSize, groupMembers,
                                 inBag, nodeCapacity);
  importanceOfSomeTrees(importance, forest, Misclassification(response, nodeClass), *firstTree,
                        *treeCount, treesWithOOB, treeIncrease, status);
}

extern "C" void R_varImpGroupTrees_Reg(double *importance, double *caseData, double *response,
                                       int *nCases, int *nVars, int *nTrees, int *leftChild,
                                       int *rightChild, int *nodeStatus, double *splitPoint,
                                       int *splitVar, double *nodeValue, int *treeNodeCount,
                                       int *nCategories, int *maxCategories, int *nGroups,
                                       int *groupSizes, int *maxGroupSize, int *groupMembers,
                                       int *inBag, int *nodeCapacity, int *firstTree,
                                       int *treeCount, int *treesWithOOB,
                                       double *treeIncrease, int *status) {
  const Forest forest = forestOf(caseData, nCases, nVars, nTrees, leftChild, rightChild, 1,
                                 nodeStatus, splitPoint, splitVar, treeNodeCount, nCategories,
                                 maxCategories, nGroups, groupSizes, maxGroupSize, groupMembers,
                                 inBag, nodeCapacity);
  importanceOfSomeTrees(importance, forest, SquaredError(response, nodeValue), *firstTree,
                        *treeCount, treesWithOOB, treeIncrease, status);
}

extern "C" void R_varImpGroupTrees_ByClass(
    double *importance, double *caseData, int *response, int *nCases, int *nVars, int *nTrees,
    int *childPairs, int *nodeStatus, double *splitPoint, int *splitVar, int *nodeClass,
    int *treeNodeCount, int *nCategories, int *maxCategories, int *nGroups, int *groupSizes,
    int *maxGroupSize, int *groupMembers, int *inBag, int *nodeCapacity, int *firstTree,
    int *treeCount, int *treesWithOOB, double *treeIncrease, int *nClasses,
    double *classIncrease, int *status) {
  if (*nCases < 0 || !quorvane::classCodesInRange(response, *nCases, *nClasses)) {
    *status = kInvalid;
    return;
  }
  const Forest forest = forestOf(caseData, nCases, nVars, nTrees, childPairs, childPairs + 1, 2,
                                 nodeStatus, splitPoint, splitVar, treeNodeCount, nCategories,
                                 maxCategories, nGroups, groupSizes, maxGroupSize, groupMembers,
                                 inBag, nodeCapacity);
  importanceOfSomeTrees(importance, forest,
                        quorvane::MisclassificationByClass(response, nodeClass, *nClasses),
                        *firstTree, *treeCount, treesWithOOB, treeIncrease, status, classIncrease);
}

extern "C" void R_varImpGroupTrees_Prob(
    double *importance, double *caseData, int *response, int *nCases, int *nVars, int *nTrees,
    int *leftChild, int *rightChild, int *nodeStatus, double *splitPoint, int *splitVar,
    double *nodeProbability, int *nClasses, int *treeNodeCount, int *nCategories,
    int *maxCategories, int *nGroups, int *groupSizes, int *maxGroupSize, int *groupMembers,
    int *inBag, int *nodeCapacity, int *firstTree, int *treeCount, int *treesWithOOB,
    double *treeIncrease, int *byClass, double *classIncrease, int *status) {
  if (*nCases < 0 || !quorvane::classCodesInRange(response, *nCases, *nClasses) ||
      !fitsInt(static_cast<Index>(*nTrees) * *nodeCapacity * *nClasses)) {
    *status = kInvalid;
    return;
  }
  const Forest forest = forestOf(caseData, nCases, nVars, nTrees, leftChild, rightChild, 1,
                                 nodeStatus, splitPoint, splitVar, treeNodeCount, nCategories,
                                 maxCategories, nGroups, groupSizes, maxGroupSize, groupMembers,
                                 inBag, nodeCapacity);
  const bool splitByClass = *byClass != 0;
  importanceOfSomeTrees(importance, forest,
                        quorvane::ProbabilityError(response, nodeProbability, *nClasses, splitByClass),
                        *firstTree, *treeCount, treesWithOOB, treeIncrease, status,
                        splitByClass ? classIncrease : nullptr);
}

extern "C" void R_varImpGroupTrees_Surv(
    double *importance, double *caseData, double *time, int *event, int *nCases, int *nVars,
    int *nTrees, int *leftChild, int *rightChild, int *nodeStatus, double *splitPoint,
    int *splitVar, double *nodeRisk, int *treeNodeCount, int *nCategories, int *maxCategories,
    int *nGroups, int *groupSizes, int *maxGroupSize, int *groupMembers, int *inBag,
    int *nodeCapacity, int *firstTree, int *treeCount, int *treesWithOOB,
    double *treeIncrease, int *status) {
  if (*nCases < 0 || !quorvane::ConcordanceError::inputValid(time, event, *nCases)) {
    *status = kInvalid;
    return;
  }
  const Forest forest = forestOf(caseData, nCases, nVars, nTrees, leftChild, rightChild, 1,
                                 nodeStatus, splitPoint, splitVar, treeNodeCount, nCategories,
                                 maxCategories, nGroups, groupSizes, maxGroupSize, groupMembers,
                                 inBag, nodeCapacity);
  importanceOfSomeTrees(importance, forest, quorvane::ConcordanceError(time, event, nodeRisk),
                        *firstTree, *treeCount, treesWithOOB, treeIncrease, status);
}
