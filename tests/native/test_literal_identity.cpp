// The library's entry points against the literal engine on random forests:
// the same result bits (NaN payloads aside, see sameResults), the same draws
// in the same order, caseData and every other argument as passed.
#include "importance_runs.h"
#include "random_input.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

std::string bits(const ExactArray<double> &values) {
  std::string text;
  for (double x : values) {
    std::uint64_t word;
    std::memcpy(&word, &x, 8);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, " %.17g(0x%016" PRIx64 ")", x, word);
    text += buffer;
  }
  return text;
}

struct Family {
  ForestKind kind;
  bool irregular;
  bool large;
  std::uint64_t forests;
};

void expectSameAsLiteral(const Family &family) {
  for (std::uint64_t seed = 1; seed <= family.forests; ++seed) {
    const ImportanceInput in = randomInput(seed, family.kind, family.irregular, family.large);
    SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << in.describe());
    const Outcome literal = runEntryPoint(in, Engine::Literal, seed);
    const Outcome library = runEntryPoint(in, Engine::Library, seed);
    const Outcome again = runEntryPoint(in, Engine::Library, seed);

    ASSERT_TRUE(sameResults(library.importance, literal.importance))
        << "library:" << bits(library.importance) << "\nliteral:" << bits(literal.importance);
    ASSERT_EQ(library.rngAfter, literal.rngAfter)
        << "draws " << library.counts.draws << " literal " << literal.counts.draws;
    ASSERT_EQ(library.counts.draws, expectedDraws(in));
    ASSERT_EQ(library.counts.getState, 1);
    ASSERT_EQ(library.counts.putState, 1);
    ASSERT_EQ(library.counts.drawsOutsideBracket, 0);
    ASSERT_TRUE(library.caseData.sameBits(in.caseData));
    ASSERT_TRUE(literal.caseData.sameBits(in.caseData));
    ASSERT_TRUE(library.otherInputsUntouched);
    ASSERT_TRUE(again.importance.sameBits(library.importance)) << "not reproducible";
    ASSERT_EQ(again.rngAfter, library.rngAfter);
    if (treesWithOOB(in) == 0) {
      for (double x : library.importance) ASSERT_TRUE(std::isnan(x));
    }
  }
}

// A chain of `splits` splits whose one daughter is a leaf and whose other
// goes on, leaning right or left; thresholds low on the side that goes on,
// so that some cases pass every split.
TreeSpec chain(int splits, bool leanRight, int nVars, std::mt19937_64 &random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int nodes = 2 * splits + 1;
  TreeSpec tree;
  tree.status.assign(nodes, -1);
  tree.left.assign(nodes, 0);
  tree.right.assign(nodes, 0);
  tree.splitVar.assign(nodes, 0);
  tree.splitPoint.assign(nodes, 0.0);
  tree.nodeClass.assign(nodes, 0);
  tree.nodeValue.assign(nodes, 0.0);
  for (int s = 0; s < splits; ++s) {
    const int onward = s + 1 < splits ? s + 2 : nodes;
    const int leaf = splits + s + 1;
    tree.status[s] = 1;
    tree.left[s] = leanRight ? leaf : onward;
    tree.right[s] = leanRight ? onward : leaf;
    tree.splitVar[s] = 1 + s % nVars;
    tree.splitPoint[s] = leanRight ? 0.06 * unit(random) : 1.0 - 0.06 * unit(random);
  }
  for (int s = splits; s < nodes; ++s) {
    tree.nodeClass[s] = 1 + static_cast<int>(random() % 3);
    tree.nodeValue[s] = unit(random);
  }
  return tree;
}

// A stump, then chains of 60 splits leaning either way, then a short one:
// trees far deeper than wide, of changing depth within one call.
ImportanceInput chainForest(ForestKind kind, std::uint64_t seed, int nCases) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  ImportanceInput in;
  in.kind = kind;
  in.nCases = nCases;
  in.nVars = 3;
  std::vector<double> cases, values;
  std::vector<int> classes;
  for (int c = 0; c < in.nCases * in.nVars; ++c) cases.push_back(unit(random));
  for (int i = 0; i < in.nCases; ++i) {
    classes.push_back(1 + static_cast<int>(random() % 3));
    values.push_back(unit(random));
  }
  in.caseData = ExactArray<double>(cases);
  in.classResponse = ExactArray<int>(classes);
  in.valueResponse = ExactArray<double>(values);
  in.nCategories = ExactArray<int>{1, 1, 1};
  in.maxCategories = 1;
  in.reservedCount = 3;
  const std::vector<TreeSpec> trees = {stump(1, 0.5, 1, 2, 0.0, 1.0), chain(60, true, 3, random),
                                       chain(60, false, 3, random), chain(3, true, 3, random)};
  setForest(in, trees, 121);
  std::vector<int> inBag;
  for (int c = 0; c < in.nCases * static_cast<int>(trees.size()); ++c)
    inBag.push_back(random() % 3 == 0 ? 0 : 1 + static_cast<int>(random() % 2));
  in.inBag = ExactArray<int>(inBag);
  setGroups(in, {{0}, {1, 2}, {0, 1, 2}});
  return in;
}

void expectChainsSameAsLiteral(int nCases, std::uint64_t forests) {
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    for (std::uint64_t seed = 1; seed <= forests; ++seed) {
      const ImportanceInput in = chainForest(kind, seed, nCases);
      SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << in.describe());
      const Outcome literal = runEntryPoint(in, Engine::Literal, seed);
      const Outcome library = runEntryPoint(in, Engine::Library, seed);
      ASSERT_TRUE(sameResults(library.importance, literal.importance))
          << "library:" << bits(library.importance) << "\nliteral:" << bits(literal.importance);
      ASSERT_EQ(library.rngAfter, literal.rngAfter);
    }
  }
}

TEST(SameAsLiteral, TreesFarDeeperThanWide) { expectChainsSameAsLiteral(80, 20); }

// Hundreds of cases moved by one group, walked on side by side from
// restarts at every depth, so that walks end at different times and hand
// their places on to the next.
TEST(SameAsLiteral, ManyCasesWalkedOnTogether) { expectChainsSameAsLiteral(3000, 4); }

TEST(SameAsLiteral, ClassificationForests) {
  expectSameAsLiteral({ForestKind::Classification, false, false, 150});
}

TEST(SameAsLiteral, RegressionForests) {
  expectSameAsLiteral({ForestKind::Regression, false, false, 150});
}

TEST(SameAsLiteral, IrregularClassificationForests) {
  expectSameAsLiteral({ForestKind::Classification, true, false, 150});
}

TEST(SameAsLiteral, IrregularRegressionForests) {
  expectSameAsLiteral({ForestKind::Regression, true, false, 150});
}

TEST(SameAsLiteral, LargerClassificationForests) {
  expectSameAsLiteral({ForestKind::Classification, false, true, 12});
  expectSameAsLiteral({ForestKind::Classification, true, true, 12});
}

TEST(SameAsLiteral, LargerRegressionForests) {
  expectSameAsLiteral({ForestKind::Regression, false, true, 12});
  expectSameAsLiteral({ForestKind::Regression, true, true, 12});
}

}  // namespace
