/*
 * Builds a complete random forest input, with data, trees, in-bag counts and groups, from one
 * seed. randomInput settles a Shape first, fills the case matrix and the response, drafts the
 * trees as linked nodes, and lays them out in the flat arrays once the largest tree has set the
 * capacity. The choices come from one TestRandom passed by reference, so adding, dropping or
 * reordering a draw changes what is drawn after it. Irregular input adds infinities, out-of-range
 * codes and unusual node statuses, yet every walk from a root still ends at a terminal node.
 */
#include "random_input.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// splitmix64: small, fast and the same on every platform.
class TestRandom {
 public:
  explicit TestRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // n must be at least 1; below(7) gives 0 to 6. The remainder favours small results, but by a
  // margin far too small to matter for ranges like these.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  // Both ends can come up: between(2, 4) is 2 + below(3).
  int between(int lo, int hi) { return lo + below(hi - lo + 1); }
  // The top 53 bits, as many as a double's significand holds, are scaled by 2^-53, so the result
  // can be 0 but stays below 1.
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  bool chance(double p) { return unit() < p; }
  // values must not be empty. A list written in the call is built before the choice is made, so a
  // randomNaN() in it takes its draws even when another entry is picked.
  template <class T>
  T pick(const std::vector<T> &values) {
    return values[below(static_cast<int>(values.size()))];
  }
  template <class T>
  void shuffle(std::vector<T> &values) {
    // Fisher-Yates from the end: each place swaps with one of the k entries up to and including
    // itself. A list of zero or one entry takes no draw.
    for (std::size_t k = values.size(); k > 1; --k)
      std::swap(values[k - 1], values[below(static_cast<int>(k))]);
  }

 private:
  std::uint64_t state_;
};

const double kInf = std::numeric_limits<double>::infinity();

double randomNaN(TestRandom &random) {
  if (random.chance(0.4)) return naReal();
  return nanWithPayload(random.next() & 0x7FFFFFFFFFFFFULL, random.chance(0.5));
}

// Garbage for slots a correct walk never reads.
int garbageInt(TestRandom &random) {
  return random.pick<int>({INT_MIN, -7, -1, 0, 3, 999, INT_MAX});
}
double garbageDouble(TestRandom &random) {
  return random.chance(0.3) ? randomNaN(random) : (random.unit() - 0.5) * 1e6;
}

// A variable with 1 category is numeric, one with more is categorical. maxCategories is at least
// the largest entry of categories, and for irregular input up to 2 above it.
struct Shape {
  int nCases, nVars, nClasses;
  std::vector<int> categories;  // per variable
  int maxCategories;
  bool irregular;
  int maxDepth;
};

struct DraftNode {
  bool split = false;
  int depth = 0;
  int var = 0;
  double point = 0.0;
  int left = -1, right = -1;  // draft indices
};

// Cell values and thresholds are drawn from the same short grid, so a value often equals the
// threshold it is compared with, which random reals would hardly do. Both zeros are in it.
const std::vector<double> kGrid = {-1.5, -1.0, -0.5, -0.0, 0.0, 0.5, 1.0, 2.0};

// Each test sees only what the earlier ones let through: for regular input about 8% of the values
// are NaN, 18% are reals in [-2, 2) and 74% come from the grid.
double numericValue(TestRandom &random, const Shape &shape) {
  if (random.chance(0.08)) return randomNaN(random);
  if (shape.irregular && random.chance(0.03)) return random.chance(0.5) ? kInf : -kInf;
  if (random.chance(0.2)) return (random.unit() - 0.5) * 4.0;
  return random.pick(kGrid);
}

double categoricalValue(TestRandom &random, const Shape &shape, int c) {
  if (shape.irregular && random.chance(0.12)) {
    return random.pick<double>({0.0, -0.0, -1.0, static_cast<double>(c + 1),
                                static_cast<double>(shape.maxCategories + 1), 1e10, -kInf, kInf,
                                randomNaN(random), 0.5});
  }
  // Valid codes are 1 to c; about one in ten gets a fraction, as 3.7 for 3.
  const double code = random.between(1, c);
  return random.chance(0.1) ? code + 0.7 : code;
}

double packedSet(TestRandom &random, const Shape &shape, int c) {
  // One bit for each category, at most 32: c = 3 keeps the low three bits, so the set is 0 to 7. A
  // double holds every 32-bit value exactly.
  const int usable = std::min(c, 32);
  double set = static_cast<double>(random.next() &
                                   ((usable == 32) ? 0xFFFFFFFFULL : ((1ULL << usable) - 1)));
  if (!shape.irregular || !random.chance(0.25)) return set;
  switch (random.below(7)) {
    case 0:  // a fraction acts as its whole part
      return set < 4294967295.0 ? set + 0.9 : set;
    case 1: {  // bits past the variable's categories, below maxCategories
      const int top = std::min(shape.maxCategories, 32);
      std::uint64_t bits = static_cast<std::uint64_t>(set);
      for (int j = usable; j < top; ++j)
        if (random.chance(0.5)) bits |= 1ULL << j;
      return static_cast<double>(bits);
    }
    case 2: {  // bits at or above maxCategories, ignored
      std::uint64_t bits = static_cast<std::uint64_t>(set);
      for (int j = std::min(shape.maxCategories, 32); j < 32; ++j)
        if (random.chance(0.5)) bits |= 1ULL << j;
      return static_cast<double>(bits);
    }
    case 3: return -1.0 - random.below(5);
    case 4: return randomNaN(random);
    // 2^32 and the two whole numbers after it, just too large for 32 bits.
    case 5: return 4294967296.0 + random.below(3);
    default: return random.chance(0.5) ? 1e30 : kInf;
  }
}

double threshold(TestRandom &random, const Shape &shape) {
  if (shape.irregular && random.chance(0.1))
    return random.pick<double>({randomNaN(random), kInf, -kInf});
  if (random.chance(0.2)) return (random.unit() - 0.5) * 4.0;
  return random.pick(kGrid);
}

// Grows a random binary tree of `target` nodes or fewer by splitting random
// leaves; node 0 is the root.
std::vector<DraftNode> growTree(TestRandom &random, const Shape &shape, int target) {
  std::vector<DraftNode> nodes(1);
  // Each split adds two nodes, so the size is odd: a target of 20 stops at 19, and a target of 1
  // or 2 leaves the root alone.
  while (static_cast<int>(nodes.size()) + 2 <= target) {
    std::vector<int> leaves;
    for (int k = 0; k < static_cast<int>(nodes.size()); ++k)
      if (!nodes[k].split && nodes[k].depth < shape.maxDepth) leaves.push_back(k);
    if (leaves.empty()) break;
    const int leaf = random.pick(leaves);
    DraftNode &node = nodes[leaf];
    node.split = true;
    node.var = random.below(shape.nVars);
    const int c = shape.categories[node.var];
    node.point = c > 1 ? packedSet(random, shape, c) : threshold(random, shape);
    node.left = static_cast<int>(nodes.size());
    node.right = node.left + 1;
    // Taken before emplace_back, which may move the vector's storage and leave the reference node
    // dangling.
    const int depth = node.depth + 1;
    nodes.emplace_back();
    nodes.back().depth = depth;
    nodes.emplace_back();
    nodes.back().depth = depth;
  }
  // A daughter redirected to a later node: two parents share a node (and the
  // old subtree becomes unreachable), yet every walk still ends, since every
  // daughter has a higher draft index than its parent.
  if (shape.irregular && nodes.size() >= 5 && random.chance(0.3)) {
    std::vector<int> splits;
    for (int k = 0; k < static_cast<int>(nodes.size()); ++k)
      if (nodes[k].split) splits.push_back(k);
    const int a = random.pick(splits);
    // A split node has its daughters behind it, so a + 1 is a valid index. b may turn out to be
    // the other daughter, and a walk through b may be longer than maxDepth.
    const int b = random.between(a + 1, static_cast<int>(nodes.size()) - 1);
    (random.chance(0.5) ? nodes[a].left : nodes[a].right) = b;
  }
  return nodes;
}

// Gives a slot a leaf's prediction and puts garbage in the fields that only a split uses.
// layOutTree calls it for every drafted node and overwrites the whole slot when the node is split.
// Both a class and a value are set, whichever kind of forest is built.
void fillTerminal(TestRandom &random, const Shape &shape, ImportanceInput &in, std::size_t slot) {
  in.nodeStatus[slot] = -1;
  in.splitVar[slot] = garbageInt(random);
  in.splitPoint[slot] = garbageDouble(random);
  in.leftChild[slot] = garbageInt(random);
  in.rightChild[slot] = garbageInt(random);
  in.nodeClass[slot] = random.between(1, shape.nClasses);
  double value = random.chance(0.5) ? random.pick<double>({-1.0, 0.0, 0.5, 1.0, 2.25, 3.0})
                                    : (random.unit() - 0.5) * 10.0;
  if (shape.irregular && random.chance(0.015))
    value = random.pick<double>({kInf, -kInf, -0.0, randomNaN(random)});
  in.nodeValue[slot] = value;
}

void fillGarbage(TestRandom &random, ImportanceInput &in, std::size_t slot) {
  in.nodeStatus[slot] = random.pick<int>({-1, 0, 1, 7});
  in.splitVar[slot] = garbageInt(random);
  in.splitPoint[slot] = garbageDouble(random);
  in.leftChild[slot] = garbageInt(random);
  in.rightChild[slot] = garbageInt(random);
  in.nodeClass[slot] = garbageInt(random);
  in.nodeValue[slot] = garbageDouble(random);
}

// Writes tree t: the root in slot 0, every other node (and, for irregular
// input, a few unreachable slots) in a random slot.
void layOutTree(TestRandom &random, const Shape &shape, ImportanceInput &in, int t,
                const std::vector<DraftNode> &nodes, int unreachable) {
  const int treeSize = static_cast<int>(nodes.size()) + unreachable;
  std::vector<int> slotOf(treeSize);
  for (int k = 0; k < treeSize; ++k) slotOf[k] = k;
  std::vector<int> rest(slotOf.begin() + 1, slotOf.end());
  random.shuffle(rest);
  std::copy(rest.begin(), rest.end(), slotOf.begin() + 1);

  const std::size_t o = static_cast<std::size_t>(t) * in.nodeCapacity;
  for (int k = 0; k < static_cast<int>(nodes.size()); ++k) {
    const std::size_t slot = o + slotOf[k];
    const DraftNode &node = nodes[k];
    fillTerminal(random, shape, in, slot);
    if (!node.split) continue;
    in.nodeStatus[slot] = shape.irregular ? random.pick<int>({1, 1, 0, 2, -2, 99}) : 1;
    in.splitVar[slot] = node.var + 1;
    in.splitPoint[slot] = node.point;
    // Stored daughters count from 1, as split variables do: a daughter in slot 4 is written as 5.
    in.leftChild[slot] = slotOf[node.left] + 1;
    in.rightChild[slot] = slotOf[node.right] + 1;
    in.nodeClass[slot] = garbageInt(random);
    in.nodeValue[slot] = garbageDouble(random);
  }
  for (int k = static_cast<int>(nodes.size()); k < treeSize; ++k) {
    const std::size_t slot = o + slotOf[k];
    fillGarbage(random, in, slot);
    // The category set-up reads the variable of every split slot.
    if (in.nodeStatus[slot] != -1 && random.chance(0.5))
      in.splitVar[slot] = random.between(1, shape.nVars);
  }
  // These slots lie beyond treeNodeCount[t], so a reader that goes too far meets garbage.
  for (int s = treeSize; s < in.nodeCapacity; ++s) fillGarbage(random, in, o + s);
  in.treeNodeCount[t] = treeSize;
}

void randomGroups(TestRandom &random, const Shape &shape, ImportanceInput &in) {
  const double u = random.unit();
  // About 8% of inputs have no group, 15% have one, and the rest have at least two.
  const int nGroups = u < 0.08 ? 0 : u < 0.23 ? 1 : random.between(2, shape.nVars > 8 ? 10 : 5);
  std::vector<std::vector<int>> groups;
  for (int g = 0; g < nGroups; ++g) {
    const int size =
        random.chance(0.1) ? 0 : random.between(1, std::min(shape.nVars, shape.nVars > 8 ? 6 : 4));
    std::vector<int> all(shape.nVars);
    for (int v = 0; v < shape.nVars; ++v) all[v] = v;
    random.shuffle(all);
    // Taking the front of a shuffled list gives distinct members within a group, while two groups
    // may still share variables.
    groups.emplace_back(all.begin(), all.begin() + size);
  }
  int largest = 0;
  for (const auto &group : groups) largest = std::max(largest, static_cast<int>(group.size()));
  // For irregular input the declared maximum may exceed the largest group by up to 2.
  setGroups(in, groups, largest + (shape.irregular ? random.below(3) : 0));
}

}  // namespace

ImportanceInput randomInput(std::uint64_t seed, ForestKind kind, bool irregular, bool large) {
  // The added term gives small and large inputs of one seed different streams. kind is not mixed
  // in, so with the other arguments equal both kinds share the shape and the case matrix and part
  // ways at the response.
  TestRandom random(seed * 0x2545F4914F6CDD1DULL + (large ? 29 : 17));
  Shape shape;
  shape.irregular = irregular;
  shape.maxDepth = large ? 12 : 7;
  const double sizeDraw = random.unit();
  if (large) {
    shape.nCases = random.between(50, 300);
    shape.nVars = random.between(5, 30);
  } else {
    shape.nCases = sizeDraw < 0.03 ? 0 : sizeDraw < 0.06 ? 1 : random.between(2, 30);
    shape.nVars = random.between(1, 7);
  }
  shape.nClasses = random.between(2, 4);
  shape.categories.resize(shape.nVars);
  shape.maxCategories = 1;
  for (int v = 0; v < shape.nVars; ++v) {
    int c = 1;
    if (random.chance(0.4))
      c = (irregular && random.chance(0.1)) ? random.between(30, 40) : random.between(2, 6);
    shape.categories[v] = c;
    shape.maxCategories = std::max(shape.maxCategories, c);
  }
  if (irregular) shape.maxCategories += random.below(3);

  ImportanceInput in;
  in.kind = kind;
  in.nCases = shape.nCases;
  in.nVars = shape.nVars;
  in.maxCategories = shape.maxCategories;
  in.reservedCount = garbageInt(random);
  in.nCategories = ExactArray<int>(shape.categories);

  in.caseData = ExactArray<double>(static_cast<std::size_t>(in.nCases) * in.nVars);
  for (int i = 0; i < in.nCases; ++i)
    for (int v = 0; v < in.nVars; ++v) {
      const int c = shape.categories[v];
      in.caseData[static_cast<std::size_t>(i) * in.nVars + v] =
          c > 1 ? categoricalValue(random, shape, c) : numericValue(random, shape);
    }

  if (kind == ForestKind::Classification) {
    in.classResponse = ExactArray<int>(in.nCases);
    for (int i = 0; i < in.nCases; ++i) in.classResponse[i] = random.between(1, shape.nClasses);
  } else {
    in.valueResponse = ExactArray<double>(in.nCases);
    // At most one response is NaN, in about a tenth of the regression inputs that have cases.
    const bool withNaN = random.chance(0.1);
    for (int i = 0; i < in.nCases; ++i)
      in.valueResponse[i] = random.chance(0.5) ? random.pick<double>({-1.0, 0.0, 0.5, 1.0, 3.0})
                                               : (random.unit() - 0.5) * 10.0;
    if (withNaN && in.nCases > 0) in.valueResponse[random.below(in.nCases)] = randomNaN(random);
  }

  in.nTrees = large ? random.between(3, 12) : random.chance(0.03) ? 0 : random.between(1, 6);
  std::vector<std::vector<DraftNode>> drafts;
  std::vector<int> unreachable;
  // Starting at 1 keeps nodeCapacity positive when there are no trees.
  int largest = 1;
  for (int t = 0; t < in.nTrees; ++t) {
    const int target = random.chance(0.1) ? 1
                       : large            ? random.between(20, 201)
                                          : random.between(3, 21);
    drafts.push_back(growTree(random, shape, target));
    unreachable.push_back(irregular && random.chance(0.3) ? random.between(1, 2) : 0);
    largest = std::max(largest, static_cast<int>(drafts.back().size()) + unreachable.back());
  }
  // All drafts are grown before any is laid out, because every tree's offset in the flat arrays
  // depends on this capacity.
  in.nodeCapacity = largest + random.below(4);
  const std::size_t slots = static_cast<std::size_t>(in.nTrees) * in.nodeCapacity;
  in.leftChild = ExactArray<int>(slots);
  in.rightChild = ExactArray<int>(slots);
  in.nodeStatus = ExactArray<int>(slots);
  in.splitPoint = ExactArray<double>(slots);
  in.splitVar = ExactArray<int>(slots);
  in.nodeClass = ExactArray<int>(slots);
  in.nodeValue = ExactArray<double>(slots);
  in.treeNodeCount = ExactArray<int>(in.nTrees);
  for (int t = 0; t < in.nTrees; ++t) layOutTree(random, shape, in, t, drafts[t], unreachable[t]);

  in.inBag = ExactArray<int>(static_cast<std::size_t>(in.nTrees) * in.nCases);
  for (int t = 0; t < in.nTrees; ++t) {
    // Every case of such a tree is in bag, which exercises the branch where a tree adds nothing.
    const bool noOOB = random.chance(0.12);
    const double pOOB = random.pick<double>({0.2, 0.4, 0.7});
    for (int i = 0; i < in.nCases; ++i) {
      const bool oob = !noOOB && random.chance(pOOB);
      // Only 0 means out of bag, so the in-bag counts include negative values and INT_MAX.
      in.inBag[static_cast<std::size_t>(t) * in.nCases + i] =
          oob ? 0 : random.pick<int>({1, 1, 1, 2, 3, -1, -7, INT_MAX});
    }
  }
  randomGroups(random, shape, in);
  return in;
}
