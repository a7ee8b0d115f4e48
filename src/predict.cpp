// Tree prediction: every case of the case matrix run down one tree.
#include "Quorvane.h"
#include "forest.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using quorvane::TreeView;

extern "C" void zeroInt(int *values, int count) {
  if (count <= 0) return;
  std::memset(values, 0, static_cast<std::size_t>(count) * sizeof(int));
}

namespace {

// The category table: one row of maxCategories ints per slot, 1 where the
// slot's categorical split sends that category left.
class CategoryTable {
 public:
  // A table is made only when maxCategories exceeds 1. ok() is false when
  // it was needed and could not be made.
  explicit CategoryTable(const TreeView &tree) : width_(tree.maxCategories) {
    if (width_ <= 1) return;
    const std::int64_t count = static_cast<std::int64_t>(tree.treeSize) * width_;
    if (count > INT_MAX) {
      failed_ = true;
      return;
    }
    entries_ = static_cast<int *>(std::malloc(static_cast<std::size_t>(count) * sizeof(int)));
    if (entries_ == nullptr) {
      failed_ = true;
      return;
    }
    zeroInt(entries_, static_cast<int>(count));
    for (int slot = 0; slot < tree.treeSize; ++slot) fillRow(tree, slot);
  }
  ~CategoryTable() { std::free(entries_); }
  CategoryTable(const CategoryTable &) = delete;
  CategoryTable &operator=(const CategoryTable &) = delete;

  bool ok() const { return !failed_; }

  bool sendsLeft(int slot, double value) const {
    if (entries_ == nullptr) return false;
    const int code = quorvane::categoryCode(value, width_);
    if (code == 0) return false;
    return entries_[static_cast<std::int64_t>(slot) * width_ + code - 1] != 0;
  }

 private:
  void fillRow(const TreeView &tree, int slot) {
    if (tree.isTerminal(slot) || !tree.hasVariable(tree.splitVar[slot])) return;
    if (tree.nCategories[tree.splitVar[slot] - 1] <= 1) return;
    std::uint32_t set = quorvane::packedCategorySet(tree.splitPoint[slot]);
    int *row = entries_ + static_cast<std::int64_t>(slot) * width_;
    for (int column = 0; set != 0u && column < width_; ++column, set >>= 1) {
      row[column] = static_cast<int>(set & 1u);
    }
  }

  int width_;
  int *entries_ = nullptr;
  bool failed_ = false;
};

// Runs cases 0 ... nCases - 1 in order and hands each terminal slot to
// arrive(case, slot); stops at the first case whose walk leaves the tree.
template <class Arrive>
void walkCases(const double *caseData, int nCases, const TreeView &tree, Arrive arrive) {
  if (tree.treeSize < 1) return;
  const CategoryTable table(tree);
  if (!table.ok()) return;
  const auto categoricalLeft = [&table](int slot, double x) { return table.sendsLeft(slot, x); };
  for (int i = 0; i < nCases; ++i) {
    const double *row = caseData + static_cast<std::int64_t>(i) * tree.nVars;
    const int slot = quorvane::findTerminal(
        tree, 0, [row](int v) { return row[v]; }, categoricalLeft);
    if (slot < 0) return;
    arrive(i, slot);
  }
}

}  // namespace

extern "C" void predictClassTree(double *caseData, int nCases, int nVars, int *childPairs,
                                 int *nodeStatus, double *splitPoint, int *splitVar, int *nodeClass,
                                 int treeSize, int *nCategories, int /* reservedCount */,
                                 int *predictedClass, int *terminalNode, int maxCategories) {
  const TreeView tree = TreeView()
                            .withDaughters(childPairs, childPairs + 1, 2)
                            .withNodes(nodeStatus, splitPoint, splitVar, treeSize)
                            .withVariables(nCategories, nVars, maxCategories);
  walkCases(caseData, nCases, tree, [&](int i, int slot) {
    predictedClass[i] = nodeClass[slot];
    terminalNode[i] = slot + 1;
  });
}

extern "C" void predictRegTree(double *caseData, int nCases, int nVars, int *leftChild,
                               int *rightChild, int *nodeStatus, double *predictedValue,
                               double *splitPoint, double *nodeValue, int *splitVar, int treeSize,
                               int *nCategories, int maxCategories, int *terminalNode) {
  const TreeView tree = TreeView()
                            .withDaughters(leftChild, rightChild, 1)
                            .withNodes(nodeStatus, splitPoint, splitVar, treeSize)
                            .withVariables(nCategories, nVars, maxCategories);
  walkCases(caseData, nCases, tree, [&](int i, int slot) {
    std::memcpy(predictedValue + i, nodeValue + slot, sizeof(double));
    terminalNode[i] = slot + 1;
  });
}
