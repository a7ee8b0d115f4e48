// Native helper of the benchmark: the walk floor. Two routines read a
// converted forest (the flat node arrays of a quorvane_forest) and the case
// data as one column-major matrix of doubles (factor columns as their level
// codes):
//
// - benchWalkRate() walks every out-of-bag case of every tree from the root
//   to its leaf, in case order, on trees packed in preorder (16 bytes a
//   node, the left daughter next to its parent), and reports the node visits
//   and the best time of `repeats` walks: the rate at which this machine
//   walks trees.
// - benchNeededVisits() counts the node visits an exact incremental
//   permutation method cannot avoid: each case's baseline walk, then for
//   every group the splits on the group along the baseline path, each
//   checked with the permuted partner's values, up to the first split the
//   partner sends the other way, and the walk from there to a leaf with
//   the group's values taken from the partner. A partner is drawn uniformly
//   from the tree's out-of-bag cases, as the partner of a case under a
//   random permutation is, so the counts are those of a random permutation
//   in expectation.
//
// The forest is read as the package checked it; a daughter outside its tree
// or a walk longer than the tree only marks the result as failed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::int32_t kLeaf = -1;

// var >= 0: numeric split on variable var, left when x <= point.
// var <= -2: split on categorical variable -2 - var, left when the bit of
// x's category code is set in the packed set `point`. kLeaf: a leaf.
struct PackedNode {
  double point;
  std::int32_t var;
  std::int32_t right;
};
static_assert(sizeof(PackedNode) == 16, "a packed node takes 16 bytes");

struct ForestArrays {
  const int *left;
  const int *right;
  const int *status;
  const int *splitVar;
  const double *splitPoint;
  const int *treeSize;
  const int *nCategories;
  int nTrees;
  int capacity;
  int nVars;
};

struct CaseData {
  const double *x;
  const int *inbag;
  std::int64_t nCases;
  double value(int var, std::int64_t i) const { return x[var * nCases + i]; }
};

inline bool goesLeft(const PackedNode &node, double x) {
  if (node.var >= 0) return x <= node.point;
  const int code = x >= 1.0 && x < 33.0 ? static_cast<int>(x) : 0;
  if (code == 0) return false;
  const auto set = static_cast<std::uint32_t>(node.point);
  return ((set >> (code - 1)) & 1u) != 0u;
}

inline int variableOf(const PackedNode &node) { return node.var >= 0 ? node.var : -2 - node.var; }

// Tree t in preorder; empty when its arrays do not form a tree.
std::vector<PackedNode> packTree(const ForestArrays &f, int t) {
  const std::int64_t offset = static_cast<std::int64_t>(t) * f.capacity;
  const int size = f.treeSize[t];
  std::vector<PackedNode> nodes;
  if (size < 1 || size > f.capacity) return nodes;
  nodes.reserve(size);
  // Pairs of (slot, packed index of the parent whose right daughter it is).
  std::vector<std::pair<int, int>> pending{{0, -1}};
  while (!pending.empty()) {
    const auto [slot, parent] = pending.back();
    pending.pop_back();
    if (slot < 0 || slot >= size || static_cast<int>(nodes.size()) >= size) return {};
    if (parent >= 0) nodes[parent].right = static_cast<std::int32_t>(nodes.size());
    const std::int64_t s = offset + slot;
    PackedNode node{f.splitPoint[s], kLeaf, 0};
    if (f.status[s] != kLeaf) {
      const int v = f.splitVar[s] - 1;
      if (v < 0 || v >= f.nVars) return {};
      node.var = f.nCategories[v] > 1 ? -2 - v : v;
      // A set that is no 32-bit word reads as the empty set, as goesLeft()
      // could not convert it.
      if (node.var < 0 && !(node.point >= 0.0 && node.point < 4294967296.0)) node.point = 0.0;
      pending.push_back({f.right[s] - 1, static_cast<int>(nodes.size())});
      pending.push_back({f.left[s] - 1, -1});
    }
    nodes.push_back(node);
  }
  return nodes;
}

std::vector<std::int64_t> outOfBag(const CaseData &d, int t) {
  std::vector<std::int64_t> cases;
  const int *counts = d.inbag + static_cast<std::int64_t>(t) * d.nCases;
  for (std::int64_t i = 0; i < d.nCases; ++i) {
    if (counts[i] == 0) cases.push_back(i);
  }
  return cases;
}

// Runs work(t, worker) for every tree on `threads` threads, trees handed
// out one at a time.
template <class Work>
void forEachTree(int nTrees, int threads, Work work) {
  std::atomic<int> next{0};
  auto loop = [&](int worker) {
    for (int t = next++; t < nTrees; t = next++) work(t, worker);
  };
  std::vector<std::thread> team;
  for (int w = 1; w < threads; ++w) team.emplace_back(loop, w);
  loop(0);
  for (auto &member : team) member.join();
}

struct PackedForest {
  std::vector<std::vector<PackedNode>> trees;
  std::vector<std::vector<std::int64_t>> oob;
  bool failed = false;
};

PackedForest packForest(const ForestArrays &f, const CaseData &d, int threads) {
  PackedForest packed;
  packed.trees.resize(f.nTrees);
  packed.oob.resize(f.nTrees);
  std::atomic<bool> failed{false};
  forEachTree(f.nTrees, threads, [&](int t, int) {
    packed.trees[t] = packTree(f, t);
    packed.oob[t] = outOfBag(d, t);
    if (packed.trees[t].empty()) failed = true;
  });
  packed.failed = failed;
  return packed;
}

// One case's walk: the packed indices of its path, root first, leaf last.
// False when the walk is longer than the tree.
bool baselinePath(const std::vector<PackedNode> &tree, const CaseData &d, std::int64_t i,
                  std::vector<std::int32_t> &path) {
  path.clear();
  std::int32_t k = 0;
  for (std::size_t step = 0; step < tree.size(); ++step) {
    path.push_back(k);
    const PackedNode &node = tree[k];
    if (node.var == kLeaf) return true;
    k = goesLeft(node, d.value(variableOf(node), i)) ? k + 1 : node.right;
    if (k <= 0 || k >= static_cast<std::int32_t>(tree.size())) return false;
  }
  return false;
}

// Nodes visited from `start` to a leaf by case i with the variables of
// group g read from the partner; 0 when the walk is longer than the tree.
std::int64_t rewalkVisits(const std::vector<PackedNode> &tree, const CaseData &d,
                          const int *groupOf, int g, std::int64_t i, std::int64_t partner,
                          std::int32_t start) {
  std::int32_t k = start;
  for (std::size_t step = 1; step <= tree.size(); ++step) {
    const PackedNode &node = tree[k];
    if (node.var == kLeaf) return static_cast<std::int64_t>(step);
    const int v = variableOf(node);
    k = goesLeft(node, d.value(v, groupOf[v] == g ? partner : i)) ? k + 1 : node.right;
    if (k <= 0 || k >= static_cast<std::int32_t>(tree.size())) return 0;
  }
  return 0;
}

struct Visits {
  std::int64_t baseline = 0;
  std::int64_t checks = 0;
  std::int64_t rewalks = 0;
  bool failed = false;
};

// The checks and the re-walk of case i for group g, whose splits lie at
// the path positions `positions` (ascending).
void countGroup(const std::vector<PackedNode> &tree, const CaseData &d, const int *groupOf, int g,
                std::int64_t i, std::int64_t partner, const std::vector<std::int32_t> &path,
                const std::int32_t *positions, int count, Visits &visits) {
  for (int k = 0; k < count; ++k) {
    const std::int32_t at = path[positions[k]];
    const PackedNode &node = tree[at];
    ++visits.checks;
    const bool wentLeft = path[positions[k] + 1] == at + 1;
    if (goesLeft(node, d.value(variableOf(node), partner)) == wentLeft) continue;
    const std::int64_t walked =
        rewalkVisits(tree, d, groupOf, g, i, partner, wentLeft ? node.right : at + 1);
    if (walked == 0) visits.failed = true;
    visits.rewalks += walked;
    return;
  }
}

void countTree(const std::vector<PackedNode> &tree, const std::vector<std::int64_t> &oob,
               const CaseData &d, const int *groupOf, int t, Visits &visits) {
  if (oob.empty()) return;
  std::mt19937_64 generator(0x5eed0000u + static_cast<std::uint64_t>(t));
  std::uniform_int_distribution<std::size_t> pick(0, oob.size() - 1);
  std::vector<std::int32_t> path;
  std::vector<std::pair<int, std::int32_t>> onGroups;
  std::vector<std::int32_t> positions;
  for (const std::int64_t i : oob) {
    if (!baselinePath(tree, d, i, path)) {
      visits.failed = true;
      return;
    }
    visits.baseline += static_cast<std::int64_t>(path.size());
    onGroups.clear();
    for (std::size_t k = 0; k + 1 < path.size(); ++k) {
      const int g = groupOf[variableOf(tree[path[k]])];
      if (g >= 0) onGroups.push_back({g, static_cast<std::int32_t>(k)});
    }
    std::sort(onGroups.begin(), onGroups.end());
    for (std::size_t first = 0; first < onGroups.size();) {
      const int g = onGroups[first].first;
      positions.clear();
      std::size_t last = first;
      for (; last < onGroups.size() && onGroups[last].first == g; ++last) {
        positions.push_back(onGroups[last].second);
      }
      countGroup(tree, d, groupOf, g, i, oob[pick(generator)], path, positions.data(),
                 static_cast<int>(positions.size()), visits);
      first = last;
    }
  }
}

// One walk of every out-of-bag case of every tree; the visits it made.
std::int64_t walkAll(const PackedForest &packed, const CaseData &d, int threads,
                     std::vector<std::int64_t> &sinks) {
  std::vector<std::int64_t> visits(threads, 0);
  forEachTree(static_cast<int>(packed.trees.size()), threads, [&](int t, int worker) {
    const PackedNode *nodes = packed.trees[t].data();
    std::int64_t made = 0;
    std::int64_t sink = 0;
    for (const std::int64_t i : packed.oob[t]) {
      std::int32_t k = 0;
      for (;;) {
        ++made;
        const PackedNode &node = nodes[k];
        if (node.var == kLeaf) break;
        k = goesLeft(node, d.value(variableOf(node), i)) ? k + 1 : node.right;
      }
      sink += k;
    }
    visits[worker] += made;
    sinks[worker] += sink;
  });
  std::int64_t total = 0;
  for (const std::int64_t v : visits) total += v;
  return total;
}

ForestArrays forestArrays(int *left, int *right, int *status, int *splitVar, double *splitPoint,
                          int *treeSize, int *nCategories, const int *dims) {
  return ForestArrays{left,     right,       status,  splitVar, splitPoint,
                      treeSize, nCategories, dims[0], dims[1],  dims[3]};
}

}  // namespace

// dims: trees, node capacity, cases, variables, threads, repeats.
// result: visits of one walk, best seconds, a sink that keeps the walks
// from being optimised away, and 1 when the forest could not be walked.
extern "C" void benchWalkRate(int *left, int *right, int *status, int *splitVar, double *splitPoint,
                              int *treeSize, int *nCategories, double *x, int *inbag, int *dims,
                              double *result) {
  const ForestArrays f =
      forestArrays(left, right, status, splitVar, splitPoint, treeSize, nCategories, dims);
  const CaseData d{x, inbag, dims[2]};
  const int threads = std::max(1, dims[4]);
  const PackedForest packed = packForest(f, d, threads);
  result[3] = packed.failed ? 1.0 : 0.0;
  if (packed.failed) return;
  std::vector<std::int64_t> sinks(threads, 0);
  double best = -1.0;
  std::int64_t visits = 0;
  for (int r = 0; r < std::max(1, dims[5]); ++r) {
    const auto started = std::chrono::steady_clock::now();
    visits = walkAll(packed, d, threads, sinks);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (best < 0.0 || took.count() < best) best = took.count();
  }
  std::int64_t sink = 0;
  for (const std::int64_t s : sinks) sink += s;
  result[0] = static_cast<double>(visits);
  result[1] = best;
  result[2] = static_cast<double>(sink);
}

// groupOf: each variable's group from 0, or -1 for a variable in none.
// result: baseline visits, checks, re-walk visits, and 1 when the forest
// could not be walked.
extern "C" void benchNeededVisits(int *left, int *right, int *status, int *splitVar,
                                  double *splitPoint, int *treeSize, int *nCategories, double *x,
                                  int *inbag, int *dims, int *groupOf, double *result) {
  const ForestArrays f =
      forestArrays(left, right, status, splitVar, splitPoint, treeSize, nCategories, dims);
  const CaseData d{x, inbag, dims[2]};
  const int threads = std::max(1, dims[4]);
  std::vector<Visits> perWorker(threads);
  std::atomic<bool> failed{false};
  forEachTree(f.nTrees, threads, [&](int t, int worker) {
    const std::vector<PackedNode> tree = packTree(f, t);
    if (tree.empty()) {
      failed = true;
      return;
    }
    countTree(tree, outOfBag(d, t), d, groupOf, t, perWorker[worker]);
  });
  Visits total;
  for (const Visits &v : perWorker) {
    total.baseline += v.baseline;
    total.checks += v.checks;
    total.rewalks += v.rewalks;
    total.failed = total.failed || v.failed;
  }
  result[0] = static_cast<double>(total.baseline);
  result[1] = static_cast<double>(total.checks);
  result[2] = static_cast<double>(total.rewalks);
  result[3] = failed || total.failed ? 1.0 : 0.0;
}
