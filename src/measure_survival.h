// Error of a survival forest: 1 - the concordance index of the out-of-bag
// cases, Harrell's or, with pair weights, Uno's; each case's risk is the
// sum of its terminal node's cumulative hazard over the forest's time grid
// (see concordance.h for how ties count and pairs are weighted). Risks
// enter only through their order, so each tree's node risks are ranked once
// and a permuted case just takes its new leaf's rank.
#ifndef QUORVANE_MEASURE_SURVIVAL_H
#define QUORVANE_MEASURE_SURVIVAL_H

#include "concordance.h"
#include "measure.h"
#include "scratch.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

namespace quorvane {

class ConcordanceError {
 public:
  // time and event (0 censored, 1 event) per case; nodeRisk one risk per
  // node slot; pairWeight, for Uno's index, the weight of each case's pairs
  // as the earlier case (null for Harrell's).
  ConcordanceError(const double *time, const int *event, const double *nodeRisk, int nCases,
                   const double *pairWeight = nullptr)
      : time_(time), event_(event), nodeRisk_(nodeRisk), pairWeight_(pairWeight), nCases_(nCases) {}

  // Pair weights are finite and not negative.
  static bool weightsValid(const double *weight, int nCases) {
    for (int i = 0; i < nCases; ++i) {
      if (!(weight[i] >= 0.0 && weight[i] <= std::numeric_limits<double>::max())) return false;
    }
    return true;
  }

  // Times are sorted, so none may be NaN; events are 0 or 1.
  static bool inputValid(const double *time, const int *event, int nCases) {
    for (int i = 0; i < nCases; ++i) {
      if ((event[i] != 0 && event[i] != 1) || time[i] != time[i]) return false;
    }
    return true;
  }

  int components() const { return 1; }

  // The cases by descending time, found once for all trees; the rest is
  // indexed by out-of-bag ordinal.
  void reserve(int maxOOB) {
    const auto cases = static_cast<std::size_t>(nCases_);
    latestFirst_.resize(cases);
    std::iota(latestFirst_.begin(), latestFirst_.end(), 0);
    std::stable_sort(latestFirst_.begin(), latestFirst_.end(),
                     [this](int a, int b) { return time_[a] > time_[b]; });
    ordinalOf_.assign(cases, -1);
    const auto n = static_cast<std::size_t>(maxOOB);
    caseOf_.resize(n);
    byTime_.resize(n);
    timeOf_.resize(n);
    eventOf_.resize(n);
    if (pairWeight_ != nullptr) weightOf_.resize(n);
    rank_.resize(n);
    permutedRank_.resize(n);
    changed_.resize(n);
  }

  // Grows the per-tree scratch when the tree is larger than all before it.
  void beginTree(Index slotOffset, int treeSize) {
    static const char *const kRanks = "ranking a tree's node risks";
    const auto nodes = static_cast<std::size_t>(treeSize);
    sizeScratch(slotRank_, nodes, kRanks);
    if (rankScratch_.size() < nodes) sizeScratch(rankScratch_, nodes, kRanks);
    nRanks_ = denseRanks(nodeRisk_ + slotOffset, treeSize, slotRank_.data(), rankScratch_);
    try {
      counter_.reserve(nRanks_);
    } catch (const std::bad_alloc &) {
      throw ScratchShortage(3.0 * (static_cast<double>(nRanks_) + 1) * sizeof(int),
                            "counting a tree's concordant pairs");
    }
    for (int k = 0; k < nRecorded_; ++k) ordinalOf_[caseOf_[k]] = -1;
    nRecorded_ = 0;
  }
  void recordBaseline(int k, int i, int leaf) {
    ordinalOf_[i] = k;
    caseOf_[k] = i;
    timeOf_[k] = time_[i];
    eventOf_[k] = event_[i];
    if (pairWeight_ != nullptr) weightOf_[k] = pairWeight_[i];
    rank_[k] = slotRank_[leaf];
    ++nRecorded_;
  }
  void baselineErrors(int nOOB, double *errors) {
    int n = 0;
    for (int i : latestFirst_) {
      if (ordinalOf_[i] >= 0) byTime_[n++] = ordinalOf_[i];
    }
    std::copy(rank_.begin(), rank_.begin() + nOOB, permutedRank_.begin());
    baseline_ = countPairs(nOOB, rank_);
    errors[0] = baseline_.error;
  }
  bool treeCounts() const { return baseline_.usable; }

  void beginGroup() { nChanged_ = 0; }
  void recordPermuted(int k, int /* i */, int leaf) {
    permutedRank_[k] = slotRank_[leaf];
    changed_[nChanged_++] = k;
  }
  void permutedErrors(int nOOB, double *errors) {
    if (nChanged_ == 0) {
      errors[0] = baseline_.error;
      return;
    }
    errors[0] = countPairs(nOOB, permutedRank_).error;
    for (int c = 0; c < nChanged_; ++c) permutedRank_[changed_[c]] = rank_[changed_[c]];
  }

 private:
  struct TreeConcordance {
    double error = 0.0;
    bool usable = false;
  };

  TreeConcordance countPairs(int nOOB, const std::vector<int> &rank) {
    if (pairWeight_ == nullptr) {
      const ConcordanceCount c = counter_.count(nOOB, byTime_.data(), timeOf_.data(),
                                                eventOf_.data(), rank.data(), nRanks_);
      return {c.error(), c.usablePairs > 0};
    }
    const WeightedConcordance c =
        counter_.countWeighted(nOOB, byTime_.data(), timeOf_.data(), eventOf_.data(), rank.data(),
                               nRanks_, weightOf_.data());
    return {c.error(), c.anyUsable};
  }

  const double *time_;
  const int *event_;
  const double *nodeRisk_;
  const double *pairWeight_;
  int nCases_;
  std::vector<int> latestFirst_, ordinalOf_, caseOf_, byTime_, eventOf_;
  std::vector<double> timeOf_, weightOf_;
  std::vector<int> slotRank_, rankScratch_, rank_, permutedRank_, changed_;
  int nRanks_ = 0;
  int nRecorded_ = 0;
  int nChanged_ = 0;
  TreeConcordance baseline_;
  ConcordanceCounter counter_;
};

}  // namespace quorvane

#endif
