// R_varImpGroupTrees / R_varImpGroupTrees_Reg: a forest run in chunks of
// trees gives the entry point's results, draws and tree count, and each
// tree's increase is that tree's own importance.
#include "importance_runs.h"
#include "random_input.h"
#include "rng_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>

namespace {

// Tree t of `in` as a forest of its own.
ImportanceInput singleTree(const ImportanceInput &in, int t) {
  // Starts from a full copy, so the case data and the groups stay as they are, and then cuts only
  // the arrays that are stored tree by tree.
  ImportanceInput one = in;
  one.nTrees = 1;
  // Each tree owns nodeCapacity slots, used or not. With a capacity of 5, tree 2 starts at slot
  // 10.
  const std::size_t o = static_cast<std::size_t>(t) * in.nodeCapacity, n = in.nodeCapacity;
  auto slice = [&](const auto &array, std::size_t from, std::size_t count) {
    using T = std::remove_const_t<std::remove_reference_t<decltype(array[0])>>;
    return ExactArray<T>(std::vector<T>(array.begin() + from, array.begin() + from + count));
  };
  one.leftChild = slice(in.leftChild, o, n);
  one.rightChild = slice(in.rightChild, o, n);
  one.nodeStatus = slice(in.nodeStatus, o, n);
  one.splitPoint = slice(in.splitPoint, o, n);
  one.splitVar = slice(in.splitVar, o, n);
  one.nodeClass = slice(in.nodeClass, o, n);
  one.nodeValue = slice(in.nodeValue, o, n);
  one.treeNodeCount = ExactArray<int>{in.treeNodeCount[t]};
  one.inBag = slice(in.inBag, static_cast<std::size_t>(t) * in.nCases, in.nCases);
  return one;
}

// Each group takes one draw per out-of-bag case: 4 such cases and 3 groups make 12 draws.
// EachTreeIncreaseIsThatTreesOwnImportance uses this to find where a tree's draws begin.
long drawsOfTree(const ImportanceInput &in, int t) {
  long oob = 0;
  for (int i = 0; i < in.nCases; ++i)
    oob += in.inBag[static_cast<std::size_t>(t) * in.nCases + i] == 0;
  return oob * in.nGroups;
}

// Chunk sizes of 1 to 3 trees covering the forest, drawn from the seed.
std::vector<int> chunkSizes(int nTrees, std::uint64_t seed) {
  std::vector<int> sizes;
  // A forest without trees gives an empty list, that is, no chunk at all.
  for (int left = nTrees; left > 0;) {
    seed = rng_core::advance(seed);
    // Uses high bits because the low bits of a power-of-two LCG repeat after short periods. The
    // minimum cuts the last chunk to fit: with 2 trees left, a size of 3 becomes 2.
    const int size = std::min(left, 1 + static_cast<int>((seed >> 33) % 3));
    sizes.push_back(size);
    left -= size;
  }
  return sizes;
}

// Runs each forest through the entry point and through two partitions, one of small random chunks
// and one of a single chunk. Both must give the same results and leave the generator in the same
// place.
void expectChunksMatchEntryPoint(ForestKind kind, bool irregular, bool large,
                                 std::uint64_t forests) {
  for (std::uint64_t seed = 1; seed <= forests; ++seed) {
    const ImportanceInput in = randomInput(seed, kind, irregular, large);
    for (const std::vector<int> &sizes :
         {chunkSizes(in.nTrees, seed), std::vector<int>{in.nTrees}}) {
      SCOPED_TRACE(testing::Message()
                   << "seed " << seed << " in " << sizes.size() << " chunks: " << in.describe());
      const Outcome whole = runEntryPoint(in, Engine::Library, seed);
      const ChunkedOutcome chunks = runChunked(in, sizes, seed);
      for (int status : chunks.statuses) ASSERT_EQ(status, 0);
      ASSERT_EQ(chunks.treesWithOOB, treesWithOOB(in));
      ExactArray<double> averaged = chunks.sums;
      // Chunks hand back sums while the entry point gives a mean, so the division is done once,
      // after the last chunk.
      for (double &x : averaged) x = x / static_cast<double>(chunks.treesWithOOB);
      ASSERT_TRUE(sameResults(averaged, whole.importance));
      // Equal positions mean the same number of draws, the same queue length and the same LCG
      // state.
      ASSERT_EQ(chunks.rngAfter, whole.rngAfter);
      // Each chunk must close the generator bracket it opens and take its draws inside it.
      ASSERT_EQ(chunks.counts.getState, chunks.counts.putState);
      ASSERT_EQ(chunks.counts.drawsOutsideBracket, 0);
      ASSERT_TRUE(chunks.caseData.sameBits(in.caseData));
      ASSERT_TRUE(chunks.otherInputsUntouched);

      // Sums of the increases in tree order; NaN for trees without out-of-bag cases.
      ASSERT_EQ(chunks.treeIncrease.size(), static_cast<std::size_t>(in.nGroups) * in.nTrees);
      // Floating-point sums depend on their order, so the increases are added one tree at a time,
      // in tree order, to match the chunks' sums.
      ExactArray<double> sums(in.nGroups, 0.0);
      for (int t = 0; t < in.nTrees; ++t) {
        const double *increase =
            chunks.treeIncrease.data() + static_cast<std::size_t>(t) * in.nGroups;
        // A tree without out-of-bag cases reports NaN, which would spoil the whole sum if it were
        // added.
        const bool hasOOB = treesWithOOB(singleTree(in, t)) == 1;
        for (int g = 0; g < in.nGroups; ++g) {
          if (hasOOB) {
            sums[g] = increase[g] + sums[g];
          } else {
            ASSERT_TRUE(std::isnan(increase[g])) << "tree " << t;
          }
        }
      }
      ASSERT_TRUE(sameResults(sums, chunks.sums));
    }
  }
}

TEST(ChunkedTrees, ChunksGiveTheEntryPointsResultsAndDraws) {
  expectChunksMatchEntryPoint(ForestKind::Classification, false, false, 80);
  expectChunksMatchEntryPoint(ForestKind::Regression, false, false, 80);
  expectChunksMatchEntryPoint(ForestKind::Classification, true, false, 80);
  expectChunksMatchEntryPoint(ForestKind::Regression, true, false, 80);
  expectChunksMatchEntryPoint(ForestKind::Classification, false, true, 5);
  expectChunksMatchEntryPoint(ForestKind::Regression, true, true, 5);
}

TEST(ChunkedTrees, EachTreeIncreaseIsThatTreesOwnImportance) {
  // Tree t alone, from the generator position the earlier trees leave, has
  // importance equal to its increase (x / 1 is exact).
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      const ImportanceInput in = randomInput(seed, kind, seed % 2 == 0);
      SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << in.describe());
      // One tree per chunk, so each chunk boundary is also a tree boundary.
      const ChunkedOutcome chunks = runChunked(in, std::vector<int>(in.nTrees, 1), seed);
      long drawsBefore = 0;
      for (int t = 0; t < in.nTrees; ++t) {
        const ImportanceInput tree = singleTree(in, t);
        if (treesWithOOB(tree) == 1) {
          // Runs the literal engine on the lone tree from the same seed, with drawsBefore placing
          // it after the draws of the earlier trees.
          const Outcome alone = runEntryPoint(tree, Engine::Literal, seed, {}, drawsBefore);
          const ExactArray<double> increase(std::vector<double>(
              chunks.treeIncrease.begin() + static_cast<std::size_t>(t) * in.nGroups,
              chunks.treeIncrease.begin() + static_cast<std::size_t>(t + 1) * in.nGroups));
          ASSERT_TRUE(sameResults(increase, alone.importance)) << "tree " << t;
        }
        // Stays outside the condition so that the offset covers each earlier tree; one without
        // out-of-bag cases adds 0.
        drawsBefore += drawsOfTree(in, t);
      }
    }
  }
}

// Importance and treesWithOOB accumulate over chunks, so an empty chunk has to leave what they
// already hold. The values 2.5 and 4 are arbitrary marks that would show a reset or a division.
TEST(ChunkedTrees, ChunkOfNoTreesChangesNothing) {
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    ImportanceInput in = randomInput(3, kind, false);
    ASSERT_GT(in.nTrees, 0);
    ChunkCall call;
    // One past the last tree is an accepted start when the count is 0.
    call.firstTree = in.nTrees;
    call.treeCount = 0;
    call.importance = ExactArray<double>(in.nGroups, 2.5);
    call.treesWithOOB = 4;
    scripted_rng::reset();
    callChunk(in, call);
    EXPECT_EQ(call.status, 0);
    EXPECT_TRUE(call.importance.sameBits(ExactArray<double>(in.nGroups, 2.5)));
    EXPECT_EQ(call.treesWithOOB, 4);
    EXPECT_EQ(scripted_rng::counts().draws, 0);
  }
}

}  // namespace
