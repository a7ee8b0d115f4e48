// Group importance entry points of the .C interface: one pass over the
// trees on the calling thread, the partners drawn from R's generator in
// place, in the block shuffle's order (see engine.h for the walk).
#include "Quorvane.h"
#include "engine.h"
#include "measure_misclassification.h"
#include "measure_squared_error.h"
#include "shuffle.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <vector>

namespace {

using quorvane::Index;
using quorvane::Misclassification;
using quorvane::Problem;
using quorvane::SquaredError;
using quorvane::Status;

// Where a call's results go: running sums carried over chunks of trees.
struct Results {
  double *sums;
  int *treesWithOOB;
  double *treeIncrease;  // nGroups per tree of the chunk, or null
};

// Trees firstTree ... firstTree + treeCount - 1 of the problem, adding each
// tree's increases to the sums in tree order.
template <class ErrorMeasure>
Status runTrees(Problem &problem, const ErrorMeasure &error, int firstTree, int treeCount,
                const Results &results) {
  const Status status = problem.check(firstTree, treeCount);
  if (status != quorvane::kOk) return status;
  quorvane::Worker<ErrorMeasure> worker(problem, error);
  std::vector<double> increase;
  try {
    worker.reserve();
    increase.resize(static_cast<std::size_t>(problem.nGroups));
  } catch (const std::exception &) {
    return quorvane::kNoMemory;
  }
  quorvane::HostDraws draws;
  GetRNGstate();
  for (int j = 0; j < treeCount; ++j) {
    double *treeIncrease = results.treeIncrease == nullptr
                               ? nullptr
                               : results.treeIncrease + static_cast<Index>(j) * problem.nGroups;
    const int nOOB = worker.visitTree(firstTree + j, draws, increase.data(), quorvane::NeverStop());
    if (nOOB == 0) {
      if (treeIncrease != nullptr) {
        std::fill(treeIncrease, treeIncrease + problem.nGroups,
                  std::numeric_limits<double>::quiet_NaN());
      }
      continue;
    }
    ++*results.treesWithOOB;
    for (int g = 0; g < problem.nGroups; ++g) {
      results.sums[g] = increase[g] + results.sums[g];
      if (treeIncrease != nullptr) treeIncrease[g] = increase[g];
    }
  }
  PutRNGstate();
  return quorvane::kOk;
}

// One call over every tree: running sums from 0.0, divided by the number
// of trees that had out-of-bag cases; every result NaN for a call that
// breaks a precondition or cannot obtain its memory.
template <class ErrorMeasure>
void importanceOfAllTrees(double *importance, Problem forest, const ErrorMeasure &error) {
  // The sums go to scratch first, so that a refused call writes only NaN.
  std::vector<double> sums;
  try {
    sums.assign(static_cast<std::size_t>(forest.nGroups > 0 ? forest.nGroups : 0), 0.0);
  } catch (const std::exception &) {
    sums.clear();
  }
  int treesWithOOB = 0;
  if (sums.size() != static_cast<std::size_t>(forest.nGroups > 0 ? forest.nGroups : 0) ||
      runTrees(forest, error, 0, forest.nTrees, Results{sums.data(), &treesWithOOB, nullptr}) !=
          quorvane::kOk) {
    if (forest.nGroups > 0)
      std::fill(importance, importance + forest.nGroups, std::numeric_limits<double>::quiet_NaN());
    return;
  }
  std::copy(sums.begin(), sums.end(), importance);
  for (int g = 0; g < forest.nGroups; ++g) {
    importance[g] = importance[g] / static_cast<double>(treesWithOOB);
  }
}

template <class ErrorMeasure>
void importanceOfSomeTrees(double *sums, Problem forest, const ErrorMeasure &error, int firstTree,
                           int treeCount, int *treesWithOOB, double *treeIncrease, int *status) {
  if (*treesWithOOB < 0) {
    *status = quorvane::kInvalid;
    return;
  }
  *status =
      runTrees(forest, error, firstTree, treeCount, Results{sums, treesWithOOB, treeIncrease});
}

// The daughters of slot s stand at left[s * childStride] and
// right[s * childStride] of each tree's slice.
Problem forestOf(double *caseData, int *nCases, int *nVars, int *nTrees, const int *left,
                 const int *right, int childStride, int *nodeStatus, double *splitPoint,
                 int *splitVar, int *treeNodeCount, int *nCategories, int *maxCategories,
                 int *nGroups, int *groupSizes, int *maxGroupSize, int *groupMembers, int *inBag,
                 int *nodeCapacity) {
  Problem p;
  p.nCases = *nCases;
  p.nVars = *nVars;
  p.nTrees = *nTrees;
  p.left = left;
  p.right = right;
  p.childStride = childStride;
  p.nodeStatus = nodeStatus;
  p.splitPoint = splitPoint;
  p.splitVar = splitVar;
  p.treeNodeCount = treeNodeCount;
  p.nCategories = nCategories;
  p.maxCategories = *maxCategories;
  p.nGroups = *nGroups;
  p.groupSizes = groupSizes;
  p.maxGroupSize = *maxGroupSize;
  p.groupMembers = groupMembers;
  p.inBag = inBag;
  p.nodeCapacity = *nodeCapacity;
  p.rowMajorCases = caseData;
  return p;
}

}  // namespace

extern "C" void R_varImpGroup(double *importance, double *caseData, int *response, int *nCases,
                              int *nVars, int *nTrees, int *childPairs, int *nodeStatus,
                              double *splitPoint, int *splitVar, int *nodeClass, int *treeNodeCount,
                              int *nCategories, int *maxCategories, int * /* reservedCount */,
                              int *nGroups, int *groupSizes, int *maxGroupSize, int *groupMembers,
                              int *inBag, int *nodeCapacity) {
  const Problem forest =
      forestOf(caseData, nCases, nVars, nTrees, childPairs, childPairs + 1, 2, nodeStatus,
               splitPoint, splitVar, treeNodeCount, nCategories, maxCategories, nGroups, groupSizes,
               maxGroupSize, groupMembers, inBag, nodeCapacity);
  importanceOfAllTrees(importance, forest, Misclassification(response, nodeClass));
}

extern "C" void R_varImpGroup_Reg(double *importance, double *caseData, double *response,
                                  int *nCases, int *nVars, int *nTrees, int *leftChild,
                                  int *rightChild, int *nodeStatus, double *splitPoint,
                                  int *splitVar, double *nodeValue, int *treeNodeCount,
                                  int *nCategories, int *maxCategories, int *nGroups,
                                  int *groupSizes, int *maxGroupSize, int *groupMembers, int *inBag,
                                  int *nodeCapacity) {
  const Problem forest =
      forestOf(caseData, nCases, nVars, nTrees, leftChild, rightChild, 1, nodeStatus, splitPoint,
               splitVar, treeNodeCount, nCategories, maxCategories, nGroups, groupSizes,
               maxGroupSize, groupMembers, inBag, nodeCapacity);
  importanceOfAllTrees(importance, forest, SquaredError(response, nodeValue));
}

extern "C" void R_varImpGroupTrees(double *importance, double *caseData, int *response, int *nCases,
                                   int *nVars, int *nTrees, int *childPairs, int *nodeStatus,
                                   double *splitPoint, int *splitVar, int *nodeClass,
                                   int *treeNodeCount, int *nCategories, int *maxCategories,
                                   int * /* reservedCount */, int *nGroups, int *groupSizes,
                                   int *maxGroupSize, int *groupMembers, int *inBag,
                                   int *nodeCapacity, int *firstTree, int *treeCount,
                                   int *treesWithOOB, double *treeIncrease, int *status) {
  const Problem forest =
      forestOf(caseData, nCases, nVars, nTrees, childPairs, childPairs + 1, 2, nodeStatus,
               splitPoint, splitVar, treeNodeCount, nCategories, maxCategories, nGroups, groupSizes,
               maxGroupSize, groupMembers, inBag, nodeCapacity);
  importanceOfSomeTrees(importance, forest, Misclassification(response, nodeClass), *firstTree,
                        *treeCount, treesWithOOB, treeIncrease, status);
}

extern "C" void R_varImpGroupTrees_Reg(
    double *importance, double *caseData, double *response, int *nCases, int *nVars, int *nTrees,
    int *leftChild, int *rightChild, int *nodeStatus, double *splitPoint, int *splitVar,
    double *nodeValue, int *treeNodeCount, int *nCategories, int *maxCategories, int *nGroups,
    int *groupSizes, int *maxGroupSize, int *groupMembers, int *inBag, int *nodeCapacity,
    int *firstTree, int *treeCount, int *treesWithOOB, double *treeIncrease, int *status) {
  const Problem forest =
      forestOf(caseData, nCases, nVars, nTrees, leftChild, rightChild, 1, nodeStatus, splitPoint,
               splitVar, treeNodeCount, nCategories, maxCategories, nGroups, groupSizes,
               maxGroupSize, groupMembers, inBag, nodeCapacity);
  importanceOfSomeTrees(importance, forest, SquaredError(response, nodeValue), *firstTree,
                        *treeCount, treesWithOOB, treeIncrease, status);
}
