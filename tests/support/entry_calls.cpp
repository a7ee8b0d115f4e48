#include "entry_calls.h"

#include "Quorvane.h"

#include <tuple>

namespace {

ExactArray<int> one(int value) { return ExactArray<int>(1, value); }

// The scalar counts and the daughter pairs of one call, each in a block of
// its own, and whether the call left them as they were; and the runs of
// arguments that both forest kinds pass in the same order (see
// Quorvane.h), each written here once.
class CallBlocks {
 public:
  explicit CallBlocks(ImportanceInput &in)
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

  template <class Response>
  auto cases(double *importance, Response *response) {
    return std::make_tuple(importance, in_.caseData.data(), response);
  }
  auto counts() { return std::make_tuple(nCases.data(), nVars.data(), nTrees.data()); }
  auto splits() {
    return std::make_tuple(in_.nodeStatus.data(), in_.splitPoint.data(), in_.splitVar.data());
  }
  auto sizes() {
    return std::make_tuple(in_.treeNodeCount.data(), in_.nCategories.data(), maxCategories.data());
  }
  auto groups() {
    return std::make_tuple(nGroups.data(), in_.groupSizes.data(), maxGroupSize.data(),
                           in_.groupMembers.data(), in_.inBag.data(), nodeCapacity.data());
  }

  ExactArray<int> nCases, nVars, nTrees, maxCategories, reservedCount, nGroups, maxGroupSize,
      nodeCapacity, childPairs;

 private:
  ImportanceInput &in_;
  const ExactArray<int> pairs_;
};

// The arguments of each forest kind's entry point, in its order: the runs
// both kinds share around the kind's response, daughters and node outputs
// (and the classification forest's reservedCount, which is not read). The
// chunked routine of the kind takes the same and five more.
auto classificationArguments(ImportanceInput &in, CallBlocks &b, double *importance) {
  return std::tuple_cat(b.cases(importance, in.classResponse.data()), b.counts(),
                        std::make_tuple(b.childPairs.data()), b.splits(),
                        std::make_tuple(in.nodeClass.data()), b.sizes(),
                        std::make_tuple(b.reservedCount.data()), b.groups());
}

auto regressionArguments(ImportanceInput &in, CallBlocks &b, double *importance) {
  return std::tuple_cat(b.cases(importance, in.valueResponse.data()), b.counts(),
                        std::make_tuple(in.leftChild.data(), in.rightChild.data()), b.splits(),
                        std::make_tuple(in.nodeValue.data()), b.sizes(), b.groups());
}

}  // namespace

bool callEntryPoint(ImportanceInput &in, double *importance) {
  CallBlocks b(in);
  if (in.regression()) {
    std::apply(R_varImpGroup_Reg, regressionArguments(in, b, importance));
  } else {
    std::apply(R_varImpGroup, classificationArguments(in, b, importance));
  }
  return b.untouched();
}

bool callChunk(ImportanceInput &in, ChunkCall &c) {
  CallBlocks b(in);
  ExactArray<int> firstTree = one(c.firstTree), treeCount = one(c.treeCount);
  ExactArray<int> treesWithOOB = one(c.treesWithOOB), status = one(c.status);
  const auto chunk = std::make_tuple(firstTree.data(), treeCount.data(), treesWithOOB.data(),
                                     c.treeIncrease.data(), status.data());
  double *sums = c.importance.data();
  if (in.regression()) {
    std::apply(R_varImpGroupTrees_Reg, std::tuple_cat(regressionArguments(in, b, sums), chunk));
  } else {
    std::apply(R_varImpGroupTrees, std::tuple_cat(classificationArguments(in, b, sums), chunk));
  }
  c.treesWithOOB = treesWithOOB[0];
  c.status = status[0];
  return b.untouched() && firstTree[0] == c.firstTree && treeCount[0] == c.treeCount;
}
