// Learned missing-value directions in the prepared call: a missing value
// (any NaN) goes to the side its split names, numeric and categorical
// splits alike. With R's generator the results are the literal engine's,
// bit for bit, for any threads and chunks; keyed results do not depend on
// either; directions that all say right are the forest without directions,
// conditional permutation included.
#include "importance_runs.h"
#include "literal_engine.h"
#include "random_input.h"

#include <gtest/gtest.h>

#include <R_ext/Random.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using quorvane::Draws;

// Every slot a direction (any nonzero byte means left), and a tenth of the
// cells made missing so that categorical splits meet them too.
ImportanceInput withDirections(ImportanceInput in, std::uint64_t seed, bool allRight) {
  std::mt19937_64 random(seed);
  in.missingLeft.resize(static_cast<std::size_t>(in.nTrees) * in.nodeCapacity);
  const std::uint8_t leftBytes[] = {1, 2, 255};
  for (std::uint8_t &side : in.missingLeft)
    side = allRight || random() % 2 == 0 ? 0 : leftBytes[random() % 3];
  for (std::size_t c = 0; c < in.caseData.size(); ++c)
    if (random() % 10 == 0) in.caseData[c] = c % 2 == 0 ? naReal() : nanWithPayload(c);
  return in;
}

struct Conditioning {
  std::vector<int> sizes, members;
};

// Each group conditioned on every variable.
Conditioning onEveryVariable(const ImportanceInput &in) {
  Conditioning c;
  for (int g = 0; g < in.nGroups; ++g) {
    c.sizes.push_back(in.nVars);
    for (int v = 0; v < in.nVars; ++v) c.members.push_back(v);
  }
  c.sizes.reserve(1);
  c.members.reserve(1);
  return c;
}

PreparedRun runPrepared(const ImportanceInput &in, Draws draws, int threads, int chunk,
                        const Conditioning *conditioning, std::uint64_t seed) {
  return runPreparedCall(in, conditioning != nullptr ? conditioning->sizes.data() : nullptr,
                         conditioning != nullptr ? conditioning->members.data() : nullptr, draws,
                         threads, chunk, seed);
}

PreparedRun runLiteral(ImportanceInput in, std::uint64_t seed) {
  std::vector<double> sums(static_cast<std::size_t>(std::max(in.nGroups, 0)), 0.0);
  int trees = 0;
  scripted_rng::reset(seed);
  GetRNGstate();
  literalImportance(in, 0, in.nTrees, unif_rand, sums.data(), trees, nullptr);
  PutRNGstate();
  PreparedRun out;
  out.sums = ExactArray<double>(sums);
  out.rngAfter = scripted_rng::position();
  return out;
}

TEST(MissingDirections, RGeneratorMatchesTheLiteralWalkForAnyThreadsAndChunks) {
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      const ImportanceInput in =
          withDirections(randomInput(seed, kind, seed % 2 == 0, seed % 3 == 0), seed, false);
      const PreparedRun expected = runLiteral(in, seed);
      for (int threads : {1, 3}) {
        for (int chunk : {2, 1000}) {
          SCOPED_TRACE(testing::Message()
                       << "seed " << seed << ", " << threads << " threads, chunks of " << chunk);
          const PreparedRun run = runPrepared(in, Draws::host, threads, chunk, nullptr, seed);
          ASSERT_TRUE(sameResults(run.sums, expected.sums));
          ASSERT_EQ(run.rngAfter, expected.rngAfter);
        }
      }
    }
  }
}

TEST(MissingDirections, KeyedResultsDoNotDependOnThreadsOrChunks) {
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
      const ImportanceInput in =
          withDirections(randomInput(seed, kind, seed % 2 == 0, seed % 3 == 0), seed, false);
      const Conditioning conditioning = onEveryVariable(in);
      for (const Conditioning *c : {static_cast<const Conditioning *>(nullptr), &conditioning}) {
        const PreparedRun one = runPrepared(in, Draws::keyed, 1, 1000, c, seed);
        const PreparedRun many = runPrepared(in, Draws::keyed, 3, 2, c, seed);
        SCOPED_TRACE(testing::Message() << "seed " << seed << (c ? ", conditional" : ""));
        ASSERT_TRUE(sameResults(one.sums, many.sums));
      }
    }
  }
}

TEST(MissingDirections, DirectionsThatAllSayRightAreTheForestWithout) {
  for (ForestKind kind : {ForestKind::Classification, ForestKind::Regression}) {
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
      const ImportanceInput right =
          withDirections(randomInput(seed, kind, seed % 2 == 0, seed % 3 == 0), seed, true);
      ImportanceInput without = right;
      without.missingLeft.clear();
      const Conditioning conditioning = onEveryVariable(right);
      for (Draws draws : {Draws::host, Draws::keyed}) {
        for (const Conditioning *c : {static_cast<const Conditioning *>(nullptr), &conditioning}) {
          SCOPED_TRACE(testing::Message() << "seed " << seed << (c ? ", conditional" : ""));
          const PreparedRun a = runPrepared(right, draws, 2, 1000, c, seed);
          const PreparedRun b = runPrepared(without, draws, 2, 1000, c, seed);
          ASSERT_TRUE(sameResults(a.sums, b.sums));
          ASSERT_EQ(a.rngAfter, b.rngAfter);
        }
      }
    }
  }
}

}  // namespace
