// Tree prediction: every case of the case matrix run down one tree, by the
// walk and the reading of packed category sets that the engine uses
// (forest.h).
#include "Quorvane.h"
#include "forest.h"

#include <climits>
#include <cstdint>
#include <cstring>

using quorvane::TreeView;

extern "C" void zeroInt(int *values, int count) {
  if (count <= 0) return;
  std::memset(values, 0, static_cast<std::size_t>(count) * sizeof(int));
}

namespace {

// Runs cases 0 ... nCases - 1 in order by the walk the engine takes and
// hands each terminal slot to arrive(case, slot); stops at the first case
// whose walk leaves the tree. Category rows of maxCategories entries per
// slot are part of the interface's sizes, so a tree whose treeSize x
// maxCategories passes 2^31 - 1 is refused, as the importance routines
// refuse such a forest.
template <class Arrive>
void walkCases(const double *caseData, int nCases, const TreeView &tree, Arrive arrive) {
  if (tree.treeSize < 1) return;
  if (tree.maxCategories > 1 &&
      static_cast<std::int64_t>(tree.treeSize) * tree.maxCategories > INT_MAX)
    return;
  const auto categoricalLeft = [&tree](int slot, double x) {
    return quorvane::categoricalSplitSendsLeft(tree, slot, x);
  };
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
