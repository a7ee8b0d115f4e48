// The importance engine: one tree at a time, the out-of-bag cases are walked
// once on the data as given. A group's permutation is then applied as an
// arrangement of the out-of-bag cases' rows (the block shuffle's partners).
// Only the splits on the group's variables can send a case elsewhere: at
// each of them, the cases passing it are asked which side their partner's
// values choose, and only a case that changes side is walked on from there,
// reading the group's variables from its partner. The case data are never
// written; every floating-point operation that forms a result is that of
// permuting the cells in place and predicting every case again.
//
// A Problem holds read-only views of one call's inputs and is shared by all
// workers; a TreeBaseline holds what a tree's groups share, built once and
// read by every thread computing a piece of the tree; a Worker holds the
// scratch of one thread's permuted walks. Where the partners
// come from is a policy (see shuffle.h), so the same walk serves R's
// generator drawn in place, partners drawn ahead by another thread, and the
// keyed generator.
#ifndef QUORVANE_ENGINE_H
#define QUORVANE_ENGINE_H

#include "forest.h"
#include "measure.h"
#include "scratch.h"
#include "shuffle.h"
#include "tree_loop.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <exception>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace quorvane {

enum Status { kOk = 0, kInvalid = 1, kNoMemory = 2 };

inline bool fitsInt(Index value) { return value >= 0 && value <= INT_MAX; }

// One node of a tree in the packed preorder layout the engine walks: 16
// bytes, so that a node costs one read and a tree of 4000 nodes fits in
// 64 kB. The left daughter is the next node; `link` holds the right
// daughter's preorder number above three flag bits. A split keeps its
// 0-based variable and its threshold, or for a categorical split the set
// of categories it sends left (a whole number below 2^32, exact in a
// double); a leaf keeps its slot, which the measures read, and lends its
// threshold to the sort of the cases by leaf.
struct PackedNode {
  double cut;
  std::int32_t variable;
  std::uint32_t link;

  static constexpr std::uint32_t kLeaf = 1u, kCategorical = 2u, kMissingLeft = 4u;
  static constexpr int kFlagBits = 3;

  bool isLeaf() const { return (link & kLeaf) != 0u; }
  bool sendsMissingLeft() const { return (link & kMissingLeft) != 0u; }
  int right() const { return static_cast<int>(link >> kFlagBits); }
  int slot() const { return variable; }

  // The side of a case with value x, decided as splitSendsLeft() decides it
  // on the slot arrays: a numeric split sends x <= cut left, a categorical
  // one the codes in its set; a missing value goes the way the split
  // learned, right by default. The missing direction is taken without a
  // branch, which a walk could not predict.
  bool sendsLeft(double x, int maxCategories) const {
    const bool left = (link & kCategorical) == 0u ? x <= cut
                                                  : maskSendsLeft(static_cast<std::uint32_t>(cut),
                                                                  categoryCode(x, maxCategories));
    return left | ((x != x) & sendsMissingLeft());
  }
};
static_assert(sizeof(PackedNode) == 16, "a packed node takes 16 bytes");

// Preorder numbers must leave the flag bits of a packed link free (and
// twice a preorder number, plus one, fits an int).
constexpr int kMaxPackedNodes = 1 << (31 - PackedNode::kFlagBits);

// The reachable part of one tree in depth-first preorder (left daughter
// first), packed. In a proper tree the leaves below node q are exactly the
// nodes numbered q ... subtreeEnd(q) - 1, so the cases passing a node form
// one run when cases are sorted by their leaf, and the left daughter's run
// ends where the right daughter's begins.
class TreeShape {
 public:
  // Room for trees of up to maxTreeSize nodes whose paths pass at most
  // maxDepth nodes; read() refuses deeper trees.
  void reserve(int maxTreeSize, int maxDepth) {
    const auto n = static_cast<std::size_t>(maxTreeSize);
    state_.resize((n + kStatesPerByte - 1) / kStatesPerByte);
    nodes_.resize(n);
    const auto depth = static_cast<std::size_t>(std::min(maxDepth, maxTreeSize));
    stackSlot_.resize(depth);
    stackNumber_.resize(depth);
    stackNext_.resize(depth);
  }

  // Reads the nodes reachable from the root, checking that every split has
  // a variable and daughters inside the tree, that categorical splits fit
  // the category range, and that no walk can cycle.
  bool read(const TreeView &tree) {
    if (tree.treeSize > kMaxPackedNodes) return false;
    std::fill(state_.begin(),
              state_.begin() + (tree.treeSize + kStatesPerByte - 1) / kStatesPerByte, 0);
    hasSharedNodes_ = false;
    reachable_ = 0;
    splits_ = 0;
    int depth = 0;
    if (!open(tree, 0, depth)) return false;
    while (depth > 0) {
      const int slot = stackSlot_[depth - 1];
      const int side = stackNext_[depth - 1]++;
      if (tree.isTerminal(slot) || side == 2) {
        setState(slot, kClosed);
        --depth;
        continue;
      }
      const int daughter = tree.daughter(slot, side == 0);
      if (!tree.hasNode(daughter)) return false;
      const int next = daughter - 1;
      if (state(next) == kOpen) return false;
      if (state(next) == kClosed) {
        hasSharedNodes_ = true;
        continue;
      }
      if (side == 1) linkRight(stackNumber_[depth - 1], reachable_);
      if (!open(tree, next, depth)) return false;
    }
    mostSplits_ = std::max(mostSplits_, splits_);
    return true;
  }

  // Whether a node has two parents: the cases below it then form no one
  // run, and the packed links do not describe the tree.
  bool hasSharedNodes() const { return hasSharedNodes_; }
  int reachable() const { return reachable_; }
  const PackedNode &node(int q) const { return nodes_[q]; }
  const PackedNode *nodes() const { return nodes_.data(); }
  // Lists the cases by the preorder number of their leaf, leafOf[k],
  // ascending within a leaf, and keeps in each leaf, whose threshold no walk
  // reads, where its run in byLeaf begins.
  void sortCasesByLeaf(const int *leafOf, int nCases, int *byLeaf) {
    for (int k = 0; k < nCases; ++k) nodes_[leafOf[k]].cut += 1.0;
    double end = 0.0;
    for (int q = 0; q < reachable_; ++q) {
      if (!nodes_[q].isLeaf()) continue;
      end += nodes_[q].cut;
      nodes_[q].cut = end;
    }
    for (int k = nCases - 1; k >= 0; --k) {
      PackedNode &leaf = nodes_[leafOf[k]];
      leaf.cut -= 1.0;
      byLeaf[static_cast<int>(leaf.cut)] = k;
    }
    sortedCases_ = nCases;
  }

  // Where the run of the cases below node q begins in the sorted list, q
  // up to reachable(), whose run is the end of the list: at the first leaf
  // below q, the next nodes down the left daughters.
  int runStart(int q) const {
    if (q == reachable_) return sortedCases_;
    while (!nodes_[q].isLeaf()) ++q;
    return static_cast<int>(nodes_[q].cut);
  }

  // The most nodes a path of the trees read so far has passed, and the
  // most reachable splits one of them has.
  int deepest() const { return deepest_; }
  int mostSplits() const { return mostSplits_; }
  // One past the last node below q: the right daughters from q on lead to
  // its last leaf.
  int subtreeEnd(int q) const {
    while (!nodes_[q].isLeaf()) q = nodes_[q].right();
    return q + 1;
  }

 private:
  enum : unsigned char { kUnseen, kOpen, kClosed };
  // Two bits of state_ for each slot, kUnseen zero.
  static constexpr int kStatesPerByte = 4;
  int state(int slot) const {
    return (state_[slot / kStatesPerByte] >> (2 * (slot % kStatesPerByte))) & 3;
  }
  void setState(int slot, int state) {
    unsigned char &byte = state_[slot / kStatesPerByte];
    const int shift = 2 * (slot % kStatesPerByte);
    byte = static_cast<unsigned char>((byte & ~(3 << shift)) | (state << shift));
  }

  bool open(const TreeView &tree, int slot, int &depth) {
    if (static_cast<std::size_t>(depth) == stackSlot_.size()) return false;
    if (!pack(tree, slot, nodes_[reachable_])) return false;
    setState(slot, kOpen);
    stackSlot_[depth] = slot;
    stackNumber_[depth] = reachable_;
    stackNext_[depth] = 0;
    splits_ += !nodes_[reachable_].isLeaf();
    ++reachable_;
    ++depth;
    deepest_ = std::max(deepest_, depth);
    return true;
  }

  static bool pack(const TreeView &tree, int slot, PackedNode &node) {
    if (tree.isTerminal(slot)) {
      node = PackedNode{0.0, slot, PackedNode::kLeaf};
      return true;
    }
    const std::uint32_t missing = tree.sendsMissingLeft(slot) ? PackedNode::kMissingLeft : 0u;
    if (!tree.hasVariable(tree.splitVar[slot])) return false;
    const int v = tree.splitVar[slot] - 1;
    const int categories = tree.nCategories[v];
    if (categories > 1 && categories > tree.maxCategories) return false;
    if (categories == 1) {
      node = PackedNode{tree.splitPoint[slot], v, missing};
    } else {
      const std::uint32_t set = leftCategoryMask(tree.splitPoint[slot], tree.maxCategories);
      node = PackedNode{static_cast<double>(set), v, PackedNode::kCategorical | missing};
    }
    return true;
  }

  void linkRight(int q, int right) {
    nodes_[q].link |= static_cast<std::uint32_t>(right) << PackedNode::kFlagBits;
  }

  std::vector<unsigned char> state_;
  std::vector<PackedNode> nodes_;
  std::vector<int> stackSlot_, stackNumber_;
  std::vector<unsigned char> stackNext_;
  bool hasSharedNodes_ = false;
  int reachable_ = 0;
  int splits_ = 0;
  int deepest_ = 0;
  int mostSplits_ = 0;
  int sortedCases_ = 0;
};

// One call's inputs. Variable v of case i is columns[v][i * caseStride]: a
// case-after-case matrix has columns[v] = data + v and stride nVars, R's
// columns (of a matrix or a data frame) stride 1. The daughters of slot s
// stand at left[s * childStride] and right[s * childStride] of each tree's
// slice.
struct Problem {
  int nCases = 0;
  int nVars = 0;
  int nTrees = 0;
  std::vector<const double *> columns;
  Index caseStride = 1;
  const int *left = nullptr;
  const int *right = nullptr;
  int childStride = 1;
  const int *nodeStatus = nullptr;
  const double *splitPoint = nullptr;
  const int *splitVar = nullptr;
  // Nonzero where a split sends missing values left; null: right everywhere.
  const std::uint8_t *missingLeft = nullptr;
  const int *treeNodeCount = nullptr;
  const int *nCategories = nullptr;
  int maxCategories = 1;
  int nGroups = 0;
  const int *groupSizes = nullptr;
  int maxGroupSize = 0;
  const int *groupMembers = nullptr;
  const int *inBag = nullptr;
  int nodeCapacity = 0;
  // Conditional permutation: the 0-based variables whose splits cut each
  // group's cells, conditioningSizes[g] of them for group g, group after
  // group; null for permutations among all out-of-bag cases.
  const int *conditioningSizes = nullptr;
  const int *conditioningMembers = nullptr;
  // Threads share a tree only when the baselines of one tree per thread
  // would take more than this and an eighth of the case data: below it the
  // waits of sharing a small tree cost more than the memory they save.
  double unsharedBaselineBytes = 16.0 * 1024 * 1024;

  // Set by check(): where each group's members start, the largest tree,
  // the largest out-of-bag count and, for conditional permutations, the
  // identity arrangement of as many cases, from which the cells are sorted.
  std::vector<Index> memberOffset, conditioningOffset;
  // The slot of a conditioning variable in each worker's cache of one
  // tree's ranks, or -1 (variables beyond the cache's room are ranked anew
  // for every group); nRankSlots slots.
  std::vector<int> rankSlot;
  int nRankSlots = 0;
  int maxTreeSize = 0;
  int maxTreeDepth = 0;  // the most nodes on a path from the root
  int maxSplits = 0;     // the most reachable splits of a tree
  int maxOOB = 0;
  std::vector<int> identity;

  // A case-after-case matrix, turned into columns by check().
  const double *rowMajorCases = nullptr;

  bool conditional() const { return conditioningSizes != nullptr; }
  int conditioningSize(int g) const {
    return conditional() ? static_cast<int>(conditioningOffset[g + 1] - conditioningOffset[g]) : 0;
  }

  Index slotOffset(int t) const { return static_cast<Index>(t) * nodeCapacity; }

  TreeView tree(int t) const {
    const Index slot = slotOffset(t);
    return TreeView()
        .withDaughters(left + slot * childStride, right + slot * childStride, childStride)
        .withNodes(nodeStatus + slot, splitPoint + slot, splitVar + slot, treeNodeCount[t])
        .withVariables(nCategories, nVars, maxCategories)
        .withMissingDirections(missingLeft != nullptr ? missingLeft + slot : nullptr);
  }

  const int *inBagColumn(int t) const { return inBag + static_cast<Index>(t) * nCases; }
  const double *cell(int i, int v) const { return columns[v] + static_cast<Index>(i) * caseStride; }
  double value(int i, int v) const { return *cell(i, v); }

  int outOfBagCount(int t) const {
    const int *column = inBagColumn(t);
    int n = 0;
    for (int i = 0; i < nCases; ++i) n += column[i] == 0;
    return n;
  }

  // The draws of R's generator tree t takes in "r" mode: one per out-of-bag
  // case for every group, whether the tree splits on the group or not.
  Index drawsOf(int t) const { return static_cast<Index>(outOfBagCount(t)) * nGroups; }

  // Checks every precondition the walk and the permutation rely on, for
  // trees firstTree ... firstTree + treeCount - 1, reading the trees on up
  // to `threads` threads; nothing is read outside the given lengths.
  Status check(int firstTree, int treeCount, int threads = 1) {
    if (!countsValid(firstTree, treeCount)) return kInvalid;
    try {
      if (rowMajorCases != nullptr) {
        columns.resize(static_cast<std::size_t>(nVars));
        for (int v = 0; v < nVars; ++v) columns[v] = rowMajorCases + v;
        caseStride = nVars;
      }
      if (columns.size() != static_cast<std::size_t>(nVars)) return kInvalid;
      if (!groupsValid() || !conditioningValid()) return kInvalid;
      maxTreeSize = 0;
      for (int t = firstTree; t < firstTree + treeCount; ++t) {
        if (treeNodeCount[t] < 1 || treeNodeCount[t] > nodeCapacity) return kInvalid;
        maxTreeSize = std::max(maxTreeSize, treeNodeCount[t]);
      }
      if (!readTrees(firstTree, treeCount, threads)) return kInvalid;
      identity.resize(conditional() ? static_cast<std::size_t>(maxOOB) : 0);
      std::iota(identity.begin(), identity.end(), 0);
      assignRankSlots();
    } catch (const std::exception &) {
      return kNoMemory;
    }
    return kOk;
  }

 private:
  // Reads every tree's shape, one shape's scratch for each thread, and
  // sets the largest depth, number of splits and out-of-bag count, which
  // do not depend on which thread read which tree; false for a tree that
  // cannot be walked.
  bool readTrees(int firstTree, int treeCount, int threads) {
    std::vector<TreeShape> shapes(
        static_cast<std::size_t>(std::max(1, std::min(threads, treeCount))));
    for (TreeShape &shape : shapes) shape.reserve(maxTreeSize, maxTreeSize);
    std::vector<int> oob(static_cast<std::size_t>(treeCount));
    std::atomic<bool> valid{true};
    const LoopResult read = forEachTree(
        treeCount, static_cast<int>(shapes.size()),
        [&](int k, int w) {
          if (!valid.load(std::memory_order_relaxed)) return;
          if (!shapes[w].read(tree(firstTree + k))) valid = false;
          oob[k] = outOfBagCount(firstTree + k);
        },
        [] { return false; });
    if (read.status == LoopResult::kFailed) std::rethrow_exception(read.error);
    if (!valid) return false;
    maxOOB = oob.empty() ? 0 : *std::max_element(oob.begin(), oob.end());
    maxTreeDepth = maxSplits = 0;
    for (const TreeShape &shape : shapes) {
      maxTreeDepth = std::max(maxTreeDepth, shape.deepest());
      maxSplits = std::max(maxSplits, shape.mostSplits());
    }
    return true;
  }

  bool countsValid(int firstTree, int treeCount) const {
    if (nCases < 0 || nVars < 1 || nTrees < 0 || nGroups < 0) return false;
    if (maxGroupSize < 0 || nodeCapacity < 0) return false;
    if (firstTree < 0 || treeCount < 0 || static_cast<Index>(firstTree) + treeCount > nTrees)
      return false;
    if (!fitsInt(static_cast<Index>(nCases) * nVars) ||
        !fitsInt(static_cast<Index>(nCases) * maxGroupSize) ||
        !fitsInt(static_cast<Index>(nTrees) * nCases) ||
        !fitsInt(static_cast<Index>(nTrees) * nodeCapacity * childStride))
      return false;
    if (maxCategories > 1 && !fitsInt(static_cast<Index>(nodeCapacity) * maxCategories))
      return false;
    for (int v = 0; v < nVars; ++v) {
      if (nCategories[v] < 1) return false;
    }
    return true;
  }

  bool groupsValid() {
    memberOffset.assign(static_cast<std::size_t>(nGroups) + 1, 0);
    Index offset = 0;
    for (int g = 0; g < nGroups; ++g) {
      if (groupSizes[g] < 0 || groupSizes[g] > maxGroupSize) return false;
      memberOffset[g] = offset;
      offset += groupSizes[g];
      if (!fitsInt(offset)) return false;
    }
    memberOffset[nGroups] = offset;
    // lastGroup holds g + 1 for the members of group g while it is checked.
    std::vector<int> lastGroup(static_cast<std::size_t>(nVars), 0);
    for (int g = 0; g < nGroups; ++g) {
      for (Index m = memberOffset[g]; m < memberOffset[g + 1]; ++m) {
        const int v = groupMembers[m];
        if (v < 0 || v >= nVars || lastGroup[v] == g + 1) return false;
        lastGroup[v] = g + 1;
      }
    }
    return true;
  }

  // The cache holds at most 2^24 ranks (64 MB) per worker.
  void assignRankSlots() {
    rankSlot.assign(conditional() ? static_cast<std::size_t>(nVars) : 0, -1);
    nRankSlots = 0;
    if (!conditional()) return;
    const Index room = (Index{1} << 24) / std::max(1, maxOOB);
    for (Index m = 0; m < conditioningOffset[nGroups] && nRankSlots < room; ++m) {
      int &slot = rankSlot[conditioningMembers[m]];
      if (slot < 0) slot = nRankSlots++;
    }
  }

  bool conditioningValid() {
    conditioningOffset.assign(static_cast<std::size_t>(nGroups) + 1, 0);
    if (!conditional()) return true;
    Index offset = 0;
    for (int g = 0; g < nGroups; ++g) {
      if (conditioningSizes[g] < 0 || conditioningSizes[g] > nVars) return false;
      conditioningOffset[g] = offset;
      offset += conditioningSizes[g];
      if (!fitsInt(offset)) return false;
    }
    conditioningOffset[nGroups] = offset;
    for (Index m = 0; m < offset; ++m) {
      if (conditioningMembers[m] < 0 || conditioningMembers[m] >= nVars) return false;
    }
    return true;
  }
};

// Asked between groups whether a worker should give up its tree.
struct NeverStop {
  bool operator()() const { return false; }
};

struct StopFlag {
  const std::atomic<bool> *flag;
  bool operator()() const { return flag->load(std::memory_order_relaxed); }
};

// The positions of the set bits of words[from ... to - 1], ascending,
// one at a time.
class SetBits {
 public:
  SetBits(const std::uint64_t *words, std::size_t from, std::size_t to)
      : words_(words), word_(from), end_(to) {}
  bool next(int &position) {
    while (bits_ == 0) {
      if (word_ == end_) return false;
      bits_ = words_[word_++];
    }
    position =
        static_cast<int>((word_ - 1) * 64 + static_cast<std::size_t>(__builtin_ctzll(bits_)));
    bits_ &= bits_ - 1;
    return true;
  }

 private:
  const std::uint64_t *words_;
  std::size_t word_, end_;
  std::uint64_t bits_ = 0;
};

// A case walked down a packed tree: its ordinal, the node it has reached,
// its row and the row its group's values are read from.
struct LaneWalk {
  int k, q, row, partner;
};

// What the visit of a tree reads and no group's permutation changes: the
// packed tree, its out-of-bag rows, the cases sorted by their baseline
// leaf, the splits by variable, and the measure with its baseline
// recorded. It is built once per tree in three steps, so that the threads
// that compute pieces of one tree share a single copy and can share its
// baseline walk too: begin() reads the tree; walkChunk() walks the cases
// of one chunk of rows, for every chunk in any order and on any thread;
// finish() records the baseline in the measure in case order, so that its
// sums do not depend on who walked which chunk. Only the const members are
// read once it is finished.
template <class Measure>
class TreeBaseline {
 public:
  TreeBaseline(const Problem &problem, const Measure &measure) : p_(problem), measure_(measure) {}

  // Obtains all room for the largest tree; throws std::bad_alloc when it
  // cannot.
  void reserve() {
    static const char *const kScratch = "a tree's shared baseline";
    shape_.reserve(p_.maxTreeSize, p_.maxTreeDepth);
    measure_.reserve(p_.maxOOB);
    const auto n = static_cast<std::size_t>(p_.maxOOB);
    for (std::vector<int> *v : {&leafOf_, &byLeaf_, &rowOf_}) sizeScratch(*v, n, kScratch);
    const std::size_t words = (static_cast<std::size_t>(p_.nCases) + 63) / 64;
    sizeScratch(outOfBag_, words, kScratch);
    sizeScratch(chunkFirstCase_, (words + kChunkWords - 1) / kChunkWords + 1, kScratch);
    sizeScratch(variableStart_, static_cast<std::size_t>(p_.nVars) + 1, kScratch);
    sizeScratch(variableSplits_, static_cast<std::size_t>(p_.maxSplits), kScratch);
    baselineErrors_.resize(static_cast<std::size_t>(measure_.components()));
  }

  // Marks tree t's out-of-bag rows and, unless there are none or no group
  // is asked for, reads the tree; returns the number of chunks to walk.
  // Throws when the tree cannot be read.
  int begin(int t) {
    tree_ = t;
    view_ = p_.tree(t);
    nOOB_ = markOutOfBag(t);
    if (nOOB_ == 0 || p_.nGroups == 0) return chunks_ = 0;
    if (!shape_.read(view_)) throw std::runtime_error("a tree that cannot be read");
    return chunks_ = static_cast<int>((outOfBag_.size() + kChunkWords - 1) / kChunkWords);
  }

  // The baseline leaf of the out-of-bag cases of chunk c, into leafOf_: a
  // preorder number, or a slot in a tree whose nodes have several parents.
  // The cases are taken in row order: neighbouring cases take mostly the
  // same splits, so the rows a case reads are mostly in the cache lines the
  // cases before it read.
  void walkChunk(int c) {
    const Problem &p = p_;
    const std::size_t firstWord = static_cast<std::size_t>(c) * kChunkWords;
    const std::size_t endWord = std::min(outOfBag_.size(), firstWord + kChunkWords);
    int *leafOf = leafOf_.data();
    if (shape_.hasSharedNodes()) {
      forEachOutOfBagIn(firstWord, endWord, chunkFirstCase_[c], [this, &p, leafOf](int k, int i) {
        leafOf[k] = walkBySlot([&p, i](int v) { return p.value(i, v); });
      });
    } else {
      SetBits rows(outOfBag_.data(), firstWord, endWord);
      int next = chunkFirstCase_[c];
      walkSideBySide(
          [&rows, &next](LaneWalk &walk) {
            int i = 0;
            if (!rows.next(i)) return false;
            walk = LaneWalk{next++, 0, i, i};
            return true;
          },
          [&p](const LaneWalk &walk, int v) { return p.cell(walk.row, v); },
          [leafOf](const LaneWalk &walk) { leafOf[walk.k] = walk.q; });
    }
  }

  // Once every chunk is walked: the measure's baseline, the cases by leaf
  // and the splits by variable.
  void finish() {
    if (chunks_ == 0) return;
    beginMeasureTree(measure_, p_.slotOffset(tree_), view_.treeSize);
    const int *leafOf = leafOf_.data();
    if (shape_.hasSharedNodes()) {
      forEachOutOfBag([this, leafOf](int k, int i) { measure_.recordBaseline(k, i, leafOf[k]); });
    } else {
      const PackedNode *nodes = shape_.nodes();
      forEachOutOfBag([this, leafOf, nodes](int k, int i) {
        measure_.recordBaseline(k, i, nodes[leafOf[k]].slot());
      });
      shape_.sortCasesByLeaf(leafOf, nOOB_, byLeaf_.data());
    }
    int *rowOf = rowOf_.data();
    forEachOutOfBag([rowOf](int k, int i) { rowOf[k] = i; });
    measure_.baselineErrors(nOOB_, baselineErrors_.data());
    indexSplitsByVariable();
  }

  // begin(), every chunk and finish() on this thread; returns the number
  // of out-of-bag cases.
  int build(int t) {
    const int chunks = begin(t);
    for (int c = 0; c < chunks; ++c) walkChunk(c);
    finish();
    return nOOB_;
  }

  int tree() const { return tree_; }
  int outOfBagCount() const { return nOOB_; }
  const TreeView &view() const { return view_; }
  const TreeShape &shape() const { return shape_; }
  const int *byLeaf() const { return byLeaf_.data(); }
  // rowOf()[k]: the row of out-of-bag case k.
  const int *rowOf() const { return rowOf_.data(); }
  const Measure &measure() const { return measure_; }
  const double *baselineErrors() const { return baselineErrors_.data(); }
  // The preorder numbers of the splits on variable v in ascending order:
  // split(s) for s from splitsFrom(v) up to splitsFrom(v + 1).
  int splitsFrom(int v) const { return variableStart_[v]; }
  int split(int s) const { return variableSplits_[s]; }
  int splitCount(int v) const { return variableStart_[v + 1] - variableStart_[v]; }

  // Calls f(k, i) for the out-of-bag cases in ascending row order i, k =
  // 0, 1, ...
  template <class F>
  void forEachOutOfBag(F f) const {
    forEachOutOfBagIn(0, outOfBag_.size(), 0, f);
  }

  // The walk from the root through the slots, for trees whose nodes have
  // several parents; returns the leaf's slot.
  template <class ValueOf>
  int walkBySlot(ValueOf valueOf) const {
    const TreeView &tree = view_;
    return findTerminal(tree, 0, valueOf, [&tree](int slot, double x) {
      return categoricalSplitSendsLeft(tree, slot, x);
    });
  }

  bool goesLeft(const PackedNode &node, double x) const {
    return node.sendsLeft(x, p_.maxCategories);
  }

  // Each node a walk visits reads a value that is seldom in the cache, and
  // one walk's reads depend on one another: kLanes walks advance together,
  // each level's reads asked for ahead of their use so that they are
  // fetched at once. start(walk) sets the next walk, false when none is
  // left; cellOf(walk, v) is where the walk reads variable v; done(walk)
  // takes a walk that has reached its leaf, in no particular order.
  template <class Start, class CellOf, class Done>
  void walkSideBySide(Start start, CellOf cellOf, Done done) const {
    LaneWalk lanes[kLanes];
    int nLanes = 0;
    while (nLanes < kLanes && start(lanes[nLanes])) ++nLanes;
    while (nLanes > 0) {
      // The prefetch stands here, not in a function of its own: GCC finds
      // such a function free of effects and drops the call.
      for (int l = 0; l < nLanes; ++l) __builtin_prefetch(nextRead(lanes[l], cellOf));
      for (int l = 0; l < nLanes;) {
        LaneWalk &walk = lanes[l];
        if (stepDown(walk, cellOf)) {
          ++l;
          continue;
        }
        done(walk);
        if (start(walk)) {
          ++l;
        } else {
          walk = lanes[--nLanes];
        }
      }
    }
  }

 private:
  // Rows are walked in chunks of 64 words of the out-of-bag bits (4096
  // rows), enough to share a tree's walk among many threads.
  static constexpr std::size_t kChunkWords = 64;
  static constexpr int kLanes = 32;

  // The value the walk reads next; at a leaf the walk itself, which is at
  // hand.
  template <class CellOf>
  const void *nextRead(const LaneWalk &walk, CellOf cellOf) const {
    const PackedNode &node = shape_.node(walk.q);
    if (node.isLeaf()) return &walk;
    return cellOf(walk, node.variable);
  }

  // One level down; false at a leaf.
  template <class CellOf>
  bool stepDown(LaneWalk &walk, CellOf cellOf) const {
    const PackedNode &node = shape_.node(walk.q);
    if (node.isLeaf()) return false;
    // Without a branch: either side is as likely, and a mispredicted branch
    // would throw away the reads of the lanes after it.
    const int left = goesLeft(node, *cellOf(walk, node.variable));
    walk.q = left * (walk.q + 1) + (1 - left) * node.right();
    return true;
  }

  // Sets the bits of tree t's out-of-bag rows in outOfBag_, notes the
  // first case of every chunk and returns their count.
  int markOutOfBag(int t) {
    std::fill(outOfBag_.begin(), outOfBag_.end(), 0);
    const int *column = p_.inBagColumn(t);
    int nOOB = 0;
    for (int i = 0; i < p_.nCases; ++i) {
      const auto word = static_cast<std::size_t>(i) / 64;
      if (i % 64 == 0 && word % kChunkWords == 0) chunkFirstCase_[word / kChunkWords] = nOOB;
      const std::uint64_t out = column[i] == 0 ? 1 : 0;
      outOfBag_[word] |= out << (i % 64);
      nOOB += static_cast<int>(out);
    }
    return nOOB;
  }

  template <class F>
  void forEachOutOfBagIn(std::size_t firstWord, std::size_t endWord, int firstCase, F f) const {
    SetBits rows(outOfBag_.data(), firstWord, endWord);
    for (int k = firstCase, i = 0; rows.next(i); ++k) f(k, i);
  }

  // variableSplits_ lists, for each variable, the preorder numbers of the
  // reachable splits on it in ascending order, from variableStart_[v].
  void indexSplitsByVariable() {
    std::fill(variableStart_.begin(), variableStart_.end(), 0);
    const int nNodes = shape_.reachable();
    const PackedNode *nodes = shape_.nodes();
    for (int q = 0; q < nNodes; ++q) {
      if (!nodes[q].isLeaf()) ++variableStart_[nodes[q].variable + 1];
    }
    for (int v = 0; v < p_.nVars; ++v) variableStart_[v + 1] += variableStart_[v];
    for (int q = 0; q < nNodes; ++q) {
      if (!nodes[q].isLeaf()) variableSplits_[variableStart_[nodes[q].variable]++] = q;
    }
    for (int v = p_.nVars; v > 0; --v) variableStart_[v] = variableStart_[v - 1];
    variableStart_[0] = 0;
  }

  const Problem &p_;
  Measure measure_;
  TreeShape shape_;
  TreeView view_;
  int tree_ = -1;
  int nOOB_ = 0;
  int chunks_ = 0;
  // One bit per row, set for the out-of-bag cases of the tree: a list of
  // their rows would take 32 bits for each, and they are always visited in
  // row order.
  std::vector<std::uint64_t> outOfBag_;
  std::vector<int> chunkFirstCase_;
  // leafOf_[k]: case k's baseline leaf (see walkChunk()); byLeaf_ the cases
  // sorted by it. rowOf_ lists the rows as well, once per shared tree, so
  // that a group whose splits move a few cases visits only those.
  std::vector<int> leafOf_, byLeaf_, rowOf_;
  std::vector<int> variableStart_, variableSplits_;
  std::vector<double> baselineErrors_;
};

// The scratch of one thread: what one group's permuted walk of a shared
// tree writes (restart marks, partner rows, the measure's permuted state,
// and the cells of a conditional permutation).
template <class Measure>
class Worker {
 public:
  using Permuted = typename PermutedPart<Measure>::Type;

  Worker(const Problem &problem, const Measure &measure)
      : p_(problem), measure_(PermutedPart<Measure>::of(measure)) {}

  // Obtains all scratch memory; throws std::bad_alloc when it cannot.
  // Out-of-bag cases are numbered k = 0 ... nOOB - 1 in every array here,
  // so the scratch grows with the largest out-of-bag count.
  void reserve() {
    static const char *const kScratch = "a worker thread's scratch";
    measure_.reserve(p_.maxOOB);
    const auto n = static_cast<std::size_t>(p_.maxOOB);
    sizeScratch(inGroup_, static_cast<std::size_t>(p_.nVars), kScratch);
    std::fill(inGroup_.begin(), inGroup_.end(), 0);
    for (std::vector<int> *v : {&caseNode_, &partnerRow_}) sizeScratch(*v, n, kScratch);
    sizeScratch(moved_, (n + 63) / 64, kScratch);
    std::fill(moved_.begin(), moved_.end(), 0);
    if (p_.conditional()) {
      for (std::vector<int> *v : {&cell_, &cellIndex_, &cellOrder_, &cellSorted_})
        sizeScratch(*v, n, kScratch);
      cellSpan_ = std::min<std::size_t>(
          std::max(4 * n, static_cast<std::size_t>(p_.maxTreeSize) + 2), INT_MAX - 2);
      sizeScratch(cellStart_, cellSpan_ + 1, kScratch);
      sizeScratch(cellCount_, cellSpan_ + 2, kScratch);
      sizeScratch(cuts_, static_cast<std::size_t>(p_.maxSplits), kScratch);
      sizeScratch(rankCache_, static_cast<std::size_t>(p_.nRankSlots) * n, kScratch);
      rankTree_.assign(static_cast<std::size_t>(p_.nRankSlots), -1);
      rankCount_.assign(static_cast<std::size_t>(p_.nRankSlots), 0);
    }
    permutedErrors_.resize(static_cast<std::size_t>(measure_.components()));
  }

  // The measure as the tree last visited left it.
  const Permuted &measure() const { return measure_; }

  // Permutes groups firstGroup ... endGroup - 1 of a finished tree and
  // writes, for each group g, the components' error increases to
  // increase[g * components ...]; the increases are the same whichever
  // groups a visit takes. Returns the number of out-of-bag cases; a tree
  // without any writes nothing and asks the shuffle for nothing. The
  // shuffle is asked for these groups in order. Returns -1 when stop()
  // turned true before the last group.
  template <class Shuffle, class Stop>
  int visitTreeGroups(const TreeBaseline<Measure> &tree, int firstGroup, int endGroup,
                      Shuffle &shuffle, double *increase, Stop stop) {
    const int nOOB = tree.outOfBagCount();
    if (nOOB == 0 || p_.nGroups == 0) return nOOB;
    tree_ = &tree;
    measure_ = PermutedPart<Measure>::of(tree.measure());
    std::fill(caseNode_.begin(), caseNode_.begin() + nOOB, kNoRestart);
    const int t = tree.tree();
    const double *baselineErrors = tree.baselineErrors();
    const int nComponents = measure_.components();
    for (int g = firstGroup; g < endGroup; ++g) {
      if (stop()) return -1;
      measure_.beginGroup();
      permuteGroup(t, g, nOOB, shuffle);
      measure_.permutedErrors(nOOB, permutedErrors_.data());
      for (int c = 0; c < nComponents; ++c) {
        increase[static_cast<Index>(g) * nComponents + c] = permutedErrors_[c] - baselineErrors[c];
      }
    }
    return nOOB;
  }

 private:
  template <class F>
  void forEachOutOfBag(F f) const {
    tree_->forEachOutOfBag(f);
  }

  bool goesLeft(const PackedNode &node, double x) const { return tree_->goesLeft(node, x); }

  // How many splits of the tree are on the group's variables.
  int countGroupSplits(Index firstMember, int groupSize) const {
    int n = 0;
    for (int m = 0; m < groupSize; ++m) n += tree_->splitCount(p_.groupMembers[firstMember + m]);
    return n;
  }

  template <class Shuffle>
  void permuteGroup(int t, int g, int nOOB, Shuffle &shuffle) {
    const int groupSize = p_.groupSizes[g];
    const Index firstMember = p_.memberOffset[g];
    // A group the tree does not split on moves nothing it reads: the
    // shuffle is told so, and may still take its draws.
    if (countGroupSplits(firstMember, groupSize) == 0) {
      shuffle.skip(t, g, nOOB);
      return;
    }
    // The shuffles only exchange entries, so arranging the rows of the
    // out-of-bag cases leaves each case its partner's row.
    std::copy(tree_->rowOf(), tree_->rowOf() + nOOB, partnerRow_.begin());
    arrangeGroup(t, g, nOOB, shuffle);

    for (int m = 0; m < groupSize; ++m) inGroup_[p_.groupMembers[firstMember + m]] = 1;
    if (tree_->shape().hasSharedNodes()) {
      forEachOutOfBag([this](int k, int i) { walkPermutedBySlot(k, i); });
    } else {
      for (int m = 0; m < groupSize; ++m) followDivergingCases(p_.groupMembers[firstMember + m]);
      walkDivergedCases(nOOB);
    }
    for (int m = 0; m < groupSize; ++m) inGroup_[p_.groupMembers[firstMember + m]] = 0;
  }

  // The group's arrangement: among all out-of-bag cases, or within the
  // cells of the tree's splits on the group's conditioning variables when
  // they cut the cases into more than one.
  template <class Shuffle>
  void arrangeGroup(int t, int g, int nOOB, Shuffle &shuffle) {
    if constexpr (Shuffle::kWithinCells) {
      const int nCells = p_.conditioningSize(g) > 0 ? cutIntoCells(t, g, nOOB) : 1;
      if (nCells > 1) {
        const CellList cells{cellOrder_.data(), cellStart_.data(), nCells};
        shuffle.arrangeWithinCells(t, g, nOOB, cells, partnerRow_.data());
        return;
      }
    }
    shuffle.arrange(t, g, nOOB, partnerRow_.data());
  }

  // The cells of the out-of-bag cases in the partition cut by every split
  // of the tree on the group's conditioning variables, taken in the given
  // order: a numeric variable by the rank of the case among its distinct
  // split points (a missing value where rankOfMissing() puts it), a
  // categorical one split by split in preorder, left before right. Cells
  // are numbered in the lexicographic order of those ranks, some of the
  // numbers possibly unused; cellOrder_ lists the ordinals cell after
  // cell, ascending within each, and cellStart_ where each begins (an empty
  // cell takes no draws).
  // Returns the count of cell numbers.
  int cutIntoCells(int t, int g, int nOOB) {
    std::fill(cell_.begin(), cell_.begin() + nOOB, 0);
    int nCells = 1;
    const Index first = p_.conditioningOffset[g];
    for (int m = 0; m < p_.conditioningSize(g); ++m) {
      const int v = p_.conditioningMembers[first + m];
      const int splitsFrom = tree_->splitsFrom(v), splitsTo = tree_->splitsFrom(v + 1);
      if (splitsFrom == splitsTo) continue;
      if (p_.nCategories[v] == 1) {
        const int nRanks = cachedRanks(t, v, splitsFrom, splitsTo, nOOB);
        nCells = combineCells(nOOB, nCells, nRanks);
      } else {
        for (int s = splitsFrom; s < splitsTo; ++s) {
          const PackedNode &node = tree_->shape().node(tree_->split(s));
          forEachOutOfBag([this, &node, v](int k, int i) {
            cellIndex_[k] = goesLeft(node, p_.value(i, v)) ? 0 : 1;
          });
          nCells = combineCells(nOOB, nCells, 2);
        }
      }
    }
    if (nCells > 1) listByCell(nOOB, nCells);
    return nCells;
  }

  // Numbers the cells by (old cell, cellIndex_) in one pass while the
  // numbers fit the scratch; else first drops the unused numbers, and
  // when that is not enough sorts the cases into their new cells.
  int combineCells(int nOOB, int nCells, int nIndices) {
    const auto span = static_cast<std::size_t>(nCells) * static_cast<std::size_t>(nIndices);
    if (span > cellSpan_) {
      nCells = dropUnusedCells(nOOB, nCells);
      if (static_cast<std::size_t>(nCells) * static_cast<std::size_t>(nIndices) > cellSpan_)
        return refineCells(nOOB, nCells, nIndices);
    }
    for (int k = 0; k < nOOB; ++k) cell_[k] = cell_[k] * nIndices + cellIndex_[k];
    return nCells * nIndices;
  }

  // Renumbers the cells in use 0, 1, ... in their order.
  int dropUnusedCells(int nOOB, int nCells) {
    std::fill(cellCount_.begin(), cellCount_.begin() + nCells, 0);
    for (int k = 0; k < nOOB; ++k) cellCount_[cell_[k]] = 1;
    int used = 0;
    for (int c = 0; c < nCells; ++c) {
      const int isUsed = cellCount_[c];
      cellCount_[c] = used;
      used += isUsed;
    }
    for (int k = 0; k < nOOB; ++k) cell_[k] = cellCount_[cell_[k]];
    return used;
  }

  // rankByCuts() of tree t, kept for the other groups conditioned on v.
  int cachedRanks(int t, int v, int splitsFrom, int splitsTo, int nOOB) {
    const int slot = p_.rankSlot[v];
    if (slot < 0) return rankByCuts(v, splitsFrom, splitsTo);
    int *cached = rankCache_.data() + static_cast<std::size_t>(slot) * p_.maxOOB;
    if (rankTree_[slot] == t) {
      std::copy(cached, cached + nOOB, cellIndex_.begin());
      return rankCount_[slot];
    }
    rankCount_[slot] = rankByCuts(v, splitsFrom, splitsTo);
    rankTree_[slot] = t;
    std::copy(cellIndex_.begin(), cellIndex_.begin() + nOOB, cached);
    return rankCount_[slot];
  }

  // cellIndex_[k]: how many of the distinct split points on numeric
  // variable v send case k right; a missing value takes rankOfMissing().
  // Returns the number of ranks.
  int rankByCuts(int v, int splitsFrom, int splitsTo) {
    int nCuts = 0;
    for (int s = splitsFrom; s < splitsTo; ++s)
      cuts_[nCuts++] = tree_->shape().node(tree_->split(s)).cut;
    std::sort(cuts_.begin(), cuts_.begin() + nCuts);
    nCuts = static_cast<int>(std::unique(cuts_.begin(), cuts_.begin() + nCuts) - cuts_.begin());
    const double *cutsBegin = cuts_.data(), *cutsEnd = cuts_.data() + nCuts;
    const int missingRank = rankOfMissing(splitsFrom, splitsTo, nCuts);
    forEachOutOfBag([this, v, cutsBegin, cutsEnd, missingRank](int k, int i) {
      const double x = p_.value(i, v);
      // x <= cut sends a case left, so the cuts below x send it right.
      cellIndex_[k] = x == x ? static_cast<int>(std::lower_bound(cutsBegin, cutsEnd, x) - cutsBegin)
                             : missingRank;
    });
    return std::max(nCuts, missingRank) + 1;
  }

  // The rank of a missing value among the sorted distinct cuts_[0 ... nCuts
  // - 1] of the splits listed from splitsFrom: the rank of the values that
  // take its sides, when the splits sending it right all cut below those
  // sending it left, and else nCuts + 1, a cell of its own.
  int rankOfMissing(int splitsFrom, int splitsTo, int nCuts) const {
    if (p_.missingLeft == nullptr) return nCuts;
    double lowestLeft = std::numeric_limits<double>::infinity();
    double highestRight = -std::numeric_limits<double>::infinity();
    for (int s = splitsFrom; s < splitsTo; ++s) {
      const PackedNode &node = tree_->shape().node(tree_->split(s));
      if (node.sendsMissingLeft()) {
        lowestLeft = std::min(lowestLeft, node.cut);
      } else {
        highestRight = std::max(highestRight, node.cut);
      }
    }
    if (!(highestRight < lowestLeft)) return nCuts + 1;
    return static_cast<int>(std::lower_bound(cuts_.data(), cuts_.data() + nCuts, lowestLeft) -
                            cuts_.data());
  }

  // Splits every cell by cellIndex_ (0 ... nIndices - 1), the new cells
  // numbered by (old cell, index); two stable counting sorts order the
  // ordinals so. Returns the number of cells.
  int refineCells(int nOOB, int nCells, int nIndices) {
    countingSort(nOOB, cellIndex_.data(), nIndices, p_.identity.data(), cellSorted_.data());
    countingSort(nOOB, cell_.data(), nCells, cellSorted_.data(), cellOrder_.data());
    int next = -1, lastCell = -1, lastIndex = -1;
    for (int r = 0; r < nOOB; ++r) {
      const int k = cellOrder_[r];
      if (cell_[k] != lastCell || cellIndex_[k] != lastIndex) {
        ++next;
        lastCell = cell_[k];
        lastIndex = cellIndex_[k];
      }
      cellSorted_[k] = next;
    }
    std::copy(cellSorted_.begin(), cellSorted_.begin() + nOOB, cell_.begin());
    return next + 1;
  }

  // The ordinals `from` in the order of key[k] (0 ... nKeys - 1), stable.
  void countingSort(int n, const int *key, int nKeys, const int *from, int *to) {
    std::fill(cellCount_.begin(), cellCount_.begin() + nKeys + 1, 0);
    for (int r = 0; r < n; ++r) ++cellCount_[key[from[r]] + 1];
    for (int c = 0; c < nKeys; ++c) cellCount_[c + 1] += cellCount_[c];
    for (int r = 0; r < n; ++r) to[cellCount_[key[from[r]]]++] = from[r];
  }

  void listByCell(int nOOB, int nCells) {
    countingSort(nOOB, cell_.data(), nCells, p_.identity.data(), cellOrder_.data());
    cellStart_[0] = 0;
    for (int c = 0; c < nCells; ++c) cellStart_[c + 1] = cellCount_[c];
  }

  // Where the cases passing split q stand in byLeaf: from begin to end,
  // those of the left daughter before leftEnd.
  struct SplitRun {
    int q, begin, leftEnd, end;
  };

  // Split s (in the order of the splits by variable) and its run.
  SplitRun runOfSplit(int s) const {
    const TreeShape &shape = tree_->shape();
    const int q = tree_->split(s);
    return SplitRun{q, shape.runStart(q), shape.runStart(shape.node(q).right()),
                    shape.runStart(shape.subtreeEnd(q))};
  }

  // A place in the runs of splits from ... to - 1, taken one after another;
  // the runs are found as the cursor reaches them, so that no list of them
  // is held.
  class RunCursor {
   public:
    RunCursor(const Worker &worker, int from, int to) : worker_(worker), s_(from), to_(to) {
      if (s_ < to_) {
        run_ = worker_.runOfSplit(s_);
        r_ = run_.begin - 1;
      }
    }
    // To the next place; false past the last run.
    bool next() {
      if (s_ == to_) return false;
      ++r_;
      while (r_ >= run_.end) {
        if (++s_ == to_) return false;
        run_ = worker_.runOfSplit(s_);
        r_ = run_.begin;
      }
      return true;
    }
    int place() const { return r_; }

   private:
    const Worker &worker_;
    int s_, to_;
    SplitRun run_{};
    int r_ = 0;
  };

  // The partners' values are rows far apart, and the runs of deep splits
  // short: each value is asked for this many places ahead of its use,
  // across the runs, so that several are fetched at once.
  static constexpr int kPartnersAhead = 32;

  const double *partnerValue(const double *column, Index stride, int k) const {
    return column + static_cast<Index>(partnerRow_[k]) * stride;
  }

  // Asks, at each split on variable v, the cases passing it which side
  // their partner's value chooses. Its baseline side is known from where
  // its leaf lies: the leaves of the left daughter come first in preorder.
  // Only the first split on a case's baseline path that sends it elsewhere
  // counts: it is walked on from there, and a case that keeps its side
  // everywhere keeps its leaf. The splits on the path of a case are
  // ancestors of one another, so the first is the one of the smallest
  // preorder number, whatever order the group's variables are visited in;
  // caseNode_[k] holds 2q + 1 when split q sends case k left instead of
  // right, 2q when right instead of left, and kNoRestart (above all) while
  // no split has. The splits of one variable come in preorder, so a case
  // is not asked again below a split that moved it.
  void followDivergingCases(int v) {
    const PackedNode *nodes = tree_->shape().nodes();
    const int *byLeaf = tree_->byLeaf();
    const double *column = p_.columns[v];
    const Index stride = p_.caseStride;
    const int from = tree_->splitsFrom(v), to = tree_->splitsFrom(v + 1);
    RunCursor ahead(*this, from, to);
    for (int a = 0; a < kPartnersAhead && ahead.next(); ++a)
      __builtin_prefetch(partnerValue(column, stride, byLeaf[ahead.place()]));
    for (int s = from; s < to; ++s) {
      const SplitRun run = runOfSplit(s);
      const int q = run.q;
      const PackedNode &node = nodes[q];
      for (int r = run.begin; r < run.end; ++r) {
        if (ahead.next()) __builtin_prefetch(partnerValue(column, stride, byLeaf[ahead.place()]));
        const int k = byLeaf[r];
        if (caseNode_[k] < 2 * q) continue;
        const bool goLeft = goesLeft(node, *partnerValue(column, stride, k));
        if (goLeft == (r < run.leftEnd)) continue;
        caseNode_[k] = 2 * q + (goLeft ? 1 : 0);
        moved_[static_cast<std::size_t>(k) / 64] |= std::uint64_t{1} << (k % 64);
      }
    }
  }

  // The moved cases walked on side by side; a finished walk leaves its leaf
  // in caseNode_, and the leaves are recorded afterwards in case order, as
  // the measure sums them. Only the words of moved_ are scanned, not every
  // out-of-bag case: on wide data a group's splits move a few cases of many.
  void walkDivergedCases(int nOOB) {
    const std::size_t words = (static_cast<std::size_t>(nOOB) + 63) / 64;
    SetBits moved(moved_.data(), 0, words);
    const Problem &p = p_;
    const int *inGroup = inGroup_.data();
    tree_->walkSideBySide([this, &moved](LaneWalk &walk) { return startWalk(moved, walk); },
                          [&p, inGroup](const LaneWalk &walk, int v) {
                            return p.cell(inGroup[v] ? walk.partner : walk.row, v);
                          },
                          [this](const LaneWalk &walk) { caseNode_[walk.k] = walk.q; });
    recordDivergedCases(words);
  }

  // The next moved case's walk, from the daughter its split sends it to.
  bool startWalk(SetBits &moved, LaneWalk &walk) const {
    int k = 0;
    if (!moved.next(k)) return false;
    const int q = caseNode_[k] / 2;
    const int restart = caseNode_[k] % 2 == 1 ? q + 1 : tree_->shape().node(q).right();
    walk = LaneWalk{k, restart, tree_->rowOf()[k], partnerRow_[k]};
    return true;
  }

  void recordDivergedCases(std::size_t words) {
    const int *rowOf = tree_->rowOf();
    const PackedNode *nodes = tree_->shape().nodes();
    SetBits moved(moved_.data(), 0, words);
    for (int k = 0; moved.next(k);) {
      measure_.recordPermuted(k, rowOf[k], nodes[caseNode_[k]].slot());
      caseNode_[k] = kNoRestart;
    }
    std::fill(moved_.begin(), moved_.begin() + static_cast<std::ptrdiff_t>(words), 0);
  }

  // Out-of-bag case k, row i, walked from the root with the group's
  // variables taken from the case whose block the arrangement gives it.
  void walkPermutedBySlot(int k, int i) {
    const int partner = partnerRow_[k];
    const int *inGroup = inGroup_.data();
    const Problem &p = p_;
    const int leaf = tree_->walkBySlot(
        [&p, inGroup, i, partner](int v) { return p.value(inGroup[v] ? partner : i, v); });
    measure_.recordPermuted(k, i, leaf);
  }

  const Problem &p_;
  Permuted measure_;
  const TreeBaseline<Measure> *tree_ = nullptr;
  std::vector<int> inGroup_;
  static constexpr int kNoRestart = INT_MAX;
  // caseNode_[k]: within a group, the split that moves case k (see
  // followDivergingCases), then the leaf its walk reaches; kNoRestart for
  // the others.
  std::vector<int> caseNode_, partnerRow_;
  // Bit k set while caseNode_[k] holds a restart or a walk's leaf.
  std::vector<std::uint64_t> moved_;
  std::vector<int> cell_, cellIndex_, cellOrder_, cellSorted_, cellStart_, cellCount_;
  std::vector<double> cuts_;
  std::vector<int> rankCache_, rankTree_, rankCount_;
  std::size_t cellSpan_ = 0;  // the cell numbers cellStart_ and cellCount_ hold
  std::vector<double> permutedErrors_;
};

}  // namespace quorvane

#endif
