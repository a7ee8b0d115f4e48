#include "concordance.h"

#include <algorithm>
#include <limits>

namespace quorvane {

double ConcordanceCount::error() const {
  if (usablePairs == 0) return std::numeric_limits<double>::quiet_NaN();
  const double concordant = static_cast<double>(concordantHalves) / 2.0;
  return 1.0 - concordant / static_cast<double>(usablePairs);
}

int denseRanks(const double *values, int n, int *rank, std::vector<int> &order) {
  order.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[i] = i;
  // NaN sorts last, each in a rank of its own, so the order stays strict.
  std::sort(order.begin(), order.end(), [values](int a, int b) {
    return values[a] < values[b] || (values[b] != values[b] && values[a] == values[a]);
  });
  int nRanks = 0;
  for (int s = 0; s < n; ++s) {
    if (s > 0 && values[order[s]] != values[order[s - 1]]) ++nRanks;
    rank[order[s]] = nRanks;
  }
  return n > 0 ? nRanks + 1 : 0;
}

void ConcordanceCounter::reserve(int nRanks) {
  const auto n = static_cast<std::size_t>(nRanks);
  if (fenwick_.size() < n + 1) fenwick_.resize(n + 1);
  if (atRank_.size() < n) {
    atRank_.resize(n);
    censoredAtRank_.resize(n, 0);
  }
}

void ConcordanceCounter::add(int rank) {
  ++atRank_[rank];
  for (std::size_t p = static_cast<std::size_t>(rank) + 1; p < fenwick_.size(); p += p & (~p + 1))
    ++fenwick_[p];
}

int ConcordanceCounter::countBelow(int rank) const {
  int below = 0;
  for (std::size_t p = static_cast<std::size_t>(rank); p > 0; p -= p & (~p + 1))
    below += fenwick_[p];
  return below;
}

double WeightedConcordance::error() const {
  if (!anyUsable) return std::numeric_limits<double>::quiet_NaN();
  return 1.0 - concordantHalves / 2.0 / usablePairs;
}

ConcordanceCount ConcordanceCounter::count(int n, const int *byTime, const double *time,
                                           const int *event, const int *rank, int nRanks) {
  ConcordanceCount result;
  tally(n, byTime, time, event, rank, nRanks, result);
  return result;
}

WeightedConcordance ConcordanceCounter::countWeighted(int n, const int *byTime, const double *time,
                                                      const int *event, const int *rank, int nRanks,
                                                      const double *weight) {
  WeightedConcordance result;
  result.weight = weight;
  tally(n, byTime, time, event, rank, nRanks, result);
  return result;
}

// Walks the cases from the latest time to the earliest, one run of equal
// times at a time. When a run is reached, the tree holds exactly the cases
// of later times: each event of the run is compared with them and with the
// censored cases of its own run, before the run is added.
template <class Tally>
void ConcordanceCounter::tally(int n, const int *byTime, const double *time, const int *event,
                               const int *rank, int nRanks, Tally &result) {
  reserve(nRanks);
  std::fill(fenwick_.begin(), fenwick_.begin() + nRanks + 1, 0);
  std::fill(atRank_.begin(), atRank_.begin() + nRanks, 0);
  int later = 0;
  for (int runStart = 0; runStart < n;) {
    int runEnd = runStart + 1;
    while (runEnd < n && time[byTime[runEnd]] == time[byTime[runStart]]) ++runEnd;
    std::int64_t censored = 0;
    for (int s = runStart; s < runEnd; ++s) {
      const int c = byTime[s];
      if (event[c] == 0) {
        ++censored;
        ++censoredAtRank_[rank[c]];
      }
    }
    for (int s = runStart; s < runEnd; ++s) {
      const int c = byTime[s];
      if (event[c] == 0) continue;
      const int r = rank[c];
      const std::int64_t halves =
          2 * static_cast<std::int64_t>(countBelow(r)) + atRank_[r] + censoredAtRank_[r];
      result.addEvent(c, halves, later + censored);
    }
    for (int s = runStart; s < runEnd; ++s) {
      const int c = byTime[s];
      if (event[c] == 0) censoredAtRank_[rank[c]] = 0;
      add(rank[c]);
    }
    later += runEnd - runStart;
    runStart = runEnd;
  }
}

}  // namespace quorvane
