/*
 * Builds and inspects the forest inputs that the importance tests pass around. setForest and
 * setGroups flatten readable trees and groups into the parallel arrays of an ImportanceInput, with
 * a fixed number of slots per tree and group members laid end to end. Other functions view one
 * tree of those arrays, interleave the daughters, compare two inputs by bits or print one. The
 * counting functions work out from inBag how many random draws a run should take.
 */
#include "importance_input.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace {

// Copying the bytes keeps the exact bit pattern without breaking the aliasing rules, as a pointer
// cast would.
double bitsToDouble(std::uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, 8);
  return x;
}

}  // namespace

// R's NA_real_, a NaN told from others by its low word, 1954 (0x7A2). Its quiet bit is clear, so
// arithmetic on it may return different bits; copy it to keep them.
double naReal() { return bitsToDouble(0x7FF00000000007A2ULL); }

// The quiet bit is set, so even payload 0 gives a NaN, and the mask keeps the payload from
// reaching that bit or the exponent. Payload 77 gives 0x7FF800000000004D.
double nanWithPayload(std::uint64_t payload, bool negative) {
  std::uint64_t bits = 0x7FF8000000000000ULL | (payload & 0x7FFFFFFFFFFFFULL);
  if (negative) bits |= 0x8000000000000000ULL;
  return bitsToDouble(bits);
}

// A stump with left {2, 0, 0} and right {3, 0, 0} becomes {2, 3, 0, 0, 0, 0}. rightChild must be
// at least as long as leftChild, whose length drives the loop.
ExactArray<int> ImportanceInput::pairedChildren() const {
  ExactArray<int> pairs(2 * leftChild.size());
  for (std::size_t s = 0; s < leftChild.size(); ++s) {
    pairs[2 * s] = leftChild[s];
    pairs[2 * s + 1] = rightChild[s];
  }
  return pairs;
}

// Arrays are compared by bits, so the NaNs that setForest puts in unused slots match themselves.
// Pass compareCaseData as false where a difference in caseData is acceptable.
bool ImportanceInput::sameAs(const ImportanceInput &o, bool compareCaseData) const {
  return kind == o.kind && nCases == o.nCases && nVars == o.nVars && nTrees == o.nTrees &&
         nodeCapacity == o.nodeCapacity && maxCategories == o.maxCategories &&
         reservedCount == o.reservedCount && nGroups == o.nGroups &&
         maxGroupSize == o.maxGroupSize && (!compareCaseData || caseData.sameBits(o.caseData)) &&
         classResponse.sameBits(o.classResponse) && valueResponse.sameBits(o.valueResponse) &&
         leftChild.sameBits(o.leftChild) && rightChild.sameBits(o.rightChild) &&
         nodeStatus.sameBits(o.nodeStatus) && splitPoint.sameBits(o.splitPoint) &&
         splitVar.sameBits(o.splitVar) && nodeClass.sameBits(o.nodeClass) &&
         nodeValue.sameBits(o.nodeValue) && treeNodeCount.sameBits(o.treeNodeCount) &&
         nCategories.sameBits(o.nCategories) && groupSizes.sameBits(o.groupSizes) &&
         groupMembers.sameBits(o.groupMembers) && inBag.sameBits(o.inBag);
}

// Reads groupSizes, groupMembers and treeNodeCount as far as the counts say, without checking
// them, so the input must be consistent.
std::string ImportanceInput::describe() const {
  std::ostringstream out;
  out << (kind == ForestKind::Classification ? "classification" : "regression")
      << " nCases=" << nCases << " nVars=" << nVars << " nTrees=" << nTrees
      << " nodeCapacity=" << nodeCapacity << " maxCategories=" << maxCategories
      << " nGroups=" << nGroups << " maxGroupSize=" << maxGroupSize << " groups=";
  // Runs on across the groups, because their members lie end to end: members {0, 1, 2, 2} with
  // sizes {1, 2, 1} print as {0}{1,2}{2}.
  std::size_t m = 0;
  for (int g = 0; g < nGroups; ++g) {
    out << "{";
    for (int k = 0; k < groupSizes[g]; ++k) out << (k ? "," : "") << groupMembers[m++];
    out << "}";
  }
  out << " treeNodeCount=";
  for (int t = 0; t < nTrees; ++t) out << (t ? "," : "") << treeNodeCount[t];
  return out.str();
}

// Node 1 splits and nodes 2 and 3 are terminal, with status -1 and no daughters. var counts from
// 1. Class and value are both filled, so one tree serves either forest kind.
TreeSpec stump(int var, double threshold, int leftClass, int rightClass, double leftValue,
               double rightValue) {
  TreeSpec tree;
  tree.status = {1, -1, -1};
  tree.left = {2, 0, 0};
  tree.right = {3, 0, 0};
  tree.splitVar = {var, 0, 0};
  tree.splitPoint = {threshold, 0.0, 0.0};
  tree.nodeClass = {0, leftClass, rightClass};
  tree.nodeValue = {0.0, leftValue, rightValue};
  return tree;
}

void setForest(ImportanceInput &in, const std::vector<TreeSpec> &trees, int nodeCapacity) {
  in.nTrees = static_cast<int>(trees.size());
  in.nodeCapacity = nodeCapacity;
  const std::size_t slots = trees.size() * static_cast<std::size_t>(nodeCapacity);
  // Slots past a tree's last node keep these fillers: a split status with impossible daughters and
  // variable, and NaN numbers. Code that reads beyond treeNodeCount then meets nonsense instead of
  // a harmless zero.
  in.leftChild = ExactArray<int>(slots, -5);
  in.rightChild = ExactArray<int>(slots, -5);
  in.nodeStatus = ExactArray<int>(slots, 1);
  in.splitPoint = ExactArray<double>(slots, nanWithPayload(77));
  in.splitVar = ExactArray<int>(slots, 999);
  in.nodeClass = ExactArray<int>(slots, -99);
  in.nodeValue = ExactArray<double>(slots, nanWithPayload(78));
  in.treeNodeCount = ExactArray<int>(trees.size());
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const TreeSpec &tree = trees[t];
    // Start of this tree's slots. A tree with more nodes than nodeCapacity would spill into the
    // next tree's block, and each vector of the TreeSpec must be as long as its status.
    const std::size_t o = t * nodeCapacity;
    in.treeNodeCount[t] = static_cast<int>(tree.status.size());
    for (std::size_t s = 0; s < tree.status.size(); ++s) {
      in.nodeStatus[o + s] = tree.status[s];
      in.leftChild[o + s] = tree.left[s];
      in.rightChild[o + s] = tree.right[s];
      in.splitVar[o + s] = tree.splitVar[s];
      in.splitPoint[o + s] = tree.splitPoint[s];
      in.nodeClass[o + s] = tree.nodeClass[s];
      in.nodeValue[o + s] = tree.nodeValue[s];
    }
  }
}

void setGroups(ImportanceInput &in, const std::vector<std::vector<int>> &groups,
               std::optional<int> maxGroupSize) {
  in.nGroups = static_cast<int>(groups.size());
  in.groupSizes = ExactArray<int>(groups.size());
  std::vector<int> members;
  int largest = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    in.groupSizes[g] = static_cast<int>(groups[g].size());
    largest = std::max(largest, in.groupSizes[g]);
    members.insert(members.end(), groups[g].begin(), groups[g].end());
  }
  in.groupMembers = ExactArray<int>(members);
  // The largest group unless the caller gives a bound, which is taken as it is even if a group
  // exceeds it. With no groups it is 0.
  in.maxGroupSize = maxGroupSize.value_or(largest);
}

// The view points into this input's arrays, so replacing one of them, as setForest does, leaves it
// dangling.
TreeArrays ImportanceInput::tree(int t) {
  const std::size_t o = static_cast<std::size_t>(t) * nodeCapacity;
  TreeArrays view;
  view.left = leftChild.data() + o;
  view.right = rightChild.data() + o;
  // Left and right daughters are separate arrays here, so consecutive nodes are one entry apart.
  view.stride = 1;
  view.status = nodeStatus.data() + o;
  view.point = splitPoint.data() + o;
  view.var = splitVar.data() + o;
  // Tests the size because an empty ExactArray still has a non-null pointer; null tells the reader
  // of the view that the output is absent.
  view.nodeClass = nodeClass.size() > 0 ? nodeClass.data() + o : nullptr;
  view.nodeValue = nodeValue.size() > 0 ? nodeValue.data() + o : nullptr;
  view.missingLeft = missingLeft.empty() ? nullptr : missingLeft.data() + o;
  return view;
}

VariableInfo ImportanceInput::variables() const {
  VariableInfo vars;
  vars.nVars = nVars;
  vars.nCategories = nCategories.data();
  vars.maxCategories = maxCategories;
  return vars;
}

// inBag holds nCases entries per tree, one tree after another, and a case is out of bag where its
// entry is 0. The entries {1, 0, 1, 0} count as 2.
int outOfBagCount(const ImportanceInput &in, int t) {
  int count = 0;
  for (int i = 0; i < in.nCases; ++i)
    count += in.inBag[static_cast<std::size_t>(t) * in.nCases + i] == 0;
  return count;
}

int treesWithOOB(const ImportanceInput &in) {
  int count = 0;
  for (int t = 0; t < in.nTrees; ++t) count += outOfBagCount(in, t) > 0;
  return count;
}

// One draw for each out-of-bag case and group, whatever the group's size: 2 + 2 such cases in two
// trees with 3 groups give 12. The range must lie within the forest, since inBag is read without a
// check.
long expectedDraws(const ImportanceInput &in, int firstTree, int treeCount) {
  long draws = 0;
  for (int t = firstTree; t < firstTree + treeCount; ++t)
    draws += static_cast<long>(outOfBagCount(in, t)) * in.nGroups;
  return draws;
}

long expectedDraws(const ImportanceInput &in) { return expectedDraws(in, 0, in.nTrees); }
