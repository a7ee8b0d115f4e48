/*
 * Turns a stream of fuzzer bytes into the arguments of one call and, separately, derives from
 * those arguments whether the call has to be refused. decodeEntryInput() draws the counts, sizes
 * the arrays from them, then fills categories, groups, forest and data in that order, since splits
 * and case values depend on the category counts already stored. Mutations come last and damage an
 * input that was coherent until then. The position in the ByteSource is shared by the decoding
 * steps, so adding or reordering a draw changes what every later byte of a stored input means.
 * judgeEntryInput() reads no bytes: it judges the arrays as the mutations left them.
 */
#include "decode_input.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

namespace fuzz {

namespace {

// Deterministic junk for fields no walk may read (unused slots, the
// daughters and variables of terminal nodes).
int junkInt(std::int64_t k) {
  // The product is cut to its low 32 bits; as the multiplier is odd, different k below 2^32 give
  // different results. No fuzzer byte is spent, and the same k gives the same junk on every run.
  return static_cast<int>(static_cast<std::uint32_t>(k * 2654435761u) ^ 0x5bd1e995u);
}
// The factor takes any junkInt() of magnitude 215 or more beyond the int range.
double junkDouble(std::int64_t k) { return static_cast<double>(junkInt(k)) * 1e7; }

// v + d without overflow, saturated at the int limits.
int shifted(int v, int d) {
  // The sum is formed in 64 bits, so shifted(INT_MAX, 1) stays INT_MAX where a plain int addition
  // would overflow.
  return static_cast<int>(std::clamp<std::int64_t>(std::int64_t(v) + d, INT_MIN, INT_MAX));
}

// Variable numbers in the trees count from 1, nCategories from 0; the caller must pass a number in
// 1 ... nVars, as nothing is checked here.
bool isCategorical(const VariableInfo &vars, int variableNumber) {
  return vars.nCategories[variableNumber - 1] > 1;
}

// A packed category set of the variable's categories (never more than 32,
// never past maxCategories), sometimes with a fraction that truncation drops.
double packedSet(ByteSource &in, int nCategories, int maxCategories) {
  int width = std::min(nCategories, 32);
  width = std::min(width, std::max(maxCategories, 0));
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for the full width. Three
  // categories give (1 << 3) - 1 = 7, so sets 0 ... 7; width 0 gives the mask 0 and the empty set.
  const std::uint32_t mask = width >= 32 ? 0xffffffffu : (1u << width) - 1u;
  const double set = static_cast<double>(in.word() & mask);
  return in.below(4) == 0 ? set + 0.5 : set;
}

// Writes status, variable and split point but not the daughters, which the caller must set. It
// needs nVars >= 1, because upTo() takes a remainder by it.
void makeSplit(ByteSource &in, const TreeArrays &tree, int slot, const VariableInfo &vars) {
  tree.status[slot] = in.below(6) == 0 ? 1 + in.below(100) : 1;  // any value but -1 splits
  const int v = 1 + in.upTo(vars.nVars);
  tree.var[slot] = v;
  // The kind of split point follows the variable just drawn: a packed set for a categorical one, a
  // plain threshold otherwise.
  tree.point[slot] = isCategorical(vars, v)
                         ? packedSet(in, vars.nCategories[v - 1], vars.maxCategories)
                         : in.value();
}

// Daughters of successive slots lie `stride` entries apart: with stride 2, slot 3 has its left
// daughter at left[6]. The index is computed in 64 bits, and the reference lets callers assign
// through it.
int &leftOf(const TreeArrays &tree, int slot) {
  return tree.left[std::int64_t(slot) * tree.stride];
}
int &rightOf(const TreeArrays &tree, int slot) {
  return tree.right[std::int64_t(slot) * tree.stride];
}

// Draws only for the output arrays the tree has, so the bytes used per slot depend on which
// pointers are set. Classes are 0 ... 3, the same range decodeData() gives the responses.
void setOutput(ByteSource &in, const TreeArrays &tree, int slot) {
  if (tree.nodeClass != nullptr) tree.nodeClass[slot] = in.below(4);
  if (tree.nodeValue != nullptr) tree.nodeValue[slot] = in.value();
}

}  // namespace

// Builds a tree that is well formed from the root down. Every slot starts as a terminal node; then
// leaves are split one by one, each split taking two slots from a shuffled pool. A slot leaves the
// pool once, so no reachable node has two parents or lies on a cycle. With treeSize 5 the pool
// holds 4 slots, enough for two splits and three leaves.
void growTree(ByteSource &in, const TreeArrays &tree, int treeSize, const VariableInfo &vars) {
  if (treeSize < 1) return;
  for (int s = 0; s < treeSize; ++s) {
    tree.status[s] = -1;
    leftOf(tree, s) = junkInt(3 * s);
    rightOf(tree, s) = junkInt(3 * s + 1);
    tree.var[s] = junkInt(3 * s + 2);
    tree.point[s] = junkDouble(s);
    setOutput(in, tree, s);
  }
  // Without variables no split can be drawn, and upTo(0) would divide by zero; the tree stays a
  // lone terminal root.
  if (vars.nVars < 1) return;

  // Slot 0 is the root and stays out of the pool, so no reachable split gets it as a daughter.
  std::vector<int> pool;
  for (int s = 1; s < treeSize; ++s) pool.push_back(s);
  // A Fisher-Yates shuffle, so daughters need not follow their parent in slot order.
  for (int k = static_cast<int>(pool.size()) - 1; k > 0; --k)
    std::swap(pool[k], pool[in.upTo(k + 1)]);

  std::vector<int> leaves{0};
  // Growth also ends when the bytes run out: byte() then yields 0, and 0 % 8 is 0.
  while (pool.size() >= 2 && in.byte() % 8 != 0) {
    const int pick = in.upTo(static_cast<std::int64_t>(leaves.size()));
    const int slot = leaves[pick];
    // The last leaf fills the gap, which removes the picked one without shifting the others; the
    // order of the leaves does not matter.
    leaves[pick] = leaves.back();
    leaves.pop_back();
    makeSplit(in, tree, slot, vars);
    const int left = pool.back();
    pool.pop_back();
    const int right = pool.back();
    pool.pop_back();
    // Daughters are stored counting from 1, so slot 4 is written as 5.
    leftOf(tree, slot) = left + 1;
    rightOf(tree, slot) = right + 1;
    leaves.push_back(left);
    leaves.push_back(right);
  }
  // Slots left over are unreachable; some carry splits, whose daughters may
  // point anywhere in the tree, cycles included.
  for (int slot : pool) {
    if (in.below(2) == 0) continue;
    makeSplit(in, tree, slot, vars);
    leftOf(tree, slot) = 1 + in.upTo(treeSize);
    rightOf(tree, slot) = 1 + in.upTo(treeSize);
  }
}

// Unlike growTree() this promises no structure: daughters may be shared, cyclic or out of range,
// and treeBreaksPreconditions() has to find out which.
void rawTree(ByteSource &in, const TreeArrays &tree, int treeSize, const VariableInfo &vars) {
  for (int s = 0; s < treeSize; ++s) {
    const std::uint8_t b = in.byte();
    // A multiple of 4 becomes a signed status such as 0, 4 or, from 252, -4, but not -1, since 255
    // is no multiple of 4. The other bytes give a plain split or a terminal node.
    tree.status[s] =
        b % 4 == 0 ? static_cast<int>(static_cast<std::int8_t>(b)) : (b % 4 == 1 ? 1 : -1);
    // The nominal range already reaches one step past the valid 1 ... treeSize on either side; the
    // hostile flag adds the int limits and their like.
    leftOf(tree, s) = in.intIn(0, shifted(treeSize, 1), true);
    rightOf(tree, s) = in.intIn(0, shifted(treeSize, 1), true);
    tree.var[s] = in.intIn(0, shifted(vars.nVars, 1), true);
    tree.point[s] = in.value();
    setOutput(in, tree, s);
  }
}

// Walks depth first from the root with an explicit stack and reports the first violation a walk
// could meet. Faults in unreachable slots do not count, which is why growTree() may leave cycles
// there. The caller must ensure treeSize >= 1, as slot 0 is read at once.
bool treeBreaksPreconditions(const TreeArrays &tree, int treeSize, const VariableInfo &vars) {
  enum : unsigned char { kUnseen, kOnPath, kDone };
  std::vector<unsigned char> state(static_cast<std::size_t>(treeSize), kUnseen);
  std::vector<std::pair<int, int>> path;  // slot, next side to follow
  // Checks a split's variable before the node goes on the path. Terminal nodes skip the check
  // because their variable is junk. A numeric variable, with one category, passes even when
  // maxCategories is 0.
  const auto enter = [&](int slot) {
    if (tree.status[slot] != -1) {
      const int v = tree.var[slot];
      if (v < 1 || v > vars.nVars) return false;
      const int categories = vars.nCategories[v - 1];
      if (categories > 1 && categories > vars.maxCategories) return false;
    }
    state[slot] = kOnPath;
    path.emplace_back(slot, 0);
    return true;
  };
  if (!enter(0)) return true;
  while (!path.empty()) {
    // These references point into `path`, which enter() may reallocate. The side is therefore
    // advanced before enter() is called, and neither name is used afterwards.
    auto &[slot, side] = path.back();
    if (tree.status[slot] == -1 || side == 2) {
      state[slot] = kDone;
      path.pop_back();
      continue;
    }
    const int daughter = side++ == 0 ? leftOf(tree, slot) : rightOf(tree, slot);
    // The range test must come first, as the daughter indexes `state` next.
    if (daughter < 1 || daughter > treeSize) return true;
    // A daughter still on the path is an ancestor or the node itself, so a walk could go round for
    // ever. With the root on the path, a daughter of 1 is such a case.
    if (state[daughter - 1] == kOnPath) return true;
    // A finished daughter reached again is shared, not cyclic; skipping it keeps the work linear
    // in the number of slots.
    if (state[daughter - 1] == kDone) continue;
    if (!enter(daughter - 1)) return true;
  }
  return false;
}

namespace {

// The factor enters the limit and the budget only; leftChild and rightChild are each allocated
// with one entry per slot.
int childFactor(const EntryInput &x) { return x.regression() ? 1 : 2; }

bool countsBreakLimits(const EntryInput &x) {
  // Zero is allowed for every count but nVars. Negative counts return here, so the products below
  // have no negative factor among these.
  if (x.nCases < 0 || x.nVars < 1 || x.nTrees < 0 || x.nGroups < 0 || x.nodeCapacity < 0 ||
      x.maxGroupSize < 0)
    return true;
  // Products are formed in 64 bits: 46341 * 46341 is 2147488281, just past INT_MAX. Even twice the
  // product of two int maxima stays below 2^63.
  if (!fitsInt(std::int64_t(x.nCases) * x.nVars) ||
      !fitsInt(std::int64_t(x.nCases) * x.maxGroupSize) ||
      !fitsInt(std::int64_t(x.nTrees) * x.nCases) ||
      !fitsInt(std::int64_t(childFactor(x)) * x.nTrees * x.nodeCapacity))
    return true;
  // An empty chunk at the very end passes: firstTree 10 and treeCount 0 with 10 trees.
  return x.chunked &&
         (x.firstTree < 0 || x.treeCount < 0 || std::int64_t(x.firstTree) + x.treeCount > x.nTrees);
}

// The lengths the argument tables give for the declared counts.
struct Lengths {
  std::int64_t cases, cells, slots, childEntries, trees, vars, groups, inBag, treeIncrease;
};

Lengths lengthsOf(const EntryInput &x) {
  Lengths n;
  n.cases = lengthOf(x.nCases);
  n.cells = lengthOf(x.nCases, x.nVars);
  n.slots = lengthOf(x.nTrees, x.nodeCapacity);
  n.childEntries = lengthOf(std::int64_t(childFactor(x)) * x.nTrees, x.nodeCapacity);
  n.trees = lengthOf(x.nTrees);
  n.vars = lengthOf(x.nVars);
  n.groups = lengthOf(x.nGroups);
  n.inBag = lengthOf(x.nCases, x.nTrees);
  n.treeIncrease = x.chunked ? lengthOf(x.nGroups, x.treeCount) : 0;
  return n;
}

bool overBudget(const EntryInput &x) {
  const Lengths n = lengthsOf(x);
  for (std::int64_t len : {n.cases, n.cells, n.slots, n.childEntries, n.trees, n.vars, n.groups,
                           n.inBag, n.treeIncrease}) {
    if (len > kMaxElements) return true;
  }
  // Every tree costs each group up to a pass over the cells, the variables
  // and the nodes.
  const std::int64_t perTree = n.cells + n.vars + lengthOf(x.nodeCapacity);
  // Counting at least one group keeps the estimate from vanishing when there are none. The largest
  // ordinary counts, 10 trees, 6 groups, 48 cases, 10 variables and 40 nodes, give 10 * 6 * (480 +
  // 10 + 40) = 31800, far below 2^24.
  return n.trees * std::max<std::int64_t>(n.groups, 1) * perTree > (std::int64_t(1) << 24);
}

// importance is an output of nGroups entries that a rejected call fills
// with NaN, so nGroups never outgrows the budget.
void clampGroupCount(EntryInput &x) {
  if (x.nGroups > 4096) x.nGroups &= 63;
}

void clampHugeCounts(EntryInput &x) {
  for (int *count :
       {&x.nCases, &x.nVars, &x.nTrees, &x.nodeCapacity, &x.nGroups, &x.firstTree, &x.treeCount}) {
    // The mask keeps the low six bits: 46341 becomes 5 and 1 << 16 becomes 0. So nVars can drop to
    // 0, and the limits have to be tested again afterwards.
    if (*count > 4096) *count &= 63;
  }
}

// An array whose length is over the budget can only belong to a call that
// the counts alone condemn; it is then a block of length 0.
std::int64_t budgeted(std::int64_t length) { return length > kMaxElements ? 0 : length; }

void fillRaw(ByteSource &in, ExactArray<int> &a) {
  for (std::size_t k = 0; k < a.size(); ++k) a[k] = in.intIn(-1, 8, true);
}
void fillRaw(ByteSource &in, ExactArray<double> &a) {
  for (std::size_t k = 0; k < a.size(); ++k) a[k] = in.value();
}

// Most variables numeric, the others with 2 to 40 categories; maxCategories
// at or a little above the largest count, or hostile when that is allowed.
void decodeCategories(ByteSource &in, bool hostile, EntryInput &x) {
  // Starting at 1 keeps the ordinary maxCategories at 1 or more even if all variables are numeric.
  int largest = 1;
  for (int v = 0; v < x.nVars; ++v) {
    const std::uint8_t b = in.byte();
    x.nCategories[v] = b < 160 ? 1 : 2 + b % 39;
    largest = std::max(largest, x.nCategories[v]);
  }
  const std::uint8_t b = in.byte();
  // hostileCount() uses the low four bits, so 0xF5 picks entry 5, 1 << 30. A hostile maximum may
  // lie below a variable's count, which makes a reachable split on that variable a violation.
  x.maxCategories = hostile && b >= 0xF0 ? ByteSource::hostileCount(b) : largest + b % 3;
}

void decodeGroups(ByteSource &in, const Mode &mode, bool maxGroupSizeGiven, EntryInput &x) {
  std::int64_t sum = 0, positiveSum = 0;
  int largest = 0;
  for (int g = 0; g < x.nGroups; ++g) {
    int size = in.count(x.nVars, mode.hostileCounts);
    // Only positive sizes count towards the budget, so a negative size cannot make room for a huge
    // one.
    if (size > 0 && positiveSum + size > kMaxElements) size &= 15;
    x.groupSizes[g] = size;
    sum += size;
    positiveSum += std::max(size, 0);
    largest = std::max(largest, size);
  }
  // This sets maxGroupSize after the count limits were tested, one reason why judgeEntryInput()
  // tests them again.
  if (!maxGroupSizeGiven) x.maxGroupSize = largest + in.below(2);

  // Negative sizes shorten the array: sizes 3 and -2 leave room for one member. The loops below
  // therefore stop at the array's end as well as at each group's size.
  x.groupMembers.allocate(std::max<std::int64_t>(sum, 0));
  std::vector<int> order(static_cast<std::size_t>(x.nVars));
  std::size_t next = 0;
  for (int g = 0; g < x.nGroups && next < x.groupMembers.size(); ++g) {
    for (int v = 0; v < x.nVars; ++v) order[v] = v;
    for (int m = 0; m < x.groupSizes[g] && next < x.groupMembers.size(); ++m) {
      if (m < x.nVars) {
        // A partial shuffle draws the members without repeats within the group. The order is reset
        // for each group, so groups may overlap. Members count from 0, unlike the variables in the
        // trees.
        std::swap(order[m], order[m + in.upTo(x.nVars - m)]);
        x.groupMembers[next++] = order[m];
      } else {
        // Past nVars members the permutation is used up, so repeats are unavoidable and any value
        // will do.
        x.groupMembers[next++] = in.intIn(0, x.nVars - 1, true);
      }
    }
  }
}

void decodeForest(ByteSource &in, const Mode &mode, EntryInput &x) {
  const VariableInfo vars = x.variables();
  // The whole arrays are filled first, so slots between a tree's size and nodeCapacity hold junk
  // as well.
  for (std::size_t k = 0; k < x.nodeStatus.size(); ++k) {
    x.nodeStatus[k] = junkInt(k);
    x.splitVar[k] = junkInt(k + 1);
    x.splitPoint[k] = junkDouble(k);
  }
  for (std::size_t k = 0; k < x.leftChild.size(); ++k) {
    x.leftChild[k] = junkInt(k + 3);
    x.rightChild[k] = junkInt(k + 4);
  }
  for (int t = 0; t < x.nTrees; ++t) {
    if (x.nodeCapacity < 1) {
      x.treeNodeCount[t] = in.below(2);  // never a count the trees have room for
      continue;
    }
    const int treeSize = 1 + in.upTo(x.nodeCapacity);
    x.treeNodeCount[t] = treeSize;
    if (mode.rawForest) {
      rawTree(in, x.tree(t), treeSize, vars);
    } else {
      growTree(in, x.tree(t), treeSize, vars);
    }
  }
}

void decodeData(ByteSource &in, EntryInput &x) {
  for (int i = 0; i < x.nCases; ++i) {
    for (int v = 0; v < x.nVars; ++v) {
      const std::uint8_t b = in.byte();
      const int categories = x.nCategories[v];
      double value;
      if (categories > 1 && b < 200) {
        // With 5 categories, byte 70 gives 1 + 0 + 0.5 = 1.5: code 1 with a fraction.
        value = 1 + b % categories + (b & 64 ? 0.5 : 0.0);
      } else {
        // The byte already drawn is reused. For a categorical variable, 200 ... 207 give the
        // integers 32 ... 39 and higher bytes an irregular value.
        value = in.valueOf(b);
      }
      x.caseData[std::int64_t(i) * x.nVars + v] = value;
    }
    if (x.regression()) {
      x.valueResponse[i] = in.value();
    } else {
      x.classResponse[i] = in.below(4);
    }
  }
  static constexpr int kInBag[6] = {1, 1, 2, 3, -1, INT_MIN};
  for (std::size_t k = 0; k < x.inBag.size(); ++k) {
    const std::uint8_t b = in.byte();
    // Zero means out of bag, so once the bytes run out the remaining cases are all out of bag. The
    // other entries are nonzero, negative ones included.
    x.inBag[k] = b < 96 ? 0 : kInBag[b % 6];
  }
}

// Searches round the tree from a random start. A tree without splits yields the start itself, a
// terminal node, so the mutation may then change a field no walk reads.
int pickSplitSlot(ByteSource &in, const TreeArrays &tree, int treeSize) {
  const int start = in.upTo(treeSize);
  for (int k = 0; k < treeSize; ++k) {
    const int slot = (start + k) % treeSize;
    if (tree.status[slot] != -1) return slot;
  }
  return start;
}

// Applies one change, or none when the input lacks the array concerned. A change need not make the
// input invalid; judgeEntryInput() decides that from the result.
void mutate(ByteSource &in, EntryInput &x) {
  const int kind = in.below(14);
  const bool haveTrees = x.nTrees > 0 && x.nodeCapacity > 0;
  const int t = x.nTrees > 0 ? in.upTo(x.nTrees) : 0;
  // An earlier mutation may have set this count to anything, so it is clamped to keep the slot
  // indices inside the arrays.
  const int treeSize = haveTrees ? std::clamp(x.treeNodeCount[t], 1, x.nodeCapacity) : 0;
  const TreeArrays tree = haveTrees ? x.tree(t) : TreeArrays{};
  switch (kind) {
    case 0:
    case 1: {  // a daughter out of range, or one that closes a cycle
      if (!haveTrees) return;
      const int slot = pickSplitSlot(in, tree, treeSize);
      int &daughter = in.below(2) == 0 ? leftOf(tree, slot) : rightOf(tree, slot);
      if (kind == 0) {
        static const int kDaughters[5] = {0, -1, INT_MAX, INT_MIN, 0};
        const int b = in.below(6);
        daughter = b == 5 ? shifted(treeSize, 1) : kDaughters[b];
      } else {
        const int b = in.below(3);
        // slot + 1 is the node's own number, counted from 1, and 1 is the root; both close a cycle
        // if the node is a reachable split.
        daughter = b == 0 ? slot + 1 : (b == 1 ? 1 : 1 + in.upTo(treeSize));
      }
      return;
    }
    case 2: {  // a split variable out of range
      if (!haveTrees) return;
      const int slot = pickSplitSlot(in, tree, treeSize);
      const int b = in.below(5);
      tree.var[slot] = b == 0   ? 0
                       : b == 1 ? -1
                       : b == 2 ? shifted(x.nVars, 1)
                       : b == 3 ? INT_MAX
                                : INT_MIN;
      return;
    }
    case 3: {  // a terminal node turned into a split over junk, or the reverse
      if (!haveTrees) return;
      static const int kStatus[6] = {-1, 1, 0, INT_MIN, INT_MAX, -2};
      tree.status[in.upTo(treeSize)] = kStatus[in.below(6)];
      return;
    }
    case 4:
      // In C++17 the right side of an assignment is evaluated first, so the value's bytes are
      // drawn before the slot's.
      if (haveTrees) tree.point[pickSplitSlot(in, tree, treeSize)] = in.irregular(in.byte());
      return;
    case 5:
      if (x.caseData.size() > 0) x.caseData[in.upTo(x.caseData.size())] = in.irregular(in.byte());
      return;
    case 6: {
      if (x.nCategories.size() == 0) return;
      const int b = in.below(8);
      const int values[8] = {0, -1, INT_MIN, shifted(x.maxCategories, 1), INT_MAX, 33, 2, 1};
      // Split points and case values drawn for the old count stay as they are, so a former
      // threshold may now be read as a packed set.
      x.nCategories[in.upTo(x.nCategories.size())] = values[b];
      return;
    }
    case 7: {
      const int values[9] = {0, -1, 1, 2, INT_MAX, 33, 31, 32, shifted(x.maxCategories, -1)};
      x.maxCategories = values[in.below(9)];
      return;
    }
    case 8: {
      if (x.nTrees < 1) return;
      const int values[6] = {0, -1, shifted(x.nodeCapacity, 1), INT_MAX, INT_MIN, x.nodeCapacity};
      x.treeNodeCount[t] = values[in.below(6)];
      return;
    }
    case 9: {  // a member out of range or repeated within its group
      if (x.groupMembers.size() == 0) return;
      const std::size_t m = in.upTo(x.groupMembers.size());
      const int b = in.below(5);
      if (b == 4) {
        // If m is the first member of its group, the copy comes from the group before, where a
        // repeat is allowed.
        if (m > 0) x.groupMembers[m] = x.groupMembers[m - 1];
      } else {
        const int values[4] = {-1, x.nVars, INT_MAX, INT_MIN};
        x.groupMembers[m] = values[b];
      }
      return;
    }
    case 10: {  // a smaller or negative size, or a smaller maximum
      if (in.below(2) == 0 && x.nGroups > 0) {
        // Shrinking a size also moves the start of every later group, as members are found by
        // adding up the sizes.
        int &size = x.groupSizes[in.upTo(x.nGroups)];
        const int values[4] = {shifted(size, -1), -1, INT_MIN, 0};
        size = std::min(size, values[in.below(4)]);  // never past the members there are
      } else {
        const int values[3] = {shifted(x.maxGroupSize, -1), -1, INT_MIN};
        x.maxGroupSize = values[in.below(3)];
      }
      return;
    }
    case 11: {  // a tree without out-of-bag cases, or every case out of bag
      // decodePredictorInput() does not allocate inBag, so its length is checked as well as the
      // counts.
      if (x.nTrees < 1 || x.nCases < 1 ||
          std::int64_t(x.inBag.size()) < (std::int64_t(t) + 1) * x.nCases)
        return;
      const int value = in.below(2) == 0 ? 0 : 1;
      for (int i = 0; i < x.nCases; ++i) x.inBag[std::int64_t(t) * x.nCases + i] = value;
      return;
    }
    case 12:
      if (x.nCases < 1) return;
      if (x.regression()) {
        x.valueResponse[in.upTo(x.nCases)] = in.irregular(in.byte());
      } else {
        const int values[3] = {INT_MIN, INT_MAX, -1};
        x.classResponse[in.upTo(x.nCases)] = values[in.below(3)];
      }
      return;
    default:
      if (!haveTrees) return;
      if (x.regression()) {
        tree.nodeValue[in.upTo(treeSize)] = in.irregular(in.byte());
      } else {
        tree.nodeClass[in.upTo(treeSize)] = in.intIn(0, 3, true);
      }
      return;
  }
}

}  // namespace

void decodeEntryInput(ByteSource &in, const Mode &mode, EntryInput &x) {
  const bool hostile = mode.hostileCounts;
  x.extremeDraws = mode.extremeDraws;
  x.nCases = in.count(48, hostile);
  x.nVars = hostile ? in.count(10, true) : 1 + in.below(10);
  x.nTrees = in.count(10, hostile);
  x.nodeCapacity = hostile ? in.count(40, true) : 1 + in.below(40);
  x.nGroups = in.count(6, hostile);
  x.reservedCount = static_cast<int>(in.word());
  // Drawn in every mode, so the position of the following bytes does not depend on whether it is
  // used.
  const std::uint8_t maxGroupSizeByte = in.byte();
  const bool maxGroupSizeGiven = hostile && maxGroupSizeByte >= 0xF0;
  x.maxGroupSize = maxGroupSizeGiven ? ByteSource::hostileCount(maxGroupSizeByte) : 0;
  if (x.chunked) {
    // Without hostile counts the chunk fits by construction: with 10 trees and firstTree 7,
    // treeCount is 0 ... 3.
    x.firstTree = hostile ? in.count(10, true) : in.below(std::max(x.nTrees, 0) + 1);
    x.treeCount = hostile ? in.count(10, true) : in.below(std::max(x.nTrees - x.firstTree, 0) + 1);
    const std::uint8_t b = in.byte();
    x.treesWithOOB = hostile && b >= 0xF8 ? -1 : b % 50;
  }
  clampGroupCount(x);

  x.countsBreakLimits = countsBreakLimits(x);
  if (!x.countsBreakLimits && overBudget(x)) {
    clampHugeCounts(x);
    x.countsBreakLimits = countsBreakLimits(x);
  }

  const Lengths n = lengthsOf(x);
  x.importance.allocate(budgeted(n.groups));
  x.caseData.allocate(budgeted(n.cells));
  x.valueResponse.allocate(x.regression() ? budgeted(n.cases) : 0);
  x.classResponse.allocate(x.regression() ? 0 : budgeted(n.cases));
  x.nodeStatus.allocate(budgeted(n.slots));
  x.splitPoint.allocate(budgeted(n.slots));
  x.splitVar.allocate(budgeted(n.slots));
  x.leftChild.allocate(budgeted(n.slots));
  x.rightChild.allocate(budgeted(n.slots));
  x.nodeClass.allocate(x.regression() ? 0 : budgeted(n.slots));
  x.nodeValue.allocate(x.regression() ? budgeted(n.slots) : 0);
  x.treeNodeCount.allocate(budgeted(n.trees));
  x.nCategories.allocate(budgeted(n.vars));
  x.groupSizes.allocate(budgeted(n.groups));
  x.inBag.allocate(budgeted(n.inBag));
  x.treeIncrease.allocate(budgeted(n.treeIncrease));

  // The structured decoders take remainders by these counts and index by them, so they cannot run
  // on broken ones; with nVars -1, count() would divide by zero. Here the arrays get unrelated
  // values instead.
  if (x.countsBreakLimits) {
    for (ExactArray<int> *a :
         {&x.classResponse, &x.leftChild, &x.rightChild, &x.nodeStatus, &x.splitVar, &x.nodeClass,
          &x.treeNodeCount, &x.nCategories, &x.groupSizes, &x.inBag})
      fillRaw(in, *a);
    for (ExactArray<double> *a : {&x.caseData, &x.valueResponse, &x.splitPoint, &x.nodeValue})
      fillRaw(in, *a);
    std::int64_t members = 0;
    for (std::size_t g = 0; g < x.groupSizes.size(); ++g) members += std::max(x.groupSizes[g], 0);
    x.groupMembers.allocate(budgeted(members));
    fillRaw(in, x.groupMembers);
    x.maxCategories = in.intIn(0, 4, true);
  } else {
    decodeCategories(in, hostile, x);
    decodeGroups(in, mode, maxGroupSizeGiven, x);
    decodeForest(in, mode, x);
    decodeData(in, x);
    for (int m = 0; m < mode.mutations; ++m) mutate(in, x);
  }

  // A chunked call starts from drawn importances, while other calls find a fixed number that shows
  // up in any entry left unwritten.
  for (std::size_t g = 0; g < x.importance.size(); ++g)
    x.importance[g] = x.chunked ? in.value() : 1234.5;
  for (std::size_t k = 0; k < x.treeIncrease.size(); ++k) x.treeIncrease[k] = -777.25;
}

// Stores a predictor's single tree as a forest of one, with nodeCapacity equal to treeSize, so
// that the tree builders and mutate() serve both kinds of input. Groups and inBag are not
// allocated, and mutate() checks for that.
void decodePredictorInput(ByteSource &in, const Mode &mode, EntryInput &x, int &treeSize) {
  const bool hostile = mode.hostileCounts;
  x.extremeDraws = mode.extremeDraws;
  x.nCases = in.count(48, hostile);
  x.nVars = hostile ? in.count(10, true) : 1 + in.below(10);
  treeSize = hostile ? in.count(40, true) : 1 + in.below(40);
  x.reservedCount = static_cast<int>(in.word());
  // A predictor must read what any positive count implies, so no count
  // may outgrow the budget here.
  for (int *count : {&x.nCases, &x.nVars, &treeSize}) {
    if (*count > 4096) *count &= 63;
  }
  x.nTrees = 1;
  x.nodeCapacity = treeSize;
  const std::int64_t slots = lengthOf(treeSize);
  x.caseData.allocate(lengthOf(x.nCases, x.nVars));
  x.valueResponse.allocate(x.regression() ? lengthOf(x.nCases) : 0);
  x.classResponse.allocate(x.regression() ? 0 : lengthOf(x.nCases));
  x.nodeStatus.allocate(slots);
  x.splitPoint.allocate(slots);
  x.splitVar.allocate(slots);
  x.leftChild.allocate(slots);
  x.rightChild.allocate(slots);
  x.nodeClass.allocate(x.regression() ? 0 : slots);
  x.nodeValue.allocate(x.regression() ? slots : 0);
  x.treeNodeCount.allocate(1);
  x.treeNodeCount[0] = treeSize;
  x.nCategories.allocate(lengthOf(x.nVars));

  decodeCategories(in, hostile, x);
  // A count below 1 leaves no slot to fill, and rawTree() or growTree() would have nothing to
  // build.
  if (treeSize >= 1) {
    if (mode.rawForest) {
      rawTree(in, x.tree(0), treeSize, x.variables());
    } else {
      growTree(in, x.tree(0), treeSize, x.variables());
    }
  }
  decodeData(in, x);
  for (int m = 0; m < mode.mutations; ++m) mutate(in, x);
  // The predictor is told treeSize itself; the count stays what the arrays hold.
  x.treeNodeCount[0] = treeSize;
}

// Must run after the last mutation. mustReject marks a definite violation, mayReject an input that
// may be refused or accepted. The given tree range indexes treeNodeCount directly, so it has to
// lie within nTrees.
Verdict judgeEntryInput(EntryInput &x, int firstTree, int treeCount) {
  Verdict verdict;
  // Returns before any array is read, because arrays over the budget have length 0 here. The fresh
  // test catches a maxGroupSize changed since the flag was set.
  if (x.countsBreakLimits || countsBreakLimits(x)) {
    verdict.mustReject = true;
    return verdict;
  }
  if (x.chunked && x.treesWithOOB < 0) verdict.mayReject = true;
  if (x.maxCategories > 1 && !fitsInt(std::int64_t(x.nodeCapacity) * x.maxCategories))
    verdict.mayReject = true;

  for (int v = 0; v < x.nVars; ++v) {
    if (x.nCategories[v] < 1) verdict.mustReject = true;
  }
  std::int64_t offset = 0;
  // Holds the last group each variable was seen in. Comparing with g finds repeats within a group
  // while allowing them across groups, and needs no reset in between.
  std::vector<int> seen(static_cast<std::size_t>(x.nVars), -1);
  for (int g = 0; g < x.nGroups; ++g) {
    if (x.groupSizes[g] < 0 || x.groupSizes[g] > x.maxGroupSize) verdict.mustReject = true;
  }
  // Only sizes in range make groupMembers as long as their sum.
  for (int g = 0; g < x.nGroups && !verdict.mustReject; ++g) {
    const int size = x.groupSizes[g];
    for (int m = 0; m < size; ++m) {
      const int v = x.groupMembers[offset + m];
      if (v < 0 || v >= x.nVars || seen[v] == g) {
        verdict.mustReject = true;
        break;
      }
      seen[v] = g;
    }
    offset += size;
  }
  const VariableInfo vars = x.variables();
  // Trees outside the requested range are not examined, so damage there does not call for a
  // rejection.
  for (int t = firstTree; t < firstTree + treeCount && !verdict.mustReject; ++t) {
    const int treeSize = x.treeNodeCount[t];
    // The size tests come first, since the walk reads slot 0 and allocates one state per slot.
    if (treeSize < 1 || treeSize > x.nodeCapacity ||
        treeBreaksPreconditions(x.tree(t), treeSize, vars))
      verdict.mustReject = true;
  }
  return verdict;
}

}  // namespace fuzz
