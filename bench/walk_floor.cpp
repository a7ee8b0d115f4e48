// Native helper of the walk benchmark: the node visits an exact incremental
// method needs, and the rate at which this machine walks trees.
//
// For every tree and group the visits counted are those of the baseline
// walk of every out-of-bag case (one per split passed), the checks at the
// group's splits on each case's baseline path up to the first whose side
// the permuted values change, and the re-walk from the other daughter of
// that split to a leaf. The permutations come from a generator of this
// file: the counts are a property of the forest and the groups, the same
// in expectation for any generator. The rates are those of plain baseline
// walks, case after case, on the given number of threads: through the
// per-slot arrays, and through the engine's packed preorder nodes.
#include "engine.h"

#include <R_ext/RS.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace {

using quorvane::TreeView;

struct Forest {
  int nCases, nVars, nTrees, nodeCapacity;
  const double *x;
  const int *treeNodeCount, *left, *right, *nodeStatus, *splitVar, *inBag, *nCategories;
  const double *splitPoint;
  int maxCategories;

  TreeView tree(int t) const {
    const std::int64_t slot = static_cast<std::int64_t>(t) * nodeCapacity;
    return TreeView()
        .withDaughters(left + slot, right + slot, 1)
        .withNodes(nodeStatus + slot, splitPoint + slot, splitVar + slot, treeNodeCount[t])
        .withVariables(nCategories, nVars, maxCategories);
  }
  double value(int i, int v) const { return x[static_cast<std::int64_t>(v) * nCases + i]; }
  std::vector<int> outOfBag(int t) const {
    std::vector<int> oob;
    const int *column = inBag + static_cast<std::int64_t>(t) * nCases;
    for (int i = 0; i < nCases; ++i)
      if (column[i] == 0) oob.push_back(i);
    return oob;
  }
};

bool goesLeft(const TreeView &tree, int slot, double x) {
  const int v = tree.splitVar[slot] - 1;
  return tree.nCategories[v] == 1 ? x <= tree.splitPoint[slot]
                                  : quorvane::categoricalSplitSendsLeft(tree, slot, x);
}

// Walks case i from slot, the group's variables read from case partner;
// returns the splits passed.
double walkFrom(const Forest &f, const TreeView &tree, int slot, int i, int partner,
                const std::vector<char> &inGroup) {
  double visits = 0;
  while (!tree.isTerminal(slot)) {
    const int v = tree.splitVar[slot] - 1;
    slot = tree.daughter(slot, goesLeft(tree, slot, f.value(inGroup[v] ? partner : i, v))) - 1;
    ++visits;
  }
  return visits;
}

// visits[0] baseline, [1] checks at the group's splits, [2] re-walks.
void countTree(const Forest &f, int t, int nGroups, const int *groupSizes, const int *groupMembers,
               double *visits) {
  const TreeView tree = f.tree(t);
  const std::vector<int> oob = f.outOfBag(t);
  const int n = static_cast<int>(oob.size());
  std::vector<char> none(static_cast<std::size_t>(f.nVars), 0), inGroup = none;
  for (int k = 0; k < n; ++k) visits[0] += walkFrom(f, tree, 0, oob[k], oob[k], none);
  std::mt19937_64 generator(static_cast<std::uint64_t>(t) * 7919u + 17u);
  std::vector<int> partner(static_cast<std::size_t>(n));
  int firstMember = 0;
  for (int g = 0; g < nGroups; ++g) {
    std::fill(inGroup.begin(), inGroup.end(), 0);
    for (int m = 0; m < groupSizes[g]; ++m) inGroup[groupMembers[firstMember + m]] = 1;
    firstMember += groupSizes[g];
    std::iota(partner.begin(), partner.end(), 0);
    std::shuffle(partner.begin(), partner.end(), generator);
    for (int k = 0; k < n; ++k) {
      const int i = oob[k], j = oob[partner[k]];
      int slot = 0;
      while (!tree.isTerminal(slot)) {
        const int v = tree.splitVar[slot] - 1;
        const bool own = goesLeft(tree, slot, f.value(i, v));
        if (inGroup[v]) {
          ++visits[1];
          if (goesLeft(tree, slot, f.value(j, v)) != own) {
            visits[2] += walkFrom(f, tree, tree.daughter(slot, !own) - 1, i, j, inGroup);
            break;
          }
        }
        slot = tree.daughter(slot, own) - 1;
      }
    }
  }
}

// The baseline walks of every tree on `threads` threads, through the slot
// arrays or the packed nodes; returns seconds.
double timeBaselineWalks(const Forest &f, int threads, bool packed, double *sink) {
  std::vector<std::vector<int>> oob(static_cast<std::size_t>(f.nTrees));
  std::vector<quorvane::TreeShape> shapes(packed ? f.nTrees : 0);
  for (int t = 0; t < f.nTrees; ++t) {
    oob[t] = f.outOfBag(t);
    if (!packed) continue;
    shapes[t].reserve(f.treeNodeCount[t], f.treeNodeCount[t]);
    shapes[t].read(f.tree(t));
  }
  std::atomic<int> next{0};
  std::vector<double> sums(static_cast<std::size_t>(threads), 0.0);
  const std::vector<char> none(static_cast<std::size_t>(f.nVars), 0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> team;
  for (int w = 0; w < threads; ++w) {
    team.emplace_back([&, w] {
      for (int t = next++; t < f.nTrees; t = next++) {
        if (!packed) {
          const TreeView tree = f.tree(t);
          for (int i : oob[t]) sums[w] += walkFrom(f, tree, 0, i, i, none);
          continue;
        }
        const quorvane::PackedNode *nodes = shapes[t].nodes();
        for (int i : oob[t]) {
          int q = 0;
          while (!nodes[q].isLeaf()) {
            const quorvane::PackedNode &node = nodes[q];
            q = node.sendsLeft(f.value(i, node.variable), f.maxCategories) ? q + 1 : node.right();
            ++sums[w];
          }
        }
      }
    });
  }
  for (std::thread &member : team) member.join();
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  *sink = std::accumulate(sums.begin(), sums.end(), 0.0);
  return seconds.count();
}

}  // namespace

extern "C" void benchWalkFloor(int *dims, double *x, int *treeNodeCount, int *left, int *right,
                               int *nodeStatus, double *splitPoint, int *splitVar, int *inBag,
                               int *nCategories, int *groupSizes, int *groupMembers, double *visits,
                               double *seconds) {
  const Forest f{dims[0], dims[1],    dims[2],  dims[3], x,           treeNodeCount, left,
                 right,   nodeStatus, splitVar, inBag,   nCategories, splitPoint,    dims[4]};
  const int nGroups = dims[5], threads = dims[6];
  std::fill(visits, visits + 3, 0.0);
  for (int t = 0; t < f.nTrees; ++t) countTree(f, t, nGroups, groupSizes, groupMembers, visits);
  double walked = 0.0;
  seconds[0] = timeBaselineWalks(f, threads, false, &walked);
  seconds[1] = timeBaselineWalks(f, threads, true, &walked);
  visits[3] = walked;
}
