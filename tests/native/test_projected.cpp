// Projected importance on random forests: the same bits on any number of
// threads and blocks of trees, every output written, and an interrupt
// honoured.
#include "importance_runs.h"
#include "projected.h"
#include "random_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

quorvane::ProjectedResponse regressionResponse(const ImportanceInput &in) {
  quorvane::ProjectedResponse response;
  response.value = in.valueResponse.data();
  return response;
}

TEST(Projected, SameBitsOnAnyNumberOfThreads) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    const ImportanceInput in = randomInput(seed, ForestKind::Regression, false, seed % 4 == 0);
    quorvane::Problem problem = problemOf(in);
    ASSERT_EQ(problem.check(0, problem.nTrees), quorvane::kOk);
    NoInterrupt host;
    quorvane::ProjectedOutcome one, four, treeByTree;
    const auto status =
        quorvane::projectedImportance(problem, regressionResponse(in), 1, host, one);
    ASSERT_EQ(quorvane::projectedImportance(problem, regressionResponse(in), 4, host, four),
              status);
    // Blocks of one tree each on one thread, of four on four threads.
    ASSERT_EQ(
        quorvane::projectedImportance(problem, regressionResponse(in), 1, host, treeByTree, 0.0),
        status);
    if (status != quorvane::ProjectedStatus::kDone) continue;
    for (const quorvane::ProjectedOutcome *other : {&four, &treeByTree}) {
      EXPECT_TRUE(
          sameResults(ExactArray<double>(one.importance), ExactArray<double>(other->importance)));
      EXPECT_TRUE(sameResults(ExactArray<double>(one.caseSd), ExactArray<double>(other->caseSd)));
      EXPECT_TRUE(sameResults(ExactArray<double>(one.treeIncrease),
                              ExactArray<double>(other->treeIncrease)));
    }
    EXPECT_EQ(one.treeIncrease.size(), static_cast<std::size_t>(in.nTrees) * in.nGroups);
    EXPECT_EQ(one.casesUsed, four.casesUsed);
  }
}

// The host is asked every 20 ms, so the work must outlast that: every
// variable as a group of its own, many times over.
TEST(Projected, StopsWhenInterrupted) {
  const ImportanceInput in = randomInput(7, ForestKind::Regression, false, true);
  quorvane::Problem problem = problemOf(in);
  std::vector<int> sizes(20000, 1), members(sizes.size());
  for (std::size_t g = 0; g < members.size(); ++g) members[g] = static_cast<int>(g) % in.nVars;
  problem.nGroups = static_cast<int>(sizes.size());
  problem.groupSizes = sizes.data();
  problem.groupMembers = members.data();
  problem.maxGroupSize = 1;
  ASSERT_EQ(problem.check(0, problem.nTrees), quorvane::kOk);
  AlwaysInterrupt host;
  quorvane::ProjectedOutcome outcome;
  for (int threads : {1, 3}) {
    EXPECT_EQ(
        quorvane::projectedImportance(problem, regressionResponse(in), threads, host, outcome),
        quorvane::ProjectedStatus::kInterrupted);
  }
}

}  // namespace
