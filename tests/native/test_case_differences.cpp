// Per-case loss differences kept by the prepared call: the same bits for
// any threads and chunks, in either way of drawing, and each case's
// differences adding up to the tree's rise; the block sums folded in block
// order.
#include "importance_runs.h"
#include "measure_case_differences.h"
#include "prepared.h"
#include "random_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using quorvane::CaseDifferenceSums;
using quorvane::Draws;
using quorvane::PreparedCall;
using quorvane::TreeCaseChanges;

// sums is laid out group by group: case i of group g is at g * nCases + i. trees holds one count
// per case and increase one rise per group.
struct KeptCases {
  ExactArray<double> sums;
  std::vector<int> trees;
  std::vector<double> increase;
};

// The prepared call is local, so its sums and tree counts are copied into the result before it is
// destroyed.
KeptCases runKeepingCases(const ImportanceInput &in, Draws draws, int threads, int chunk,
                          std::uint64_t seed) {
  quorvane::Problem p = problemOf(in);
  EXPECT_EQ(p.check(0, p.nTrees), quorvane::kOk);
  KeptCases out;
  std::unique_ptr<PreparedCall> call = preparedCallOf(in, std::move(p), out.increase, true);
  EXPECT_TRUE(runAllTrees(*call, in, draws, threads, chunk, seed));
  out.sums = ExactArray<double>(call->caseSums().total());
  out.trees = call->caseSums().trees();
  return out;
}

// The reference is one thread with chunks of 1000 trees. Even seeds give irregular input and
// multiples of three large input, so seed 6 covers both together.
TEST(CaseDifferences, SameBitsForAnyThreadsAndChunks) {
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
      const ImportanceInput in = randomInput(seed, kind, seed % 2 == 0, seed % 3 == 0);
      for (Draws draws : {Draws::keyed, Draws::host}) {
        const KeptCases alone = runKeepingCases(in, draws, 1, 1000, seed);
        for (int threads : {2, 4}) {
          for (int chunk : {1, 3, 1000}) {
            SCOPED_TRACE(testing::Message()
                         << "seed " << seed << ", " << threads << " threads, chunks of " << chunk
                         << ": " << in.describe());
            const KeptCases run = runKeepingCases(in, draws, threads, chunk, seed);
            ASSERT_TRUE(sameResults(run.sums, alone.sums));
            ASSERT_TRUE(run.trees == alone.trees);
          }
        }
      }
    }
  }
}

// With one tree, a group's per-case differences add up to its rise times
// the tree's out-of-bag count.
TEST(CaseDifferences, OneTreesDifferencesAddUpToItsRise) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    ImportanceInput in = randomInput(seed, ForestKind::Regression, false);
    if (in.nTrees == 0 || in.nGroups == 0) continue;
    // Lowering the count is enough to keep tree 0 alone: its nodes and in-bag counts start at
    // offset 0, and the later trees' entries are left unread.
    in.nTrees = 1;
    const int nOOB = outOfBagCount(in, 0);
    // Without an out-of-bag case the division by nOOB below would have no meaning.
    if (nOOB == 0) continue;
    const KeptCases run = runKeepingCases(in, Draws::keyed, 1, 1, seed);
    for (int g = 0; g < in.nGroups; ++g) {
      double sum = 0.0;
      for (int i = 0; i < in.nCases; ++i)
        sum += run.sums[static_cast<std::size_t>(g) * in.nCases + i];
      const double rise = run.increase[static_cast<std::size_t>(g)];
      if (!std::isfinite(rise)) continue;
      // The tolerance is absolute near zero and relative for large rises: a rise of 99 allows a
      // gap of 1e-7.
      EXPECT_NEAR(sum / nOOB, rise, 1e-9 * (1.0 + std::fabs(rise))) << "seed " << seed;
    }
  }
}

// Near 1e16 neighbouring doubles are 2 apart, so adding 1 to 1e16 or to -1e16 rounds back. With at
// least three trees to a block, the first block stays 1e16, the second stays -1e16, and the total
// is 0.
TEST(CaseDifferences, BlocksAreSummedTreeByTreeAndFoldedInOrder) {
  const int nTrees = CaseDifferenceSums::kBlockTrees + 3;
  CaseDifferenceSums sums;
  sums.keep(1, 1, nTrees);
  // The only case is out of bag in each tree, which is why its tree count must end at nTrees.
  const int inBag[] = {0};
  double block = 0.0, total = 0.0;
  for (int t = 0; t < nTrees; ++t) {
    TreeCaseChanges tree;
    const double d = t == 0 ? 1e16 : (t == CaseDifferenceSums::kBlockTrees ? -1e16 : 1.0);
    tree.changes.push_back({0, d});
    tree.groupEnd.push_back(1);
    sums.addTree(t, inBag, true, tree);
    block = block + d;
    // The second condition folds in the last block, which holds only three trees.
    if ((t + 1) % CaseDifferenceSums::kBlockTrees == 0 || t + 1 == nTrees) {
      total = total + block;
      block = 0.0;
    }
  }
  EXPECT_EQ(sums.total()[0], total);
  EXPECT_EQ(sums.trees()[0], nTrees);
  // A plain running sum rounds otherwise, which the block order keeps apart.
  double running = 0.0;
  // Here -1e16 cancels the first value before the last two ones arrive, so they survive and the
  // result is 2, not 0.
  for (int t = 0; t < nTrees; ++t)
    running += t == 0 ? 1e16 : (t == CaseDifferenceSums::kBlockTrees ? -1e16 : 1.0);
  EXPECT_NE(running, total);
}

}  // namespace
