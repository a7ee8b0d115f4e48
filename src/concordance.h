// Harrell's concordance index of survival times and risks, counted in
// O(n log n) with a Fenwick tree over risk ranks.
//
// Pairs are counted as ranger counts them for its out-of-bag error. For a
// case i with an event and any other case j:
//   time_i <  time_j:                      usable; 1 if risk_i > risk_j,
//                                          1/2 if the risks are equal;
//   time_i == time_j, j censored:          usable; 1/2 if the risks are equal,
//                                          0 otherwise;
//   time_i == time_j, j an event too:      not usable.
// Pairs whose earlier case is censored, and pairs of two censored cases, are
// not usable. The index is the concordant count over the usable pairs.
//
// Uno's index counts the same pairs, each weighted by a weight of its
// earlier case (the inverse squared censoring survival just before its
// time), and is the weighted concordant count over the weighted usable
// pairs.
#ifndef QUORVANE_CONCORDANCE_H
#define QUORVANE_CONCORDANCE_H

#include <cstdint>
#include <vector>

namespace quorvane {

// Concordant pairs in halves, so that the count stays an exact integer.
struct ConcordanceCount {
  std::int64_t concordantHalves = 0;
  std::int64_t usablePairs = 0;

  // 1 - C; NaN when no pair is usable.
  double error() const;

  // Adds the pairs of one event: halves of its concordant pairs, usable pairs.
  void addEvent(int /* c */, std::int64_t halves, std::int64_t usable) {
    concordantHalves += halves;
    usablePairs += usable;
  }
};

// The same with each event's pairs weighted by weight[event], summed in the
// order the events are met (descending time, then as listed).
struct WeightedConcordance {
  const double *weight = nullptr;
  double concordantHalves = 0.0;
  double usablePairs = 0.0;
  bool anyUsable = false;

  // 1 - C; NaN when no pair is usable.
  double error() const;

  void addEvent(int c, std::int64_t halves, std::int64_t usable) {
    concordantHalves = concordantHalves + weight[c] * static_cast<double>(halves);
    usablePairs = usablePairs + weight[c] * static_cast<double>(usable);
    anyUsable = anyUsable || usable > 0;
  }
};

// Dense 0-based ranks of values (equal values share a rank), ascending.
// Returns the number of distinct values. order is scratch of n ints.
int denseRanks(const double *values, int n, int *rank, std::vector<int> &order);

class ConcordanceCounter {
 public:
  void reserve(int nRanks);

  // The cases byTime[0 ... n - 1], listed by descending time, with time,
  // event (0 censored, 1 event) and risk rank (0 ... nRanks - 1) read at
  // each listed index.
  ConcordanceCount count(int n, const int *byTime, const double *time, const int *event,
                         const int *rank, int nRanks);
  // The same with weight[c] for the pairs of each event c.
  WeightedConcordance countWeighted(int n, const int *byTime, const double *time, const int *event,
                                    const int *rank, int nRanks, const double *weight);

 private:
  template <class Tally>
  void tally(int n, const int *byTime, const double *time, const int *event, const int *rank,
             int nRanks, Tally &result);

  void add(int rank);
  int countBelow(int rank) const;

  std::vector<int> fenwick_;
  std::vector<int> atRank_;
  std::vector<int> censoredAtRank_;
};

}  // namespace quorvane

#endif
