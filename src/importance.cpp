// Group importance routines of the .C interface, adapters of the engine:
// they read their pointer arguments into a problem and walk its trees with
// the engine's worker on the calling thread, the partners drawn from R's
// generator in place (HostDraws, the engine's "r" mode on one thread; see
// engine.h for the walk). An entry point is its chunked routine over every
// tree, the sums divided by the number of trees that had out-of-bag cases.
#include "Quorvane.h"
#include "engine.h"
#include "measure_misclassification.h"
#include "measure_squared_error.h"
#include "shuffle.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <limits>
#include <vector>

namespace {

using quorvane::Index;
using quorvane::Misclassification;
using quorvane::Problem;
using quorvane::SquaredError;
using quorvane::Status;

// Whether the count of trees with out-of-bag cases carried in stays an
// int whatever the chunk's trees add to it.
bool carriedCountFits(int treesWithOOB, int treeCount) {
  return treesWithOOB >= 0 && treeCount <= INT_MAX - treesWithOOB;
}

// One tree's increases in the .C layout: nGroups values, NaN for a tree
// without out-of-bag cases.
void storeTree(int nOOB, const std::vector<double> &increase, double *increaseOfTree) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t g = 0; g < increase.size(); ++g)
    increaseOfTree[g] = nOOB > 0 ? increase[g] : nan;
}

// Trees firstTree ... firstTree + treeCount - 1 of the problem, each tree's
// increases added to the running sums in tree order and the trees with
// out-of-bag cases counted; treeIncrease, unless null, receives nGroups per
// tree. Nothing is written and no draw is taken unless the status is kOk.
template <class Measure>
Status runTrees(Problem &problem, const Measure &measure, int firstTree, int treeCount,
                double *sums, int *treesWithOOB, double *treeIncrease) {
  if (!carriedCountFits(*treesWithOOB, treeCount)) return quorvane::kInvalid;
  const Status status = problem.check(firstTree, treeCount);
  if (status != quorvane::kOk) return status;
  quorvane::TreeBaseline<Measure> tree(problem, measure);
  quorvane::Worker<Measure> worker(problem, measure);
  std::vector<double> increase;
  try {
    tree.reserve();
    worker.reserve();
    increase.resize(static_cast<std::size_t>(problem.nGroups));
  } catch (const std::exception &) {
    return quorvane::kNoMemory;
  }
  quorvane::HostDraws draws;
  GetRNGstate();
  for (int j = 0; j < treeCount; ++j) {
    tree.build(firstTree + j);
    const int nOOB = worker.visitTreeGroups(tree, 0, problem.nGroups, draws, increase.data(),
                                            quorvane::NeverStop());
    if (nOOB > 0) {
      ++*treesWithOOB;
      for (int g = 0; g < problem.nGroups; ++g) sums[g] = increase[g] + sums[g];
    }
    if (treeIncrease != nullptr)
      storeTree(nOOB, increase, treeIncrease + static_cast<Index>(j) * problem.nGroups);
  }
  PutRNGstate();
  return quorvane::kOk;
}

// How a forest's daughters are laid out: interleaved pairs in a
// classification forest, two arrays in a regression forest.
struct Daughters {
  const int *left = nullptr;
  const int *right = nullptr;
  int stride = 1;
};

Daughters interleaved(const int *childPairs) {
  Daughters daughters;
  daughters.left = childPairs;
  daughters.right = childPairs + 1;
  daughters.stride = 2;
  return daughters;
}

Daughters separate(const int *leftChild, const int *rightChild) {
  Daughters daughters;
  daughters.left = leftChild;
  daughters.right = rightChild;
  return daughters;
}

// The chunked routines: the arguments both forest kinds share, in the order
// of Quorvane.h, read into the problem by name; the kind brings its error
// measure and daughters.
template <class ErrorMeasure>
void importanceOfSomeTrees(const ErrorMeasure &error, const Daughters &daughters, double *sums,
                           double *caseData, int *nCases, int *nVars, int *nTrees, int *nodeStatus,
                           double *splitPoint, int *splitVar, int *treeNodeCount, int *nCategories,
                           int *maxCategories, int *nGroups, int *groupSizes, int *maxGroupSize,
                           int *groupMembers, int *inBag, int *nodeCapacity, int *firstTree,
                           int *treeCount, int *treesWithOOB, double *treeIncrease, int *status) {
  Problem problem;
  problem.rowMajorCases = caseData;
  problem.nCases = *nCases;
  problem.nVars = *nVars;
  problem.nTrees = *nTrees;
  problem.left = daughters.left;
  problem.right = daughters.right;
  problem.childStride = daughters.stride;
  problem.nodeStatus = nodeStatus;
  problem.splitPoint = splitPoint;
  problem.splitVar = splitVar;
  problem.treeNodeCount = treeNodeCount;
  problem.nCategories = nCategories;
  problem.maxCategories = *maxCategories;
  problem.nGroups = *nGroups;
  problem.groupSizes = groupSizes;
  problem.maxGroupSize = *maxGroupSize;
  problem.groupMembers = groupMembers;
  problem.inBag = inBag;
  problem.nodeCapacity = *nodeCapacity;
  *status = runTrees(problem, error, *firstTree, *treeCount, sums, treesWithOOB, treeIncrease);
}

// The entry points: chunk(sums, firstTree, treeCount, treesWithOOB, status)
// over every tree, the sums from 0.0 in scratch, so that a call the chunk
// refuses, or that cannot obtain its memory, writes NaN to every result and
// nothing else.
template <class Chunk>
void importanceOfAllTrees(double *importance, int nGroups, int nTrees, Chunk chunk) {
  const auto groups = static_cast<std::size_t>(nGroups > 0 ? nGroups : 0);
  std::vector<double> sums;
  try {
    sums.assign(groups, 0.0);
  } catch (const std::exception &) {
    sums.clear();
  }
  int status = quorvane::kNoMemory;
  int firstTree = 0, treeCount = nTrees, treesWithOOB = 0;
  if (sums.size() == groups) chunk(sums.data(), &firstTree, &treeCount, &treesWithOOB, &status);
  if (status != quorvane::kOk) {
    std::fill(importance, importance + groups, std::numeric_limits<double>::quiet_NaN());
    return;
  }
  for (std::size_t g = 0; g < groups; ++g) {
    importance[g] = sums[g] / static_cast<double>(treesWithOOB);
  }
}

}  // namespace

extern "C" void R_varImpGroup(double *importance, double *caseData, int *response, int *nCases,
                              int *nVars, int *nTrees, int *childPairs, int *nodeStatus,
                              double *splitPoint, int *splitVar, int *nodeClass, int *treeNodeCount,
                              int *nCategories, int *maxCategories, int *reservedCount,
                              int *nGroups, int *groupSizes, int *maxGroupSize, int *groupMembers,
                              int *inBag, int *nodeCapacity) {
  importanceOfAllTrees(
      importance, *nGroups, *nTrees,
      [=](double *sums, int *first, int *count, int *trees, int *status) {
        R_varImpGroupTrees(sums, caseData, response, nCases, nVars, nTrees, childPairs, nodeStatus,
                           splitPoint, splitVar, nodeClass, treeNodeCount, nCategories,
                           maxCategories, reservedCount, nGroups, groupSizes, maxGroupSize,
                           groupMembers, inBag, nodeCapacity, first, count, trees, nullptr, status);
      });
}

extern "C" void R_varImpGroup_Reg(double *importance, double *caseData, double *response,
                                  int *nCases, int *nVars, int *nTrees, int *leftChild,
                                  int *rightChild, int *nodeStatus, double *splitPoint,
                                  int *splitVar, double *nodeValue, int *treeNodeCount,
                                  int *nCategories, int *maxCategories, int *nGroups,
                                  int *groupSizes, int *maxGroupSize, int *groupMembers, int *inBag,
                                  int *nodeCapacity) {
  importanceOfAllTrees(importance, *nGroups, *nTrees,
                       [=](double *sums, int *first, int *count, int *trees, int *status) {
                         R_varImpGroupTrees_Reg(sums, caseData, response, nCases, nVars, nTrees,
                                                leftChild, rightChild, nodeStatus, splitPoint,
                                                splitVar, nodeValue, treeNodeCount, nCategories,
                                                maxCategories, nGroups, groupSizes, maxGroupSize,
                                                groupMembers, inBag, nodeCapacity, first, count,
                                                trees, nullptr, status);
                       });
}

extern "C" void R_varImpGroupTrees(double *importance, double *caseData, int *response, int *nCases,
                                   int *nVars, int *nTrees, int *childPairs, int *nodeStatus,
                                   double *splitPoint, int *splitVar, int *nodeClass,
                                   int *treeNodeCount, int *nCategories, int *maxCategories,
                                   int * /* reservedCount */, int *nGroups, int *groupSizes,
                                   int *maxGroupSize, int *groupMembers, int *inBag,
                                   int *nodeCapacity, int *firstTree, int *treeCount,
                                   int *treesWithOOB, double *treeIncrease, int *status) {
  importanceOfSomeTrees(Misclassification(response, nodeClass), interleaved(childPairs), importance,
                        caseData, nCases, nVars, nTrees, nodeStatus, splitPoint, splitVar,
                        treeNodeCount, nCategories, maxCategories, nGroups, groupSizes,
                        maxGroupSize, groupMembers, inBag, nodeCapacity, firstTree, treeCount,
                        treesWithOOB, treeIncrease, status);
}

extern "C" void R_varImpGroupTrees_Reg(
    double *importance, double *caseData, double *response, int *nCases, int *nVars, int *nTrees,
    int *leftChild, int *rightChild, int *nodeStatus, double *splitPoint, int *splitVar,
    double *nodeValue, int *treeNodeCount, int *nCategories, int *maxCategories, int *nGroups,
    int *groupSizes, int *maxGroupSize, int *groupMembers, int *inBag, int *nodeCapacity,
    int *firstTree, int *treeCount, int *treesWithOOB, double *treeIncrease, int *status) {
  importanceOfSomeTrees(SquaredError(response, nodeValue), separate(leftChild, rightChild),
                        importance, caseData, nCases, nVars, nTrees, nodeStatus, splitPoint,
                        splitVar, treeNodeCount, nCategories, maxCategories, nGroups, groupSizes,
                        maxGroupSize, groupMembers, inBag, nodeCapacity, firstTree, treeCount,
                        treesWithOOB, treeIncrease, status);
}
