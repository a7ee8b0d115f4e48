// The prepared call behind group_importance(): trees on several threads,
// in chunks, with R's generator (partners drawn ahead by the calling
// thread) or the keyed generator. With R's generator the results, the
// per-tree increases and the draws equal the chunked .C routine's; keyed
// results are the same bits for any threads and chunks. Also the keyed
// generator itself and the interrupt path.
#include "importance_runs.h"
#include "random_input.h"
#include "prepared.h"
#include "measures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using quorvane::Draws;
using quorvane::Index;
using quorvane::PreparedCall;
using quorvane::RunRequest;

// A prepared call on `in`, writing per-tree increases to `increase`
// (nTrees rows, nGroups columns, column after column).
std::unique_ptr<PreparedCall> prepare(const ImportanceInput &in, std::vector<double> &increase) {
  // The check comes before the move into the call because it fills in the sizes, such as the
  // deepest tree and the largest out-of-bag count, that the workers' scratch is sized by.
  quorvane::Problem p = problemOf(in);
  EXPECT_EQ(p.check(0, p.nTrees), quorvane::kOk);
  // Every cell starts at -1.0, so a test can later tell rows that a run wrote from rows it never
  // reached. The call keeps the raw pointer from data(), so this sizing must come first, and the
  // vector must outlive the call and not be resized.
  increase.assign(static_cast<std::size_t>(in.nTrees) * in.nGroups, -1.0);
  if (in.kind == ForestKind::Classification) {
    return std::make_unique<quorvane::PreparedCallOf<quorvane::Misclassification>>(
        std::move(p), quorvane::Misclassification(in.classResponse.data(), in.nodeClass.data()),
        increase.data());
  }
  return std::make_unique<quorvane::PreparedCallOf<quorvane::SquaredError>>(
      std::move(p), quorvane::SquaredError(in.valueResponse.data(), in.nodeValue.data()),
      increase.data());
}

// What one series of runs leaves behind, copied out of the call so that it can be compared after
// the call is gone. Two outcomes agree only if the sums, the rows of each tree and the generator's
// final position all agree.
struct PreparedOutcome {
  ExactArray<double> sums;
  int treesWithOOB = 0;
  ExactArray<double> treeIncrease;  // nGroups per tree, tree after tree
  scripted_rng::Position rngAfter{};
  scripted_rng::Counts counts;
};

// Runs consecutive chunks on one call, so the sums and the count of trees with out-of-bag cases
// build up across chunks. The chunk sizes should add up to nTrees; rows of trees left out would
// keep their -1.0. The generator is reset once, before the first chunk, so later chunks go on from
// where the earlier ones left it.
PreparedOutcome runPrepared(const ImportanceInput &in, Draws draws, int threads,
                            const std::vector<int> &chunks, std::uint64_t seed) {
  std::vector<double> increase;
  std::unique_ptr<PreparedCall> call = prepare(in, increase);
  scripted_rng::reset(seed);
  NoInterrupt host;
  int first = 0;
  for (int size : chunks) {
    RunRequest request;
    request.firstTree = first;
    request.treeCount = size;
    request.draws = draws;
    // A fixed key, repeated in the tests that run the same trees in blocks or under a time limit;
    // their keyed results can equal these only under the same key.
    request.key = 0x0123456789abcdefULL;
    request.threads = threads;
    EXPECT_EQ(call->run(request, host), quorvane::kDone);
    first += size;
  }
  PreparedOutcome out;
  out.sums = ExactArray<double>(call->sums());
  out.treesWithOOB = call->treesWithOOB();
  std::vector<double> byTree;
  for (int t = 0; t < in.nTrees; ++t) {
    for (int g = 0; g < in.nGroups; ++g)
      byTree.push_back(increase[t + static_cast<std::size_t>(in.nTrees) * g]);
  }
  out.treeIncrease = ExactArray<double>(byTree);
  out.rngAfter = scripted_rng::position();
  out.counts = scripted_rng::counts();
  return out;
}

// Splits nTrees into chunks of `size`, the last one taking what is left: 7 trees in chunks of 3
// give 3, 3, 1, and in chunks of 1000 a single 7. `size` must be positive, or the loop would not
// end.
std::vector<int> chunksOf(int nTrees, int size) {
  std::vector<int> chunks;
  for (int left = nTrees; left > 0; left -= size) chunks.push_back(std::min(size, left));
  // A forest without trees still gets one empty chunk, so that run() is called and has to cope
  // with a count of zero.
  if (chunks.empty()) chunks.push_back(0);
  return chunks;
}

TEST(PreparedCall, RGeneratorMatchesTheChunkedRoutineForAnyThreadsAndChunks) {
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    // The two flags follow the seed's remainders by 2 and 3, so any six seeds in a row cover all
    // four combinations.
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
      const ImportanceInput in = randomInput(seed, kind, seed % 2 == 0, seed % 3 == 0);
      // The reference takes all trees in one chunk from the same seed, so each combination of
      // threads and chunks below is held against the same outcome.
      const ChunkedOutcome expected = runChunked(in, {in.nTrees}, seed);
      ASSERT_EQ(expected.statuses[0], 0);
      for (int threads : {1, 2, 4}) {
        for (int chunk : {1, 3, 1000}) {
          SCOPED_TRACE(testing::Message()
                       << "seed " << seed << ", " << threads << " threads, chunks of " << chunk
                       << ": " << in.describe());
          const PreparedOutcome run =
              runPrepared(in, Draws::host, threads, chunksOf(in.nTrees, chunk), seed);
          ASSERT_TRUE(sameResults(run.sums, expected.sums));
          ASSERT_EQ(run.treesWithOOB, expected.treesWithOOB);
          ASSERT_TRUE(sameResults(run.treeIncrease, expected.treeIncrease));
          ASSERT_EQ(run.rngAfter, expected.rngAfter);
          // Draws are allowed only between fetching the generator's state and putting it back, and
          // each fetch needs its put. Otherwise R's own stream would not move on with the draws.
          ASSERT_EQ(run.counts.drawsOutsideBracket, 0);
          ASSERT_EQ(run.counts.getState, run.counts.putState);
        }
      }
    }
  }
}

// Whether tree t of `in` has a split, reachable or not, on a member of g.
bool mentionsGroup(const ImportanceInput &in, int t, int g) {
  // Group members lie one group after another in a single array, so a group starts after the sizes
  // of those before it: with sizes 2, 1, 3, group 2 starts at 3.
  int offset = 0;
  for (int h = 0; h < g; ++h) offset += in.groupSizes[h];
  for (int s = 0; s < in.treeNodeCount[t]; ++s) {
    const std::size_t slot = static_cast<std::size_t>(t) * in.nodeCapacity + s;
    // Status -1 marks a leaf, which splits on nothing, so its splitVar must not be taken for a
    // variable.
    if (in.nodeStatus[slot] == -1) continue;
    for (int m = 0; m < in.groupSizes[g]; ++m) {
      // Split variables count from 1 and group members from 0, hence the + 1: member 4 is matched
      // by a splitVar of 5.
      if (in.splitVar[slot] == in.groupMembers[offset + m] + 1) return true;
    }
  }
  return false;
}

TEST(PreparedCall, KeyedGeneratorGivesTheSameBitsForAnyThreadsAndChunksAndNoDraws) {
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
      const ImportanceInput in = randomInput(seed, kind, seed % 2 == 0, seed % 3 == 0);
      const PreparedOutcome reference = runPrepared(in, Draws::keyed, 1, {in.nTrees}, seed);
      // Keyed partners come from the key, the tree and the group alone, so the host's generator
      // must not even have its state fetched.
      ASSERT_EQ(reference.counts.draws, 0);
      ASSERT_EQ(reference.counts.getState, 0);
      for (int t = 0; t < in.nTrees; ++t) {
        for (int g = 0; g < in.nGroups; ++g) {
          const double rise = reference.treeIncrease[static_cast<std::size_t>(t) * in.nGroups + g];
          // Permuting variables that a tree never splits on cannot move a case to another leaf, so
          // the rise must be exactly zero, not just close. The reverse is not tested, since a
          // split on the group may be unreachable. NaN is excluded first because it compares equal
          // to nothing.
          if (!std::isnan(rise) && !mentionsGroup(in, t, g)) {
            ASSERT_EQ(rise, 0.0);
          }
        }
      }
      for (int threads : {2, 4}) {
        for (int chunk : {1, 2, 1000}) {
          SCOPED_TRACE(testing::Message()
                       << "seed " << seed << ", " << threads << " threads, chunks of " << chunk
                       << ": " << in.describe());
          const PreparedOutcome run =
              runPrepared(in, Draws::keyed, threads, chunksOf(in.nTrees, chunk), seed);
          ASSERT_TRUE(sameResults(run.sums, reference.sums));
          ASSERT_TRUE(sameResults(run.treeIncrease, reference.treeIncrease));
          ASSERT_EQ(run.treesWithOOB, reference.treesWithOOB);
        }
      }
    }
  }
}

// Trees first ... first + count - 1 of `in` as a prepared call of their
// own, the arrays read from the block's first slot, case column and tree on.
std::unique_ptr<PreparedCall> prepareBlock(const ImportanceInput &in, int first, int count,
                                           std::vector<double> &increase) {
  quorvane::Problem p = problemOf(in);
  // Arrays with one entry per node slot shift by first * nodeCapacity, those per tree by `first`,
  // and the in-bag counts by first * nCases. With first = 2, 5 slots a tree and 10 cases, that is
  // 10, 2 and 20. Widening before the product keeps it from overflowing an int. The case data and
  // responses are shared by all trees and stay put.
  const Index slot = static_cast<Index>(first) * in.nodeCapacity;
  p.nTrees = count;
  p.left += slot;
  p.right += slot;
  p.nodeStatus += slot;
  p.splitPoint += slot;
  p.splitVar += slot;
  p.treeNodeCount += first;
  p.inBag += static_cast<Index>(first) * in.nCases;
  // Checked after the pointers have moved, so tree 0 of this problem is tree `first` of the forest
  // and the sizes found are the block's own.
  EXPECT_EQ(p.check(0, p.nTrees), quorvane::kOk);
  increase.assign(static_cast<std::size_t>(count) * in.nGroups, -1.0);
  if (in.kind == ForestKind::Classification) {
    // The measure holds its own pointer to the node predictions, which has to move by the same
    // slot as the problem's arrays. If it did not, the block's cases would be scored with the
    // first trees' leaves.
    return std::make_unique<quorvane::PreparedCallOf<quorvane::Misclassification>>(
        std::move(p),
        quorvane::Misclassification(in.classResponse.data(), in.nodeClass.data() + slot),
        increase.data());
  }
  return std::make_unique<quorvane::PreparedCallOf<quorvane::SquaredError>>(
      std::move(p), quorvane::SquaredError(in.valueResponse.data(), in.nodeValue.data() + slot),
      increase.data());
}

TEST(PreparedCall, ABlockOfTreesRunUnderItsOffsetGivesTheWholeForestsKeyedRises) {
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      const ImportanceInput in = randomInput(seed, kind, seed % 2 == 0, seed % 3 == 0);
      const PreparedOutcome whole = runPrepared(in, Draws::keyed, 1, {in.nTrees}, seed);
      // Five trees split into blocks of 2 and 3, starting at trees 0 and 2.
      const int split = in.nTrees / 2;
      for (int first : {0, split}) {
        const int count = first == 0 ? split : in.nTrees - split;
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << ", trees from " << first << ": " << in.describe());
        std::vector<double> increase;
        std::unique_ptr<PreparedCall> call = prepareBlock(in, first, count, increase);
        RunRequest request;
        request.treeCount = count;
        request.draws = Draws::keyed;
        request.key = 0x0123456789abcdefULL;
        // The block counts its trees from 0, but the keyed streams depend on the tree's number in
        // the whole forest. The offset restores it: with first = 2, the block's tree 1 has to draw
        // as tree 3.
        request.treeOffset = static_cast<std::uint64_t>(first);
        request.threads = 2;
        NoInterrupt host;
        ASSERT_EQ(call->run(request, host), quorvane::kDone);
        std::vector<double> byTree;
        for (int t = 0; t < count; ++t) {
          for (int g = 0; g < in.nGroups; ++g)
            byTree.push_back(increase[t + static_cast<std::size_t>(count) * g]);
        }
        // The whole forest's rises are stored tree after tree, so a block is one contiguous range.
        // With first = 2, count = 3 and 3 groups it runs from 6 up to, but not including, 15.
        const auto from =
            whole.treeIncrease.begin() + static_cast<std::ptrdiff_t>(first) * in.nGroups;
        const std::vector<double> expected(from,
                                           from + static_cast<std::ptrdiff_t>(count) * in.nGroups);
        ASSERT_TRUE(sameResults(ExactArray<double>(byTree), ExactArray<double>(expected)));
      }
    }
  }
}

TEST(TreePieces, CoverEveryGroupOfEveryTreeOnceInTreeOrderAndCutTheLastRoundFurther) {
  struct Case {
    int first, last, threads, nGroups, asked, whole, cutTrees, parts;
  };
  // Every tree is cut into `whole` pieces (`asked` is the cut asked for),
  // but the last cutTrees trees into `parts` pieces each.
  const Case cases[] = {
      {0, 200, 15, 10, 1, 1, 5, 3}, {0, 1, 3, 10, 1, 1, 1, 3},      {4, 8, 3, 10, 1, 1, 1, 3},
      {0, 2, 3, 10, 1, 1, 0, 1},    {0, 30, 15, 10, 1, 1, 0, 1},    {0, 1, 15, 4, 1, 1, 1, 4},
      {0, 9, 1, 10, 1, 1, 0, 1},    {0, 5, 4, 1, 1, 1, 0, 1},       {0, 0, 4, 10, 1, 1, 0, 1},
      {3, 10, 4, 0, 1, 1, 0, 1},    {0, 10, 15, 20, 15, 15, 0, 15}, {0, 10, 15, 10, 15, 10, 0, 10},
      {0, 7, 15, 20, 5, 5, 1, 15},  {0, 9, 15, 20, 5, 5, 0, 5},     {0, 9, 1, 20, 5, 1, 0, 1},
      {0, 4, 6, 3, 2, 2, 1, 3}};
  // In the first case, 200 trees on 15 threads leave 5 trees for the last round, and 15 / 5 gives
  // each of these 3 pieces. With 7 trees cut in 5, three trees fill a round and the last one left
  // is cut in 15. A tree is not cut into more pieces than it has groups: one tree with 4 groups
  // gives 15 threads just 4 pieces.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "trees " << c.first << "-" << c.last << ", " << c.threads << " threads, "
                 << c.nGroups << " groups, " << c.asked << " pieces a tree");
    const quorvane::TreePieces pieces(c.first, c.last, c.threads, c.nGroups, c.asked);
    const int count = c.last - c.first;
    // For the first case this is 195 * 1 + 5 * 3 = 210 pieces.
    ASSERT_EQ(pieces.count(), (count - c.cutTrees) * c.whole + c.cutTrees * c.parts);
    int tree = c.first, nextGroup = 0, piecesOfTree = 0;
    for (int i = 0; i < pieces.count(); ++i) {
      const quorvane::TreePiece piece = pieces.piece(i);
      // A piece that starts at group 0 opens the next tree, so the tree before it must by now have
      // reached its last group in the promised number of pieces. The first piece has no tree
      // before it.
      if (piece.firstGroup == 0 && i > 0) {
        ASSERT_EQ(nextGroup, c.nGroups);
        ASSERT_EQ(piecesOfTree, pieces.piecesOfTree(tree));
        ++tree;
        nextGroup = 0;
        piecesOfTree = 0;
      }
      ASSERT_EQ(piece.tree, tree);
      ASSERT_EQ(piece.firstGroup, nextGroup);
      // An empty piece is allowed: without groups, each of the trees 3 to 9 still gets one piece,
      // from 0 to 0.
      ASSERT_LE(piece.firstGroup, piece.endGroup);
      nextGroup = piece.endGroup;
      ++piecesOfTree;
      ASSERT_EQ(pieces.piecesOfTree(tree), tree < c.last - c.cutTrees ? c.whole : c.parts);
    }
    // No later piece opens a new tree to trigger the check in the loop, so the last tree is closed
    // here. An empty range has no tree to close.
    if (count > 0) {
      ASSERT_EQ(tree, c.last - 1);
      ASSERT_EQ(nextGroup, c.nGroups);
      ASSERT_EQ(piecesOfTree, pieces.piecesOfTree(tree));
    }
  }
}

// Complete trees of depth 9 on random variables and thresholds over
// random cases of 20 variables, each a group of its own.
ImportanceInput completeForest(int nCases, int nTrees) {
  ImportanceInput in;
  in.kind = ForestKind::Regression;
  in.nCases = nCases;
  in.nVars = 20;
  // The state starts at a fixed value, so equal sizes give the same forest on each call. All
  // values come from this one sequence, and changing the order of the calls to next() changes the
  // forest.
  std::uint64_t state = 99;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Dropping 11 of 64 bits leaves 53, which a double holds exactly; dividing by 2^53 gives a
    // value from 0 up to but excluding 1. That keeps next() * nVars below nVars, and the split
    // variables within 1 to 20.
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  in.caseData = ExactArray<double>(static_cast<std::size_t>(in.nCases) * in.nVars);
  for (double &x : in.caseData) x = next();
  in.valueResponse = ExactArray<double>(static_cast<std::size_t>(in.nCases));
  for (double &y : in.valueResponse) y = next();
  in.nCategories = ExactArray<int>(static_cast<std::size_t>(in.nVars), 1);
  std::vector<TreeSpec> trees;
  const int nNodes = 1023;
  for (int t = 0; t < nTrees; ++t) {
    TreeSpec tree;
    for (int n = 1; n <= nNodes; ++n) {
      // Nodes are numbered from 1 with the daughters of n at 2n and 2n + 1. Node 511 is the last
      // to split, into 1022 and 1023, so nodes 512 to 1023 are the 512 leaves. A leaf has 0 for
      // both daughters.
      const bool split = 2 * n + 1 <= nNodes;
      tree.status.push_back(split ? 1 : -1);
      tree.left.push_back(split ? 2 * n : 0);
      tree.right.push_back(split ? 2 * n + 1 : 0);
      tree.splitVar.push_back(split ? 1 + static_cast<int>(next() * in.nVars) : 0);
      tree.splitPoint.push_back(next());
      tree.nodeClass.push_back(1);
      tree.nodeValue.push_back(next());
    }
    trees.push_back(tree);
  }
  setForest(in, trees, nNodes);
  in.inBag = ExactArray<int>(static_cast<std::size_t>(in.nCases) * in.nTrees);
  // A count of 0 puts the case out of bag, so about 37% of the cases are permuted in each tree:
  // some 1480 of 4000.
  for (int &count : in.inBag) count = next() < 0.37 ? 0 : 1;
  std::vector<std::vector<int>> groups;
  for (int v = 0; v < in.nVars; ++v) groups.push_back({v});
  setGroups(in, groups);
  return in;
}

// A forest large enough that its trees outlast the first interrupt check.
ImportanceInput slowForest() { return completeForest(4000, 200); }

// A run over every tree of `in`.
RunRequest allTrees(const ImportanceInput &in, Draws draws, int threads) {
  // Sets neither a key nor a time limit. The tests using it look at how a run ends, not at its
  // keyed values.
  RunRequest request;
  request.treeCount = in.nTrees;
  request.draws = draws;
  request.threads = threads;
  return request;
}

TEST(PreparedCall, AnInterruptStopsTheWorkersAndLeavesTheSumsAsTheyWere) {
  const ImportanceInput in = slowForest();
  for (Draws draws : {Draws::keyed, Draws::host}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, keyed " << (draws == Draws::keyed));
      std::vector<double> increase;
      std::unique_ptr<PreparedCall> call = prepare(in, increase);
      scripted_rng::reset(5);
      const RunRequest request = allTrees(in, draws, threads);
      AlwaysInterrupt interrupt;
      ASSERT_EQ(call->run(request, interrupt), quorvane::kInterrupted);
      // Trees finished before the interrupt was noticed must not show in the totals: a run adds
      // all of its trees or none.
      ASSERT_EQ(call->treesWithOOB(), 0);
      for (double sum : call->sums()) ASSERT_EQ(sum, 0.0);
      // The state must be put back on the way out of an interrupted run too, as often as it was
      // fetched.
      ASSERT_EQ(scripted_rng::counts().getState, scripted_rng::counts().putState);
    }
  }
}

// The squared error, but one tree's visit throws what `kind` says: on
// whichever thread takes that tree, in the middle of a run.
enum class Fault { kError, kNoMemory, kShortage };

// Stands in for SquaredError as the template argument of PreparedCallOf and passes each call on to
// it, so the trees before the faulty one go through the ordinary work.
class ThrowingMeasure {
 public:
  ThrowingMeasure(const ImportanceInput &in, Index faultySlotOffset, Fault fault)
      : error_(in.valueResponse.data(), in.nodeValue.data()), faultySlotOffset_(faultySlotOffset),
        fault_(fault) {}
  int components() const { return error_.components(); }
  void reserve(int maxOOB) { error_.reserve(maxOOB); }
  void beginTree(Index slotOffset) {
    // A measure is told where a tree's node slots start, not the tree's number, so the faulty tree
    // is recognised by its offset, tree * nodeCapacity. The throw comes before the wrapped measure
    // begins the tree.
    if (slotOffset == faultySlotOffset_) {
      if (fault_ == Fault::kError) throw std::runtime_error("the measure broke");
      if (fault_ == Fault::kNoMemory) throw std::bad_alloc();
      // This exception carries a size in bytes and a name, which the test expects back from
      // bytesAskedFor() and failure().
      throw quorvane::ScratchShortage(123456789.0, "a test's tree");
    }
    error_.beginTree(slotOffset);
  }
  void recordBaseline(int k, int i, int leaf) { error_.recordBaseline(k, i, leaf); }
  void baselineErrors(int nOOB, double *errors) { error_.baselineErrors(nOOB, errors); }
  void beginGroup() { error_.beginGroup(); }
  void recordPermuted(int k, int i, int leaf) { error_.recordPermuted(k, i, leaf); }
  void permutedErrors(int nOOB, double *errors) { error_.permutedErrors(nOOB, errors); }

 private:
  quorvane::SquaredError error_;
  Index faultySlotOffset_;
  Fault fault_;
};

TEST(PreparedCall, WhatAMeasureThrowsInAWorkerEndsTheRunWithItsStatusAndNothingAdded) {
  const ImportanceInput in = slowForest();
  const int faultyTree = 3;
  struct Case {
    Fault fault;
    quorvane::RunStatus status;
    const char *failure;
    double bytes;
  };
  // A runtime error must come through with its own text. A plain bad_alloc carries neither a size
  // nor a name, so a general name and NaN bytes are expected. A scratch shortage has the same
  // status but keeps its own two values.
  const Case cases[] = {
      {Fault::kError, quorvane::kFailed, "the measure broke", std::nan("")},
      {Fault::kNoMemory, quorvane::kOutOfMemory, "the permutation scratch", std::nan("")},
      {Fault::kShortage, quorvane::kOutOfMemory, "a test's tree", 123456789.0},
  };
  for (const Case &c : cases) {
    for (Draws draws : {Draws::keyed, Draws::host}) {
      for (int threads : {1, 4}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, keyed " << (draws == Draws::keyed)
                                        << ", failure " << c.failure);
        quorvane::Problem p = problemOf(in);
        ASSERT_EQ(p.check(0, p.nTrees), quorvane::kOk);
        std::vector<double> increase(static_cast<std::size_t>(in.nTrees) * in.nGroups, -1.0);
        const ThrowingMeasure measure(in, static_cast<Index>(faultyTree) * in.nodeCapacity,
                                      c.fault);
        quorvane::PreparedCallOf<ThrowingMeasure> call(std::move(p), measure, increase.data());
        scripted_rng::reset(5);
        const RunRequest request = allTrees(in, draws, threads);
        NoInterrupt host;
        ASSERT_EQ(call.run(request, host), c.status);
        EXPECT_EQ(call.failure(), c.failure);
        // NaN is unequal even to itself, so the missing size has to be tested with isnan.
        if (std::isnan(c.bytes)) {
          EXPECT_TRUE(std::isnan(call.bytesAskedFor()));
        } else {
          EXPECT_EQ(call.bytesAskedFor(), c.bytes);
        }
        // Nothing counts as done, although the trees before the faulty one have already written
        // their increases.
        EXPECT_EQ(call.treesDone(), 0);
        EXPECT_EQ(call.treesWithOOB(), 0);
        for (double sum : call.sums()) ASSERT_EQ(sum, 0.0);
        EXPECT_EQ(scripted_rng::counts().getState, scripted_rng::counts().putState);
        // The other workers stopped soon instead of running through.
        int written = 0;
        // The first nTrees cells are the first group's column, one for each tree, so this counts
        // the trees whose row no longer holds the -1.0 it was filled with.
        for (int t = 0; t < in.nTrees; ++t) written += increase[t] != -1.0;
        EXPECT_LT(written, in.nTrees / 2);
        if (threads == 1) {
          // A single thread goes in tree order, so exactly trees 0, 1 and 2 are written before
          // tree 3 throws.
          EXPECT_EQ(written, faultyTree);
        }
      }
    }
  }
}

TEST(PreparedCall, ARunWithSecondsLeftTakesTheFirstTreesAndTheNextRunGoesOn) {
  // On 4 and 8 threads the trees are shared, and threads read trees ahead.
  const ImportanceInput in = slowForest();
  for (Draws draws : {Draws::keyed, Draws::host}) {
    for (int threads : {1, 4, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, keyed " << (draws == Draws::keyed));
      const PreparedOutcome whole = runPrepared(in, draws, threads, {in.nTrees}, 5);
      std::vector<double> increase;
      std::unique_ptr<PreparedCall> call = prepare(in, increase);
      scripted_rng::reset(5);
      NoInterrupt host;
      int done = 0;
      int runs = 0;
      while (done < in.nTrees) {
        RunRequest request;
        // treesDone() counts the trees of the latest run only, so the next run starts at the sum
        // of these counts. A run that did 5 trees from tree 10 is followed by one from tree 15.
        request.firstTree = done;
        request.treeCount = in.nTrees - done;
        request.draws = draws;
        request.key = 0x0123456789abcdefULL;
        request.threads = threads;
        request.seconds = 1e-6;
        ASSERT_EQ(call->run(request, host), quorvane::kDone);
        // However short the time, a run must finish at least one tree, or this loop would not end.
        ASSERT_GE(call->treesDone(), 1);
        done += call->treesDone();
        ++runs;
      }
      EXPECT_EQ(done, in.nTrees);
      // More than one run shows that the limit did cut the work; otherwise the comparison below
      // would be between two full runs.
      EXPECT_GT(runs, 1);
      EXPECT_TRUE(sameResults(ExactArray<double>(call->sums()), whole.sums));
      EXPECT_EQ(call->treesWithOOB(), whole.treesWithOOB);
      // With the host's generator, partners may have been drawn for trees that a stopped run did
      // not take. These draws must neither be lost nor counted twice, or the later trees and this
      // position would differ from the single run's.
      EXPECT_EQ(scripted_rng::position(), whole.rngAfter);
    }
  }
}

TEST(KeyedGenerator, BoundedDrawsAreUniformAndStreamsReproducible) {
  // Chi-square over 7 bins of 70000 draws; 99.9% quantile for 6 df is 22.46.
  quorvane::ThreefryStream stream = quorvane::KeyedPartners::streamOf(42, 3, 5);
  std::vector<int> bins(7, 0);
  for (int k = 0; k < 70000; ++k) ++bins[quorvane::KeyedPartners::below(stream, 7)];
  double chiSquare = 0;
  // Each bin expects 10000. One that is off by 100 adds 1 to the statistic, while one off by 500
  // adds 25 and fails the test alone. The key is fixed, so the outcome is the same on every run.
  for (int count : bins) chiSquare += (count - 10000.0) * (count - 10000.0) / 10000.0;
  EXPECT_LT(chiSquare, 22.46);

  // The same (key, tree, group) gives the same stream; any other, another.
  auto firstDraws = [](std::uint64_t key, int t, int g) {
    quorvane::ThreefryStream s = quorvane::KeyedPartners::streamOf(key, t, g);
    std::vector<std::uint32_t> out;
    for (int k = 0; k < 8; ++k) out.push_back(s());
    return out;
  };
  EXPECT_EQ(firstDraws(42, 3, 5), firstDraws(42, 3, 5));
  EXPECT_NE(firstDraws(42, 3, 5), firstDraws(43, 3, 5));
  // Swapping tree and group catches a stream made from a symmetric mix of the two, such as their
  // sum.
  EXPECT_NE(firstDraws(42, 3, 5), firstDraws(42, 5, 3));
  EXPECT_NE(firstDraws(42, 3, 5), firstDraws(42, 3, 6));

  // Every arrangement of three cases comes up about equally often.
  std::vector<int> seen(27, 0);
  // An arrangement is read as a number in base 3, so 2, 0, 1 is counted at 2 * 9 + 0 * 3 + 1 = 19.
  // Three cases have 6 arrangements, which makes 1000 of each expected among 6000 groups. The
  // standard deviation is about 29, so the margin of 150 is more than five of these.
  for (int g = 0; g < 6000; ++g) {
    int arrangement[3] = {0, 1, 2};
    quorvane::KeyedPartners(7).arrange(0, g, 3, arrangement);
    ++seen[arrangement[0] * 9 + arrangement[1] * 3 + arrangement[2]];
  }
  int distinct = 0;
  for (int count : seen) {
    if (count == 0) continue;
    ++distinct;
    EXPECT_NEAR(count, 1000, 150);
  }
  // A repeated case, such as 0, 0, 1, would land on a code of its own, so exactly six codes also
  // shows that no case is lost or doubled.
  EXPECT_EQ(distinct, 6);
}

// Trees of 20,000 cases (several chunks of rows to walk) and 20 groups,
// the middle one without out-of-bag cases.
ImportanceInput sharedTreesForest() {
  ImportanceInput in = completeForest(20000, 3);
  // In-bag counts lie tree after tree, so the range from nCases to 2 * nCases is tree 1; a count
  // of 1 throughout leaves it no out-of-bag case.
  std::fill(in.inBag.begin() + in.nCases, in.inBag.begin() + 2 * in.nCases, 1);
  return in;
}

TEST(TreePool, ThreadsSharingTreesGiveTheBitsOfOneThread) {
  const ImportanceInput in = sharedTreesForest();
  for (Draws draws : {Draws::keyed, Draws::host}) {
    const PreparedOutcome alone = runPrepared(in, draws, 1, {in.nTrees}, 3);
    for (int threads : {3, 8}) {
      // In chunks of one tree even 3 threads must share it, and one of these chunks holds nothing
      // but the tree without out-of-bag cases.
      for (int chunk : {1, 3}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, chunks of " << chunk << ", keyed "
                                        << (draws == Draws::keyed));
        const PreparedOutcome run = runPrepared(in, draws, threads, chunksOf(in.nTrees, chunk), 3);
        ASSERT_TRUE(sameResults(run.sums, alone.sums));
        ASSERT_TRUE(sameResults(run.treeIncrease, alone.treeIncrease));
        // Tree 1 has no out-of-bag case and is not counted, however many threads visited it.
        ASSERT_EQ(run.treesWithOOB, 2);
        ASSERT_EQ(run.rngAfter, alone.rngAfter);
      }
    }
  }
}

// Pieces taken in order by several threads from a pool of one or two
// entries: every piece is handed the finished baseline of its own tree,
// the same as the tree's baseline built alone, and the entries are reused
// from tree to tree.
TEST(TreePool, RecyclesItsEntriesAndHandsEveryPieceItsTreesBaseline) {
  const ImportanceInput in = sharedTreesForest();
  quorvane::Problem p = problemOf(in);
  ASSERT_EQ(p.check(0, p.nTrees), quorvane::kOk);
  const quorvane::SquaredError measure(in.valueResponse.data(), in.nodeValue.data());
  using Baseline = quorvane::TreeBaseline<quorvane::SquaredError>;
  std::vector<std::unique_ptr<Baseline>> alone;
  for (int t = 0; t < p.nTrees; ++t) {
    alone.push_back(std::make_unique<Baseline>(p, measure));
    // Room is reserved before the build, once for each baseline. These are built on the calling
    // thread, without a pool, and serve as the expected values.
    alone.back()->reserve();
    alone.back()->build(t);
  }
  const quorvane::TreePieces pieces(0, p.nTrees, 4, p.nGroups, 4);
  for (int size : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "a pool of " << size);
    quorvane::TreePool<quorvane::SquaredError> pool(p, measure);
    pool.open(size, pieces);
    std::atomic<int> next{0}, mismatches{0};
    std::mutex seenGuard;
    std::set<const Baseline *> seen;
    const auto share = [&] {
      // The shared counter gives each piece to one thread, in ascending order. A thread leaves its
      // tree before it takes another piece, so it never holds one entry while waiting for a
      // second, which a pool of one could not provide.
      for (int i = next++; i < pieces.count(); i = next++) {
        const quorvane::TreePiece piece = pieces.piece(i);
        const Baseline *tree = pool.enter(piece.tree, quorvane::NeverStop());
        const Baseline &expected = *alone[static_cast<std::size_t>(piece.tree)];
        const int nOOB = expected.outOfBagCount();
        // For the tree without out-of-bag cases only its number and its count are compared, as
        // there are no cases by leaf to look at.
        const bool same =
            tree->tree() == piece.tree && tree->outOfBagCount() == nOOB &&
            (nOOB == 0 ||
             (std::equal(expected.byLeaf(), expected.byLeaf() + nOOB, tree->byLeaf()) &&
              tree->baselineErrors()[0] == expected.baselineErrors()[0]));
        // Mismatches are counted here and asserted after the join: a failing ASSERT would return
        // from the lambda before leave(), with the entry still held.
        mismatches += same ? 0 : 1;
        {
          // A std::set must not be changed by two threads at once. After the join it is read
          // without the lock.
          std::lock_guard<std::mutex> lock(seenGuard);
          seen.insert(tree);
        }
        pool.leave(tree);
      }
    };
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) threads.emplace_back(share);
    for (std::thread &thread : threads) thread.join();
    ASSERT_EQ(mismatches.load(), 0);
    // Three trees pass through at most `size` distinct addresses, so at least one entry has served
    // more than one tree.
    ASSERT_LE(seen.size(), static_cast<std::size_t>(size));
  }
}

TEST(TreePool, ATreeThatCannotBeReadFailsTheRunOnEveryThreadSharingIt) {
  for (Draws draws : {Draws::keyed, Draws::host}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, keyed " << (draws == Draws::keyed));
      ImportanceInput in = sharedTreesForest();
      std::vector<double> increase;
      // The call is prepared while the tree is still sound, so the check passes. The change below
      // reaches the run because the problem points at the arrays of `in`.
      std::unique_ptr<PreparedCall> call = prepare(in, increase);
      // After the check, tree 2's root sends cases to a node beyond the tree.
      in.leftChild[static_cast<std::size_t>(2) * in.nodeCapacity] = in.nodeCapacity + 1;
      scripted_rng::reset(5);
      NoInterrupt host;
      ASSERT_EQ(call->run(allTrees(in, draws, threads), host), quorvane::kFailed);
      ASSERT_EQ(call->failure(), "a tree that cannot be read");
      // Tree 0 is sound and has out-of-bag cases, yet it must not be counted once the run has
      // failed.
      ASSERT_EQ(call->treesWithOOB(), 0);
      for (double sum : call->sums()) ASSERT_EQ(sum, 0.0);
    }
  }
}

}  // namespace

namespace {

// The sizes the check finds, which every worker's scratch is sized by.
struct CheckedSizes {
  quorvane::Status status;
  int maxTreeSize, maxTreeDepth, maxSplits, maxOOB;
  bool operator==(const CheckedSizes &o) const {
    return status == o.status && maxTreeSize == o.maxTreeSize && maxTreeDepth == o.maxTreeDepth &&
           maxSplits == o.maxSplits && maxOOB == o.maxOOB;
  }
};

// Each check works on a fresh problem, so the sizes compared cannot be left over from an earlier
// check with another number of threads.
CheckedSizes checked(const ImportanceInput &in, int first, int count, int threads) {
  quorvane::Problem p = problemOf(in);
  const quorvane::Status status = p.check(first, count, threads);
  return CheckedSizes{status, p.maxTreeSize, p.maxTreeDepth, p.maxSplits, p.maxOOB};
}

}  // namespace

TEST(PreparedCall, TheCheckFindsTheSameSizesAndFaultsOnAnyNumberOfThreads) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    ImportanceInput in =
        randomInput(seed, seed % 2 == 0 ? ForestKind::Classification : ForestKind::Regression,
                    seed % 3 == 0, seed % 5 == 0);
    SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << in.describe());
    // With more than two trees the check starts at tree 1, which also covers a range that does not
    // begin with the forest.
    const int first = in.nTrees > 2 ? 1 : 0;
    const CheckedSizes alone = checked(in, first, in.nTrees - first, 1);
    ASSERT_EQ(alone.status, quorvane::kOk);
    for (int threads : {2, 3, 8, 64}) {
      EXPECT_TRUE(checked(in, first, in.nTrees - first, threads) == alone) << threads;
    }
    if (in.nTrees == 0) continue;
    // A daughter outside the last tree, which one thread of many reads.
    const int last = in.nTrees - 1;
    bool cut = false;
    // Finds the last tree's first node with status 1 and points its right daughter at
    // treeNodeCount + 1. Daughters count from 1, so this is just past the end: node 8 in a tree of
    // 7.
    for (int s = 0; s < in.treeNodeCount[last] && !cut; ++s) {
      const std::size_t at = static_cast<std::size_t>(last) * in.nodeCapacity + s;
      if (in.nodeStatus[at] != 1) continue;
      in.rightChild[at] = in.treeNodeCount[last] + 1;
      cut = true;
    }
    const CheckedSizes broken = checked(in, 0, in.nTrees, 1);
    // A tree without such a node has nothing to break and may still pass. Then only the agreement
    // between thread counts is tested.
    if (cut) EXPECT_EQ(broken.status, quorvane::kInvalid);
    for (int threads : {1, 4, 64}) {
      EXPECT_EQ(checked(in, 0, in.nTrees, threads).status, broken.status) << threads;
    }
  }
}
