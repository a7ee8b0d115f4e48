/*
 * Computes group permutation importance tree by tree, with a walk, an error rate and a block
 * shuffle that can each be followed by hand. For each tree it collects the out-of-bag cases, takes
 * their error on the original matrix, then for each group shuffles that group's cells among those
 * cases and takes the error again. The difference is added to the group's running sum. Draws are
 * consumed in tree, group, then block order, so a replayed log matches only if that order is kept.
 */
#include "literal_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace {

bool categoricalLeft(const VariableInfo &vars, int v, double x, double point) {
  if (vars.nCategories[v] <= 1 || vars.maxCategories <= 1) return false;
  // The range test comes before the cast because converting NaN or an out-of-range double to int
  // is undefined. Fractions truncate, so 2.7 reads as code 2.
  if (!(x >= 1.0 && x < static_cast<double>(vars.maxCategories) + 1.0)) return false;
  const int code = static_cast<int>(x);
  if (code > 32) return false;
  if (!(point >= 0.0 && point < 4294967296.0)) return false;
  // Bit code - 1 decides the side: point 5 is binary 101, so codes 1 and 3 go left and code 2 goes
  // right.
  return ((static_cast<std::uint32_t>(point) >> (code - 1)) & 1u) != 0;
}

int leafOf(ImportanceInput &x, int t, const double *row) {
  const int leaf = literalWalk(x.tree(t), x.treeNodeCount[t], x.variables(), row);
  if (leaf < 0) {
    std::fprintf(stderr, "\n*** literal walk left tree %d of a forest the entry points accept\n",
                 t);
    std::abort();
  }
  return leaf;
}

// The out-of-bag error of one tree over the given case matrix: the
// misclassification rate or the mean squared error.
double treeError(ImportanceInput &x, int t, const std::vector<int> &outOfBag, const double *cases) {
  const TreeArrays tree = x.tree(t);
  // Must not be zero, since both error forms divide by it; literalImportance skips trees without
  // out-of-bag cases first.
  const double nOOB = static_cast<double>(outOfBag.size());
  if (x.regression()) {
    double sum = 0.0;
    for (int i : outOfBag) {
      const int leaf = leafOf(x, t, cases + std::int64_t(i) * x.nVars);
      const double d = x.valueResponse[i] - tree.nodeValue[leaf];
      const double squared = d * d;
      sum = sum + squared;
    }
    return sum / nOOB;
  }
  int correct = 0;
  for (int i : outOfBag) {
    const int leaf = leafOf(x, t, cases + std::int64_t(i) * x.nVars);
    correct += tree.nodeClass[leaf] == x.classResponse[i];
  }
  return 1.0 - (static_cast<double>(correct) / nOOB);
}

}  // namespace

// The log is captured by reference and read without a bounds check, so it must outlive the
// returned source and hold a value for every draw.
DrawSource drawsFrom(const std::vector<double> &log) {
  std::size_t next = 0;
  return [&log, next]() mutable { return log[next++]; };
}

int literalWalk(const TreeArrays &tree, int treeSize, const VariableInfo &vars, const double *row) {
  int slot = 0;
  // A path without repeats visits at most treeSize slots, so running out of steps means a cycle.
  for (int steps = 0; steps <= treeSize; ++steps) {
    if (tree.status[slot] == -1) return slot;
    const int v = tree.var[slot];
    if (v < 1 || v > vars.nVars) return -1;
    const double x = row[v - 1];
    bool left = vars.nCategories[v - 1] == 1 ? x <= tree.point[slot]
                                             : categoricalLeft(vars, v - 1, x, tree.point[slot]);
    // Overrides whatever the split test gave, for numeric and categorical splits alike.
    if (std::isnan(x)) left = tree.missingLeft != nullptr && tree.missingLeft[slot] != 0;
    const int d = left ? tree.left[std::int64_t(slot) * tree.stride]
                       : tree.right[std::int64_t(slot) * tree.stride];
    if (d < 1 || d > treeSize) return -1;
    slot = d - 1;
  }
  return -1;
}

void replayBlockShuffle(std::vector<double> &blocks, int nBlocks, int groupSize,
                        const DrawSource &draw) {
  for (int r = nBlocks; r >= 1; --r) {
    // Drawn before the width test, so an empty group still uses up nBlocks draws and later groups
    // stay aligned.
    const double u = draw();
    if (groupSize <= 0) continue;
    // With r = 4 and u = 0.6 this gives 2, so block 3 trades places with block 2. A draw in [0, 1)
    // keeps t below r.
    const int t = static_cast<int>(static_cast<double>(r) * u);
    for (int k = groupSize - 1; k >= 0; --k)
      std::swap(blocks[std::int64_t(r - 1) * groupSize + k],
                blocks[std::int64_t(t) * groupSize + k]);
  }
}

void literalImportance(ImportanceInput &x, int firstTree, int treeCount, const DrawSource &draw,
                       double *sums, int &treesWithOOB, double *treeIncrease) {
  // Equals caseData whenever a new group starts; the last loop of each group restores it.
  std::vector<double> permuted(x.caseData.begin(), x.caseData.end());
  std::vector<char> flagged(static_cast<std::size_t>(x.nVars));
  for (int j = 0; j < treeCount; ++j) {
    const int t = firstTree + j;
    std::vector<int> outOfBag;
    for (int i = 0; i < x.nCases; ++i)
      if (x.inBag[std::int64_t(t) * x.nCases + i] == 0) outOfBag.push_back(i);
    // Such a tree takes no draws and leaves sums alone.
    if (outOfBag.empty()) {
      for (int g = 0; g < x.nGroups && treeIncrease != nullptr; ++g)
        treeIncrease[std::int64_t(j) * x.nGroups + g] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    ++treesWithOOB;
    const double baseline = treeError(x, t, outOfBag, x.caseData.data());
    std::int64_t offset = 0;
    for (int g = 0; g < x.nGroups; ++g) {
      const int size = x.groupSizes[g];
      std::fill(flagged.begin(), flagged.end(), 0);
      for (int m = 0; m < size; ++m) flagged[x.groupMembers[offset + m]] = 1;
      offset += size;
      std::vector<double> blocks;
      // Cells are gathered by ascending variable, not in member order, and the scatter below must
      // use the same order.
      for (int i : outOfBag)
        for (int v = 0; v < x.nVars; ++v)
          if (flagged[v]) blocks.push_back(x.caseData[std::int64_t(i) * x.nVars + v]);
      replayBlockShuffle(blocks, static_cast<int>(outOfBag.size()), size, draw);
      std::size_t k = 0;
      for (int i : outOfBag)
        for (int v = 0; v < x.nVars; ++v)
          if (flagged[v])
            std::memcpy(&permuted[std::int64_t(i) * x.nVars + v], &blocks[k++], sizeof(double));
      const double delta = treeError(x, t, outOfBag, permuted.data()) - baseline;
      sums[g] = delta + sums[g];
      if (treeIncrease != nullptr) treeIncrease[std::int64_t(j) * x.nGroups + g] = delta;
      for (int i : outOfBag)
        for (int v = 0; v < x.nVars; ++v)
          if (flagged[v])
            permuted[std::int64_t(i) * x.nVars + v] = x.caseData[std::int64_t(i) * x.nVars + v];
    }
  }
}
