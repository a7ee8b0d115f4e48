// The out-of-bag predictions a prepared call tallies from its baseline
// walks: on random forests, in chunks, on any number of threads and with
// either generator, every case's votes, or sum of leaf values added in
// ascending tree order from 0, equal those of the literal walk.
#include "importance_runs.h"
#include "literal_engine.h"
#include "measures.h"
#include "prepared.h"
#include "random_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace {

using quorvane::Draws;
using quorvane::Index;

struct Tally {
  std::vector<int> votes, trees;
  std::vector<double> sums;
  bool complete = false;
  int nClasses = 0;
};

// The terminal slots the out-of-bag cases of each tree reach, tree after
// tree, as (case, slot) pairs.
std::vector<std::pair<int, std::size_t>> literalLeaves(ImportanceInput &in) {
  std::vector<std::pair<int, std::size_t>> leaves;
  const auto n = static_cast<std::size_t>(in.nCases);
  for (int t = 0; t < in.nTrees; ++t) {
    for (int i = 0; i < in.nCases; ++i) {
      if (in.inBag[static_cast<std::size_t>(t) * n + i] != 0) continue;
      const double *row = in.caseData.data() + static_cast<std::size_t>(i) * in.nVars;
      const int leaf = literalWalk(in.tree(t), in.treeNodeCount[t], in.variables(), row);
      leaves.emplace_back(i, static_cast<std::size_t>(t) * in.nodeCapacity + leaf);
    }
  }
  return leaves;
}

// The literal tally: every case walked down the trees it is out of bag of,
// tree after tree; the classes are the codes the reached leaves hold.
Tally literalTally(ImportanceInput in) {
  Tally tally;
  const auto n = static_cast<std::size_t>(in.nCases);
  const std::vector<std::pair<int, std::size_t>> leaves = literalLeaves(in);
  tally.trees.assign(n, 0);
  if (in.regression()) {
    tally.sums.assign(n, 0.0);
  } else {
    tally.nClasses = 1;
    for (const auto &[i, slot] : leaves) {
      tally.nClasses = std::max(tally.nClasses, in.nodeClass[slot]);
    }
    tally.votes.assign(n * static_cast<std::size_t>(tally.nClasses), 0);
  }
  for (const auto &[i, slot] : leaves) {
    ++tally.trees[i];
    if (in.regression()) {
      tally.sums[i] += in.nodeValue[slot];
    } else {
      ++tally.votes[i + static_cast<std::size_t>(in.nodeClass[slot] - 1) * n];
    }
  }
  tally.complete = true;
  return tally;
}

template <class Measure>
Tally preparedTally(const ImportanceInput &in, int nClasses, const Measure &measure, Draws draws,
                    int threads, int chunk) {
  quorvane::Problem p = problemOf(in);
  EXPECT_EQ(p.check(0, p.nTrees), quorvane::kOk);
  std::vector<double> increase(static_cast<std::size_t>(in.nTrees) * in.nGroups);
  quorvane::PreparedCallOf<Measure> call(std::move(p), measure, increase.data());
  quorvane::LeafOutputs leaves;
  leaves.nSlots = static_cast<Index>(in.nTrees) * in.nodeCapacity;
  if (in.regression()) {
    leaves.value = in.nodeValue.data();
    leaves.nOutputs = 1;
  } else {
    leaves.classCode = in.nodeClass.data();
    leaves.nClasses = nClasses;
  }
  call.tallyPredictions(leaves);
  EXPECT_TRUE(runAllTrees(call, in, draws, threads, chunk, 7));
  const quorvane::OutOfBagTally &kept = call.tally();
  return Tally{kept.votes(), kept.trees(), kept.sums(), kept.complete(), nClasses};
}

Tally preparedTally(const ImportanceInput &in, int nClasses, Draws draws, int threads, int chunk) {
  if (in.regression()) {
    const quorvane::SquaredError measure(in.valueResponse.data(), in.nodeValue.data());
    return preparedTally(in, nClasses, measure, draws, threads, chunk);
  }
  const quorvane::Misclassification measure(in.classResponse.data(), in.nodeClass.data());
  return preparedTally(in, nClasses, measure, draws, threads, chunk);
}

void expectSameTally(const Tally &ours, const Tally &literal, const std::string &label) {
  EXPECT_TRUE(ours.complete) << label;
  EXPECT_EQ(ours.trees, literal.trees) << label;
  EXPECT_EQ(ours.votes, literal.votes) << label;
  ASSERT_EQ(ours.sums.size(), literal.sums.size()) << label;
  EXPECT_TRUE(sameResults(ExactArray<double>(ours.sums), ExactArray<double>(literal.sums)))
      << label;
}

TEST(OutOfBagTally, EqualsTheLiteralWalkOnAnyThreadsChunksAndDraws) {
  struct Run {
    Draws draws;
    int threads, chunk;
  };
  const Run runs[] = {{Draws::keyed, 1, 1000}, {Draws::keyed, 4, 1000}, {Draws::keyed, 3, 2},
                      {Draws::host, 1, 3},     {Draws::host, 5, 1000},  {Draws::host, 6, 1}};
  for (ForestKind kind : {ForestKind::Regression, ForestKind::Classification}) {
    for (std::uint64_t seed = 1; seed <= 24; ++seed) {
      // Irregular regression forests bring nodes shared by two parents,
      // walked by slot, and leaves without a number.
      const bool irregular = kind == ForestKind::Regression && seed > 12;
      const ImportanceInput in = randomInput(seed, kind, irregular, seed % 3 == 0);
      if (in.nGroups == 0) continue;
      const Tally literal = literalTally(in);
      for (const Run &run : runs) {
        const std::string label = in.describe() + " threads " + std::to_string(run.threads) +
                                  " chunk " + std::to_string(run.chunk);
        expectSameTally(preparedTally(in, literal.nClasses, run.draws, run.threads, run.chunk),
                        literal, label);
      }
    }
  }
}

// Trees handed over out of order, and again, add up as in order: 1 is lost
// in 1 + 1e16 and kept in 1e16 - 1e16 + 1.
TEST(OutOfBagTally, TreesAddInTreeOrderWhateverOrderTheyArrive) {
  quorvane::LeafOutputs leaves;
  const std::vector<double> values = {1.0, 2.0, 1e16, 1e16, -1e16, -1e16};
  leaves.value = values.data();
  leaves.nOutputs = 1;
  leaves.nSlots = 6;
  const std::vector<int> rows = {0, 1}, slots = {0, 1};
  const auto tallied = [&](const std::vector<int> &order) {
    quorvane::OutOfBagTally tally;
    tally.keep(leaves, 2, 3, 2);
    for (int t : order) tally.addTree(t, rows.data(), slots.data(), 2);
    EXPECT_TRUE(tally.complete());
    return tally.sums();
  };
  const std::vector<double> inOrder = tallied({0, 1, 2});
  EXPECT_EQ(inOrder, (std::vector<double>{0.0, 2.0}));
  EXPECT_EQ(tallied({2, 1, 0}), inOrder);
  EXPECT_EQ(tallied({1, 2, 1, 0, 2}), inOrder);
}

}  // namespace
