// Conditional permutation in the prepared call: groups permuted within the
// cells of each tree's splits on their conditioning variables. Without
// conditioning variables the bits and the draws are the plain call's; with
// them, the bits do not depend on threads or chunks in either generator
// mode, R's generator takes the plain call's draws, and conditioning
// variables outside the data are refused.
#include "importance_runs.h"
#include "measures.h"
#include "prepared.h"
#include "random_input.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using quorvane::Draws;

class NoInterrupt : public quorvane::Host {
 public:
  bool interrupted() override { return false; }
};

// Each group conditioned on `perGroup` variables, cycling through all
// variables from one past the group's first member (possibly its own
// members: the engine takes any variable).
struct Conditioning {
  std::vector<int> sizes, members;
  Conditioning(const ImportanceInput &in, int perGroup) {
    int offset = 0;
    for (int g = 0; g < in.nGroups; ++g) {
      const int first = in.groupSizes[g] > 0 ? in.groupMembers[offset] : g;
      const int n = perGroup < in.nVars ? perGroup : in.nVars;
      sizes.push_back(n);
      for (int k = 1; k <= n; ++k) members.push_back((first + k) % in.nVars);
      offset += in.groupSizes[g];
    }
    sizes.reserve(1);
    members.reserve(1);
  }
};

using Outcome = PreparedRun;

Outcome run(const ImportanceInput &in, const Conditioning *conditioning, Draws draws, int threads,
            int chunk, std::uint64_t seed) {
  return runPreparedCall(in, conditioning != nullptr ? conditioning->sizes.data() : nullptr,
                         conditioning != nullptr ? conditioning->members.data() : nullptr, draws,
                         threads, chunk, seed);
}

TEST(Conditional, WithoutConditioningVariablesItIsThePlainPermutation) {
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
      const ImportanceInput in = randomInput(seed, kind, seed % 2 == 0, seed % 3 == 0);
      const Conditioning none(in, 0);
      for (Draws draws : {Draws::host, Draws::keyed}) {
        const Outcome plain = run(in, nullptr, draws, 1, in.nTrees + 1, seed);
        for (int threads : {1, 3}) {
          SCOPED_TRACE(testing::Message()
                       << "seed " << seed << ", " << threads << " threads, " << in.describe());
          const Outcome conditional = run(in, &none, draws, threads, 2, seed);
          ASSERT_TRUE(sameResults(conditional.sums, plain.sums));
          ASSERT_TRUE(sameResults(conditional.treeIncrease, plain.treeIncrease));
          ASSERT_EQ(conditional.rngAfter, plain.rngAfter);
        }
      }
    }
  }
}

TEST(Conditional, CellsGiveTheSameBitsForAnyThreadsAndChunksAndThePlainDraws) {
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
      const ImportanceInput in = randomInput(seed, kind, seed % 2 == 0, seed % 3 == 0);
      const Conditioning some(in, 1 + static_cast<int>(seed % 3));
      for (Draws draws : {Draws::host, Draws::keyed}) {
        const Outcome plain = run(in, nullptr, draws, 1, in.nTrees + 1, seed);
        const Outcome one = run(in, &some, draws, 1, in.nTrees + 1, seed);
        if (draws == Draws::host) {
          ASSERT_EQ(one.rngAfter, plain.rngAfter);
        }
        for (int threads : {2, 4}) {
          for (int chunk : {1, 3}) {
            SCOPED_TRACE(testing::Message()
                         << "seed " << seed << ", " << threads << " threads, chunks of " << chunk
                         << ", " << in.describe());
            const Outcome many = run(in, &some, draws, threads, chunk, seed);
            ASSERT_TRUE(sameResults(many.sums, one.sums));
            ASSERT_TRUE(sameResults(many.treeIncrease, one.treeIncrease));
            ASSERT_EQ(many.rngAfter, one.rngAfter);
          }
        }
      }
    }
  }
}

TEST(Conditional, ConditioningVariablesOutsideTheDataAreRefused) {
  const ImportanceInput in = randomInput(5, ForestKind::Regression, false, false);
  ASSERT_GT(in.nGroups, 0);
  for (int bad : {-1, in.nVars}) {
    Conditioning conditioning(in, 1);
    conditioning.members[0] = bad;
    quorvane::Problem p = problemOf(in);
    p.conditioningSizes = conditioning.sizes.data();
    p.conditioningMembers = conditioning.members.data();
    EXPECT_EQ(p.check(0, p.nTrees), quorvane::kInvalid);
  }
  Conditioning oversized(in, 1);
  oversized.sizes[0] = in.nVars + 1;
  quorvane::Problem p = problemOf(in);
  p.conditioningSizes = oversized.sizes.data();
  p.conditioningMembers = oversized.members.data();
  EXPECT_EQ(p.check(0, p.nTrees), quorvane::kInvalid);
}

}  // namespace
