// The concordance index against a plain all-pairs count of the same pair
// rules, on random survival data with tied times, tied risks and censoring.
#include "concordance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace {

using quorvane::ConcordanceCount;

// Parallel vectors with one entry per case. An event of 0 means censored, and a higher risk
// predicts an earlier event.
struct Survival {
  std::vector<double> time;
  std::vector<int> event;
  std::vector<double> risk;
};

// Every unordered pair once, each case of the pair tried as the event.
ConcordanceCount allPairs(const Survival &s) {
  ConcordanceCount count;
  const int n = static_cast<int>(s.time.size());
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      // Case i has to be the one with the event. Both orders of a pair are visited, but a pair
      // with different times counts only when i is the earlier case, so it is not counted twice.
      if (i == j || s.event[i] == 0) continue;
      if (s.time[i] < s.time[j]) {
        ++count.usablePairs;
        // Credit is kept in half pairs so that it stays an integer and compares exactly: a
        // concordant pair adds 2, a tie in risk adds 1.
        if (s.risk[i] > s.risk[j]) count.concordantHalves += 2;
        if (s.risk[i] == s.risk[j]) count.concordantHalves += 1;
      } else if (s.time[i] == s.time[j] && s.event[j] == 0) {
        ++count.usablePairs;
        if (s.risk[i] == s.risk[j]) count.concordantHalves += 1;
      }
    }
  }
  return count;
}

// Prepares what the counter takes in place of raw risks: dense ranks, in which equal risks share a
// rank, and the case indices ordered by decreasing time.
ConcordanceCount fast(const Survival &s) {
  const int n = static_cast<int>(s.time.size());
  std::vector<int> rank(n), scratch, byTime(n);
  const int nRanks = quorvane::denseRanks(s.risk.data(), n, rank.data(), scratch);
  std::iota(byTime.begin(), byTime.end(), 0);
  // Equal times keep their index order. Times 1, 1, 2, 3 give the order 3, 2, 0, 1.
  std::stable_sort(byTime.begin(), byTime.end(),
                   [&](int a, int b) { return s.time[a] > s.time[b]; });
  quorvane::ConcordanceCounter counter;
  return counter.count(n, byTime.data(), s.time.data(), s.event.data(), rank.data(), nRanks);
}

// Times and risks drawn from few distinct values, so that both tie often.
Survival randomSurvival(std::mt19937_64 &gen, int n, int nTimes, int nRisks, double eventRate) {
  std::uniform_int_distribution<int> timeOf(1, nTimes), riskOf(0, nRisks - 1);
  std::bernoulli_distribution eventOf(eventRate);
  Survival s;
  for (int i = 0; i < n; ++i) {
    // Scaling drawn integers keeps ties exact, since equal integers give identical doubles.
    s.time.push_back(timeOf(gen) * 0.5);
    s.event.push_back(eventOf(gen) ? 1 : 0);
    s.risk.push_back(riskOf(gen) / 3.0);
  }
  return s;
}

TEST(Concordance, AgreesWithAllPairsOnRandomTiedData) {
  std::mt19937_64 gen(20261221);
  // Sizes 0 and 1 have no pair at all. A single time value ties all times, 1000 values leave few
  // ties, and an event rate of 0 leaves no usable pair.
  const int sizes[] = {0, 1, 2, 3, 7, 40, 250};
  const int timeValues[] = {1, 3, 20, 1000};
  const int riskValues[] = {1, 2, 5, 1000};
  const double eventRates[] = {0.0, 0.3, 0.8, 1.0};
  for (int n : sizes)
    for (int nTimes : timeValues)
      for (int nRisks : riskValues)
        for (double rate : eventRates) {
          // Time, event and risk come from the one shared generator, so changing any list of
          // settings changes the data of the later combinations.
          const Survival s = randomSurvival(gen, n, nTimes, nRisks, rate);
          const ConcordanceCount expected = allPairs(s), got = fast(s);
          ASSERT_EQ(got.usablePairs, expected.usablePairs)
              << "n " << n << ", times " << nTimes << ", risks " << nRisks << ", events " << rate;
          ASSERT_EQ(got.concordantHalves, expected.concordantHalves)
              << "n " << n << ", times " << nTimes << ", risks " << nRisks << ", events " << rate;
        }
}

TEST(Concordance, WorkedPairs) {
  // Event at 1 (risk 3), censored at 1 (risk 3), event at 2 (risk 1),
  // censored at 3 (risk 2): usable pairs (0,1) tie 1/2, (0,2) 1, (0,3) 1,
  // (2,3) 0; C = 2.5 / 4.
  const Survival s{{1, 1, 2, 3}, {1, 0, 1, 0}, {3, 3, 1, 2}};
  const ConcordanceCount c = fast(s);
  EXPECT_EQ(c.usablePairs, 4);
  // Five halves stand for the 2.5 concordant pairs, so the error is 1 - 0.625 = 0.375.
  EXPECT_EQ(c.concordantHalves, 5);
  EXPECT_DOUBLE_EQ(c.error(), 1.0 - 2.5 / 4.0);
}

// The error has no denominator without a usable pair. The first data set has no event; in the
// second both cases have their event at the same time, which neither pair rule accepts.
TEST(Concordance, NoUsablePairIsNaN) {
  const Survival allCensored{{1, 2, 3}, {0, 0, 0}, {1, 2, 3}};
  EXPECT_EQ(fast(allCensored).usablePairs, 0);
  EXPECT_TRUE(std::isnan(fast(allCensored).error()));
  const Survival tiedEvents{{2, 2}, {1, 1}, {1, 2}};
  EXPECT_TRUE(std::isnan(fast(tiedEvents).error()));
}

// Unlike fast, which builds a counter for each call, this keeps one counter while the size goes
// 50, 5, 120, 1. Anything left over from a larger run would show in the next smaller one.
TEST(Concordance, CounterIsReusedAcrossSizes) {
  std::mt19937_64 gen(7);
  quorvane::ConcordanceCounter counter;
  for (int n : {50, 5, 120, 1}) {
    const Survival s = randomSurvival(gen, n, 10, 6, 0.5);
    std::vector<int> rank(n), scratch, byTime(n);
    const int nRanks = quorvane::denseRanks(s.risk.data(), n, rank.data(), scratch);
    std::iota(byTime.begin(), byTime.end(), 0);
    std::stable_sort(byTime.begin(), byTime.end(),
                     [&](int a, int b) { return s.time[a] > s.time[b]; });
    const ConcordanceCount got =
        counter.count(n, byTime.data(), s.time.data(), s.event.data(), rank.data(), nRanks);
    EXPECT_EQ(got.concordantHalves, allPairs(s).concordantHalves);
    EXPECT_EQ(got.usablePairs, allPairs(s).usablePairs);
  }
}

}  // namespace
