// Block permutations: the worked arrangements, draw counts, the defined
// behaviour when counts disagree, rejected counts, and agreement with a plain
// index-shuffle reference on random inputs.
#include "Quorvane.h"
#include "importance_input.h"
#include "rng_core.h"
#include "scripted_rng.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <numeric>

namespace {

// Rows of `nVars` values; case i, variable v holds 10 * (i + 1) + v.
ExactArray<double> rows(int nCases, int nVars) {
  ExactArray<double> data(static_cast<std::size_t>(nCases) * nVars);
  for (int i = 0; i < nCases; ++i)
    for (int v = 0; v < nVars; ++v)
      data[static_cast<std::size_t>(i) * nVars + v] = 10.0 * (i + 1) + v;
  return data;
}

struct Permuted {
  ExactArray<double> data;
  long draws;
  std::size_t scriptLeft;
};

Permuted masked(ExactArray<double> data, int nCases, int nVars, int groupSize, ExactArray<int> mask,
                int nOOB, const std::vector<double> &draws) {
  scripted_rng::reset();
  scripted_rng::script(draws);
  permuteOOBgroupByIndexes(data.data(), nCases, nVars, groupSize, mask.data(), nOOB);
  const scripted_rng::Counts c = scripted_rng::counts();
  EXPECT_EQ(c.getState + c.putState, 0) << "the permutation opens no bracket";
  return Permuted{data, c.draws, scripted_rng::scriptLeft()};
}

Permuted contiguous(ExactArray<double> data, int nCases, int nVars, int firstVar, int groupSize,
                    int treeIndex, ExactArray<int> inBag, const std::vector<double> &draws) {
  scripted_rng::reset();
  scripted_rng::script(draws);
  permuteOOBgroup(data.data(), nCases, nVars, firstVar, groupSize, treeIndex, inBag.data());
  const scripted_rng::Counts c = scripted_rng::counts();
  EXPECT_EQ(c.getState + c.putState, 0) << "the permutation opens no bracket";
  return Permuted{data, c.draws, scripted_rng::scriptLeft()};
}

// Variables 0 and 2 of cases 0, 2 and 3 marked, as in the worked arrangement.
ExactArray<int> workedMask(int other = 0) {
  return ExactArray<int>{1, other, 1, 0, other, 0, 1, 0, 1, 1, other, 1};
}

TEST(MaskedPermutation, WorkedArrangement) {
  const Permuted run = masked(rows(4, 3), 4, 3, 2, workedMask(), 3, {0.5, 0.2, 0.7});
  EXPECT_TRUE(
      run.data.sameBits(ExactArray<double>{40, 11, 42, 20, 21, 22, 10, 31, 12, 30, 41, 32}));
  EXPECT_EQ(run.draws, 3);
  EXPECT_EQ(run.scriptLeft, 0u);
}

TEST(MaskedPermutation, MaskEntriesOtherThanOneAreLeftOut) {
  for (int other : {2, -1, INT_MIN}) {
    SCOPED_TRACE(other);
    const Permuted run = masked(rows(4, 3), 4, 3, 2, workedMask(other), 3, {0.5, 0.2, 0.7});
    EXPECT_TRUE(
        run.data.sameBits(ExactArray<double>{40, 11, 42, 20, 21, 22, 10, 31, 12, 30, 41, 32}));
    EXPECT_EQ(run.draws, 3);
  }
}

TEST(MaskedPermutation, PartnerIsTheTruncatedProduct) {
  // One marked cell per case, three blocks. r = 3: 3 * 0.66666 = 1.99998
  // pairs block 2 with block 1; r = 2: 2 * 0.99999 = 1.99998 leaves block 1.
  ExactArray<int> mask{1, 1, 1};
  Permuted run = masked(rows(3, 1), 3, 1, 1, mask, 3, {0.66666, 0.99999, 0.5});
  EXPECT_TRUE(run.data.sameBits(ExactArray<double>{10, 30, 20}));
  // 3 * 0.99996667 = 2.9999: partner 2, the block itself.
  run = masked(rows(3, 1), 3, 1, 1, mask, 3, {0.99996667, 0.0, 0.3});
  EXPECT_TRUE(run.data.sameBits(ExactArray<double>{20, 10, 30}));
  EXPECT_EQ(run.draws, 3);
}

struct DrawCase {
  const char *what;
  int nCases, groupSize, nOOB;
  bool marked;  // the worked mask, or no marked cell
  long draws;
};

TEST(MaskedPermutation, DrawCountsAndCasesThatMoveNothing) {
  const DrawCase cases[] = {
      {"no blocks", 4, 2, 0, true, 0},
      {"negative block count", 4, 2, -2, true, 0},
      {"one block", 4, 2, 1, true, 1},
      {"group without members", 4, 0, 3, false, 3},
      {"negative group size", 4, -1, 3, false, 3},
      {"no cases, no blocks", 0, 2, 0, false, 0},
      {"no cases, group without members", 0, 0, 2, false, 2},
  };
  for (const DrawCase &c : cases) {
    SCOPED_TRACE(c.what);
    const ExactArray<double> before = rows(c.nCases, 3);
    ExactArray<int> mask =
        c.marked ? workedMask() : ExactArray<int>(static_cast<std::size_t>(c.nCases) * 3, 0);
    // A first draw of 0.0 would move the last block if anything moved.
    const Permuted run = masked(before, c.nCases, 3, c.groupSize, mask, c.nOOB, {0.0, 0.0, 0.0});
    EXPECT_TRUE(run.data.sameBits(before));
    EXPECT_EQ(run.draws, c.draws);
  }
}

TEST(MaskedPermutation, MarkedCellsBeyondTheBlocksGoBackWhereTheyCameFrom) {
  // Four marked cells, one value per block, two blocks: cases 0 and 1 swap,
  // cases 2 and 3 keep their values.
  ExactArray<int> mask{1, 1, 1, 1};
  const Permuted run = masked(rows(4, 1), 4, 1, 1, mask, 2, {0.0, 0.5});
  EXPECT_TRUE(run.data.sameBits(ExactArray<double>{20, 10, 30, 40}));
  EXPECT_EQ(run.draws, 2);
}

TEST(MaskedPermutation, BlocksAreCutByPositionAcrossCases) {
  // Case 0 has one marked cell and case 1 three: blocks (10, 20) and (21, 22).
  ExactArray<int> mask{1, 0, 0, 1, 1, 1};
  const Permuted run = masked(rows(2, 3), 2, 3, 2, mask, 2, {0.0, 0.5});
  EXPECT_TRUE(run.data.sameBits(ExactArray<double>{21, 11, 12, 22, 10, 20}));
}

struct Breach {
  const char *what;
  int nCases, nVars, groupSize;
  std::vector<int> mask;
  int nOOB;
};

TEST(MaskedPermutation, CountsThatOverrunTheBufferAreRejected) {
  const Breach breaches[] = {
      {"more marked cells than nCases x groupSize", 2, 3, 1, {1, 1, 1, 1, 1, 1}, 2},
      {"marked cells with a group without members", 2, 3, 0, {1, 0, 0, 0, 0, 0}, 2},
      {"marked cells with a negative group size", 2, 3, -2, {1, 0, 0, 0, 0, 0}, 2},
      {"more blocks than cases", 2, 1, 1, {1, 1}, 3},
      {"more blocks than marked cells fill", 3, 2, 2, {1, 1, 1, 1, 0, 0}, 3},
      {"blocks without cases", 0, 2, 1, {}, 2},
      {"block count INT_MAX", 2, 1, 1, {1, 1}, INT_MAX},
      {"group size INT_MAX", 2, 1, INT_MAX, {1, 1}, 2},
  };
  for (const Breach &b : breaches) {
    SCOPED_TRACE(b.what);
    const ExactArray<double> before = rows(b.nCases, b.nVars);
    const Permuted run = masked(before, b.nCases, b.nVars, b.groupSize, ExactArray<int>(b.mask),
                                b.nOOB, {0.0, 0.0, 0.0});
    EXPECT_TRUE(run.data.sameBits(before));
    EXPECT_EQ(run.draws, 0);
  }
}

TEST(ContiguousPermutation, WorkedArrangement) {
  // Column 1 of the in-bag matrix holds 0, 3, 0, 1, 0.
  ExactArray<int> inBag{1, 1, 1, 1, 1, 0, 3, 0, 1, 0};
  const Permuted run = contiguous(rows(5, 4), 5, 4, 1, 2, 1, inBag, {0.9, 0.1, 0.4});
  EXPECT_TRUE(run.data.sameBits(ExactArray<double>{10, 31, 32, 13, 20, 21, 22, 23, 30, 11,
                                                   12, 33, 40, 41, 42, 43, 50, 51, 52, 53}));
  EXPECT_EQ(run.draws, 3);
  EXPECT_EQ(run.scriptLeft, 0u);
}

struct ContiguousCase {
  const char *what;
  int nCases, firstVar, groupSize;
  std::vector<int> column;
  long draws;
  bool moves;
};

TEST(ContiguousPermutation, GuardDrawCountsAndCasesThatMoveNothing) {
  // 3 variables; with a first draw of 0.0 the last out-of-bag case takes the
  // first one's run whenever anything moves.
  const ContiguousCase cases[] = {
      {"run ends at the last variable", 3, 1, 2, {0, 0, 0}, 3, true},
      {"whole row", 3, 0, 3, {0, 1, 0}, 2, true},
      {"run one past the last variable", 3, 2, 2, {0, 0, 0}, 0, false},
      {"no out-of-bag case", 3, 0, 1, {1, 3, -1}, 0, false},
      {"one out-of-bag case", 3, 0, 3, {1, 0, 2}, 1, false},
      {"no cases", 0, 0, 1, {}, 0, false},
      {"group without members", 3, 1, 0, {0, 0, 1}, 2, false},
      {"group without members at nVars", 3, 3, 0, {0, 0, 1}, 2, false},
      {"negative group size", 3, 1, -1, {0, 0, 1}, 2, false},
      {"negative first variable", 3, -1, 2, {0, 0, 0}, 0, false},
      {"first variable INT_MIN", 3, INT_MIN, 2, {0, 0, 0}, 0, false},
      {"run length overflowing int", 3, 1, INT_MAX, {0, 0, 0}, 0, false},
      {"first variable past nVars, empty run", 3, 5, -2, {0, 0, 0}, 3, false},
  };
  for (const ContiguousCase &c : cases) {
    SCOPED_TRACE(c.what);
    const ExactArray<double> before = rows(c.nCases, 3);
    const Permuted run = contiguous(before, c.nCases, 3, c.firstVar, c.groupSize, 0,
                                    ExactArray<int>(c.column), {0.0, 0.0, 0.0});
    EXPECT_EQ(run.draws, c.draws);
    EXPECT_EQ(!run.data.sameBits(before), c.moves);
  }
}

// The arrangement the block shuffle makes of n blocks: position k ends up
// holding block arrangement[k].
std::vector<int> shuffledArrangement(int n, const std::vector<double> &draws) {
  std::vector<int> arrangement(n);
  std::iota(arrangement.begin(), arrangement.end(), 0);
  for (int r = n; r >= 1; --r) {
    const int t = static_cast<int>(static_cast<double>(r) * draws[n - r]);
    std::swap(arrangement[r - 1], arrangement[t]);
  }
  return arrangement;
}

// The random shapes of a test's trials, apart from the draws the library
// takes from the scripted generator.
class TrialSource {
 public:
  explicit TrialSource(std::uint64_t seed) : state_(seed) {}

  int below(int n) {
    state_ = rng_core::advance(state_);
    return static_cast<int>((state_ >> 33) % static_cast<std::uint64_t>(n));
  }

  // Values that tell cells apart bit for bit, NaN payloads and -0.0 among
  // them.
  double distinctValue(std::size_t cell) {
    state_ = rng_core::advance(state_);
    switch (state_ >> 61) {
      case 0: return nanWithPayload(cell + 1, (state_ >> 40) & 1);
      case 1: return cell == 0 ? -0.0 : -static_cast<double>(cell);
      default: return static_cast<double>(cell) + 0.25;
    }
  }

 private:
  std::uint64_t state_;
};

TEST(MaskedPermutation, AgreesWithIndexShuffleOnRandomMasks) {
  TrialSource random(99);
  auto below = [&](int n) { return random.below(n); };
  for (int trial = 0; trial < 400; ++trial) {
    const int nCases = below(12), nVars = 1 + below(5), groupSize = below(nVars + 1);
    ExactArray<double> data(static_cast<std::size_t>(nCases) * nVars);
    for (std::size_t c = 0; c < data.size(); ++c) data[c] = random.distinctValue(c);
    ExactArray<int> mask(data.size());
    for (int &m : mask) m = below(4) == 0 ? (below(2) ? 2 : -1) : 0;
    int nOOB = 0;
    if (trial % 2 == 0 || groupSize == 0) {
      // One block per out-of-bag case, members at random variables.
      for (int i = 0; i < nCases && groupSize > 0; ++i) {
        if (below(2)) continue;
        ++nOOB;
        std::vector<int> vars(nVars);
        std::iota(vars.begin(), vars.end(), 0);
        for (int k = 0; k < groupSize; ++k) {
          std::swap(vars[k], vars[k + below(nVars - k)]);
          mask[static_cast<std::size_t>(i) * nVars + vars[k]] = 1;
        }
      }
      if (groupSize == 0) nOOB = below(nCases + 3);
    } else {
      // Marked cells anywhere, and fewer blocks than they would fill.
      int markedCells = 0;
      for (int &m : mask)
        if (markedCells < nCases * groupSize && below(3) == 0) {
          m = 1;
          ++markedCells;
        }
      nOOB = below(markedCells / groupSize + 1);
    }
    SCOPED_TRACE(testing::Message() << "trial " << trial << " nCases " << nCases << " nVars "
                                    << nVars << " groupSize " << groupSize << " nOOB " << nOOB);
    scripted_rng::reset(trial);
    const std::vector<double> draws = scripted_rng::peek(nOOB);
    std::vector<std::size_t> cells;
    for (std::size_t c = 0; c < mask.size(); ++c)
      if (mask[c] == 1) cells.push_back(c);
    ExactArray<double> expected = data;
    if (groupSize > 0) {
      const std::vector<int> arrangement = shuffledArrangement(nOOB, draws);
      for (int k = 0; k < nOOB; ++k)
        for (int j = 0; j < groupSize; ++j)
          std::memcpy(&expected[cells[static_cast<std::size_t>(k) * groupSize + j]],
                      &data[cells[static_cast<std::size_t>(arrangement[k]) * groupSize + j]], 8);
    }
    permuteOOBgroupByIndexes(data.data(), nCases, nVars, groupSize, mask.data(), nOOB);
    ASSERT_TRUE(data.sameBits(expected));
    ASSERT_EQ(scripted_rng::counts().draws, std::max(nOOB, 0));
  }
}

TEST(ContiguousPermutation, AgreesWithIndexShuffleOnRandomColumns) {
  TrialSource random(7);
  auto below = [&](int n) { return random.below(n); };
  for (int trial = 0; trial < 400; ++trial) {
    const int nCases = below(12), nVars = 1 + below(5), nTrees = 1 + below(3);
    const int firstVar = below(nVars + 1), groupSize = below(nVars - firstVar + 1);
    const int treeIndex = below(nTrees);
    ExactArray<double> data(static_cast<std::size_t>(nCases) * nVars);
    for (std::size_t c = 0; c < data.size(); ++c) data[c] = random.distinctValue(c);
    ExactArray<int> inBag(static_cast<std::size_t>(nCases) * nTrees);
    for (int &b : inBag) b = below(2) ? 0 : (below(2) ? 1 : -3);
    std::vector<int> oob;
    for (int i = 0; i < nCases; ++i)
      if (inBag[static_cast<std::size_t>(treeIndex) * nCases + i] == 0) oob.push_back(i);
    const int n = static_cast<int>(oob.size());
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    scripted_rng::reset(trial);
    const std::vector<int> arrangement = shuffledArrangement(n, scripted_rng::peek(n));
    ExactArray<double> expected = data;
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < groupSize; ++j)
        std::memcpy(&expected[static_cast<std::size_t>(oob[k]) * nVars + firstVar + j],
                    &data[static_cast<std::size_t>(oob[arrangement[k]]) * nVars + firstVar + j], 8);
    permuteOOBgroup(data.data(), nCases, nVars, firstVar, groupSize, treeIndex, inBag.data());
    ASSERT_TRUE(data.sameBits(expected));
    ASSERT_EQ(scripted_rng::counts().draws, n);
  }
}

}  // namespace
