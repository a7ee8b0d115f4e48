#include "entry_calls.h"

#include "Quorvane.h"

namespace {

ExactArray<int> one(int value) { return ExactArray<int>(1, value); }

// The scalar counts and the daughter pairs of one call, each in a block of
// its own, and whether the call left them as they were.
class CallBlocks {
 public:
  explicit CallBlocks(const ImportanceInput &in)
      : nCases(one(in.nCases)), nVars(one(in.nVars)), nTrees(one(in.nTrees)),
        maxCategories(one(in.maxCategories)), reservedCount(one(in.reservedCount)),
        nGroups(one(in.nGroups)), maxGroupSize(one(in.maxGroupSize)),
        nodeCapacity(one(in.nodeCapacity)), childPairs(in.pairedChildren()), in_(in),
        pairs_(childPairs) {}

  bool untouched() const {
    return nCases[0] == in_.nCases && nVars[0] == in_.nVars && nTrees[0] == in_.nTrees &&
           maxCategories[0] == in_.maxCategories && reservedCount[0] == in_.reservedCount &&
           nGroups[0] == in_.nGroups && maxGroupSize[0] == in_.maxGroupSize &&
           nodeCapacity[0] == in_.nodeCapacity && childPairs.sameBits(pairs_);
  }

  ExactArray<int> nCases, nVars, nTrees, maxCategories, reservedCount, nGroups, maxGroupSize,
      nodeCapacity, childPairs;

 private:
  const ImportanceInput &in_;
  const ExactArray<int> pairs_;
};

}  // namespace

bool callEntryPoint(ImportanceInput &in, double *importance) {
  CallBlocks b(in);
  if (in.regression()) {
    R_varImpGroup_Reg(
        importance, in.caseData.data(), in.valueResponse.data(), b.nCases.data(), b.nVars.data(),
        b.nTrees.data(), in.leftChild.data(), in.rightChild.data(), in.nodeStatus.data(),
        in.splitPoint.data(), in.splitVar.data(), in.nodeValue.data(), in.treeNodeCount.data(),
        in.nCategories.data(), b.maxCategories.data(), b.nGroups.data(), in.groupSizes.data(),
        b.maxGroupSize.data(), in.groupMembers.data(), in.inBag.data(), b.nodeCapacity.data());
  } else {
    R_varImpGroup(
        importance, in.caseData.data(), in.classResponse.data(), b.nCases.data(), b.nVars.data(),
        b.nTrees.data(), b.childPairs.data(), in.nodeStatus.data(), in.splitPoint.data(),
        in.splitVar.data(), in.nodeClass.data(), in.treeNodeCount.data(), in.nCategories.data(),
        b.maxCategories.data(), b.reservedCount.data(), b.nGroups.data(), in.groupSizes.data(),
        b.maxGroupSize.data(), in.groupMembers.data(), in.inBag.data(), b.nodeCapacity.data());
  }
  return b.untouched();
}

bool callChunk(ImportanceInput &in, ChunkCall &c) {
  CallBlocks b(in);
  ExactArray<int> firstTree = one(c.firstTree), treeCount = one(c.treeCount);
  ExactArray<int> treesWithOOB = one(c.treesWithOOB), status = one(c.status);
  if (in.regression()) {
    R_varImpGroupTrees_Reg(
        c.importance.data(), in.caseData.data(), in.valueResponse.data(), b.nCases.data(),
        b.nVars.data(), b.nTrees.data(), in.leftChild.data(), in.rightChild.data(),
        in.nodeStatus.data(), in.splitPoint.data(), in.splitVar.data(), in.nodeValue.data(),
        in.treeNodeCount.data(), in.nCategories.data(), b.maxCategories.data(), b.nGroups.data(),
        in.groupSizes.data(), b.maxGroupSize.data(), in.groupMembers.data(), in.inBag.data(),
        b.nodeCapacity.data(), firstTree.data(), treeCount.data(), treesWithOOB.data(),
        c.treeIncrease.data(), status.data());
  } else {
    R_varImpGroupTrees(c.importance.data(), in.caseData.data(), in.classResponse.data(),
                       b.nCases.data(), b.nVars.data(), b.nTrees.data(), b.childPairs.data(),
                       in.nodeStatus.data(), in.splitPoint.data(), in.splitVar.data(),
                       in.nodeClass.data(), in.treeNodeCount.data(), in.nCategories.data(),
                       b.maxCategories.data(), b.reservedCount.data(), b.nGroups.data(),
                       in.groupSizes.data(), b.maxGroupSize.data(), in.groupMembers.data(),
                       in.inBag.data(), b.nodeCapacity.data(), firstTree.data(), treeCount.data(),
                       treesWithOOB.data(), c.treeIncrease.data(), status.data());
  }
  c.treesWithOOB = treesWithOOB[0];
  c.status = status[0];
  return b.untouched() && firstTree[0] == c.firstTree && treeCount[0] == c.treeCount;
}
