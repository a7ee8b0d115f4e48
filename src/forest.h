// Pieces shared by the tree predictors, the importance engine and the
// training-data check: how one tree's node arrays are read and how a case
// is routed at a split.
#ifndef QUORVANE_FOREST_H
#define QUORVANE_FOREST_H

#include <cstdint>

namespace quorvane {

constexpr int kTerminal = -1;

// One tree's per-slot arrays. Daughters are read as left[slot * stride] and
// right[slot * stride]: stride 2 over the interleaved pairs of a
// classification forest, stride 1 over the separate arrays of a regression
// forest. Built from TreeView() (all fields zero) by the named steps below,
// so that no caller depends on the order of the fields. missingLeft[slot],
// where given, is nonzero where the split sends missing values left; without
// it (the plain forests and the .C entry points) they go right everywhere.
struct TreeView {
  const int *left;
  const int *right;
  int childStride;
  const int *nodeStatus;
  const double *splitPoint;
  const int *splitVar;
  int treeSize;
  const int *nCategories;
  int nVars;
  int maxCategories;
  const std::uint8_t *missingLeft;

  TreeView &withDaughters(const int *leftDaughters, const int *rightDaughters, int stride) {
    left = leftDaughters;
    right = rightDaughters;
    childStride = stride;
    return *this;
  }
  TreeView &withNodes(const int *status, const double *points, const int *variables, int size) {
    nodeStatus = status;
    splitPoint = points;
    splitVar = variables;
    treeSize = size;
    return *this;
  }
  TreeView &withVariables(const int *categories, int count, int categoryLimit) {
    nCategories = categories;
    nVars = count;
    maxCategories = categoryLimit;
    return *this;
  }
  TreeView &withMissingDirections(const std::uint8_t *directions) {
    missingLeft = directions;
    return *this;
  }

  bool isTerminal(int slot) const { return nodeStatus[slot] == kTerminal; }
  int daughter(int slot, bool goLeft) const {
    const int *side = goLeft ? left : right;
    return side[static_cast<std::int64_t>(slot) * childStride];
  }
  bool hasNode(int nodeNumber) const { return nodeNumber >= 1 && nodeNumber <= treeSize; }
  bool hasVariable(int variableNumber) const {
    return variableNumber >= 1 && variableNumber <= nVars;
  }
  bool sendsMissingLeft(int slot) const { return missingLeft != nullptr && missingLeft[slot] != 0; }
};

// The packed category set as the 32-bit word whose bit j sends category
// j + 1 left. Values outside 0 ... 2^32 - 1 (NaN included) read as the
// empty set, since converting them to an integer is undefined.
inline std::uint32_t packedCategorySet(double splitPoint) {
  if (!(splitPoint >= 0.0 && splitPoint < 4294967296.0)) return 0u;
  return static_cast<std::uint32_t>(splitPoint);
}

// The set restricted to the categories a row of maxCategories columns holds.
inline std::uint32_t leftCategoryMask(double splitPoint, int maxCategories) {
  std::uint32_t set = packedCategorySet(splitPoint);
  if (maxCategories < 32) set &= (1u << (maxCategories > 0 ? maxCategories : 0)) - 1u;
  return set;
}

// The 1-based category code of a value, or 0 when the value truncates
// outside 1 ... maxCategories (NaN included): such a value is in no left set.
inline int categoryCode(double value, int maxCategories) {
  if (!(value >= 1.0 && value < static_cast<double>(maxCategories) + 1.0)) return 0;
  return static_cast<int>(value);
}

inline bool maskSendsLeft(std::uint32_t leftMask, int code) {
  return code >= 1 && code <= 32 && ((leftMask >> (code - 1)) & 1u) != 0u;
}

// Whether the categorical split in `slot` sends x left: the bit of x's
// category code in the split's packed set, read as the engine's tree shape
// reads it. A split on a variable of fewer than two categories, or in a
// tree whose maxCategories is 1 or less, sends every value right.
inline bool categoricalSplitSendsLeft(const TreeView &tree, int slot, double x) {
  if (tree.maxCategories <= 1 || tree.nCategories[tree.splitVar[slot] - 1] <= 1) return false;
  return maskSendsLeft(leftCategoryMask(tree.splitPoint[slot], tree.maxCategories),
                       categoryCode(x, tree.maxCategories));
}

// The one decision at a split: whether the split in `slot`, on 0-based
// variable v, sends the value x left. Numeric splits send x <= the split
// point left; categorical ones ask categoricalLeft(slot, x). Neither sends a
// NaN (R's NA and NaN alike) left, so the missing direction is asked only
// after a value went right, and a complete case pays one compare for it.
template <class CategoricalLeft>
inline bool splitSendsLeft(const TreeView &tree, int slot, int v, double x,
                           CategoricalLeft categoricalLeft) {
  const bool left =
      tree.nCategories[v] == 1 ? x <= tree.splitPoint[slot] : categoricalLeft(slot, x);
  return left || (x != x && tree.sendsMissingLeft(slot));
}

// Walks from startSlot to a terminal slot, reading variable v (0-based) of
// the case as valueOf(v) and deciding categorical splits with
// categoricalLeft(slot, value). Returns the terminal slot, or -1 when the
// walk meets a daughter or split variable outside the tree, or has passed
// more splits than the tree has nodes, which only a cycle allows.
template <class ValueOf, class CategoricalLeft>
inline int findTerminal(const TreeView &tree, int startSlot, ValueOf valueOf,
                        CategoricalLeft categoricalLeft) {
  int slot = startSlot;
  for (int splits = 0; splits < tree.treeSize; ++splits) {
    if (tree.isTerminal(slot)) return slot;
    const int variableNumber = tree.splitVar[slot];
    if (!tree.hasVariable(variableNumber)) return -1;
    const int v = variableNumber - 1;
    const bool goLeft = splitSendsLeft(tree, slot, v, valueOf(v), categoricalLeft);
    const int next = tree.daughter(slot, goLeft);
    if (!tree.hasNode(next)) return -1;
    slot = next - 1;
  }
  return tree.treeSize >= 1 && tree.isTerminal(slot) ? slot : -1;
}

}  // namespace quorvane

#endif
