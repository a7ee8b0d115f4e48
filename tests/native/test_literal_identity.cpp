// The library's entry points against the literal engine on random forests:
// the same result bits (NaN payloads aside, see sameResults), the same draws
// in the same order, caseData and every other argument as passed.
#include "importance_runs.h"
#include "random_input.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>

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
