// Error of a probability forest: the mean over the out-of-bag cases of
// (1 - p)^2, p the terminal node's probability of the case's observed class.
// With classes requested, the increase is also split by class: class c's
// share is the sum over its out-of-bag cases divided by all out-of-bag
// cases, so the shares add up to the error.
#ifndef QUORVANE_MEASURE_PROBABILITY_H
#define QUORVANE_MEASURE_PROBABILITY_H

#include "measure_hooks.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace quorvane {

class ProbabilityError : public MeasureDefaults {
 public:
  // nodeProbability holds nClasses probabilities per node slot, slot after
  // slot; response holds class codes 1 ... nClasses.
  ProbabilityError(const int *response, const double *nodeProbability, int nClasses, bool byClass)
      : response_(response), nodeProbability_(nodeProbability), nClasses_(nClasses),
        byClass_(byClass) {}

  bool inputValid(int nCases) const {
    if (nClasses_ < 1) return false;
    for (int i = 0; i < nCases; ++i) {
      if (response_[i] < 1 || response_[i] > nClasses_) return false;
    }
    return true;
  }

  void reserve(int nCases) {
    const auto n = static_cast<std::size_t>(nCases);
    squared_.resize(n);
    permutedSquared_.resize(n);
    sumBefore_.resize(n);
    changed_.resize(n);
    classOf_.resize(n);
    classBaseline_.resize(static_cast<std::size_t>(nClasses_));
    classPermuted_.resize(static_cast<std::size_t>(nClasses_));
  }

  void beginTree(std::int64_t slotOffset, int /* treeSize */) {
    treeProbability_ = nodeProbability_ + slotOffset * nClasses_;
    sum_ = 0.0;
  }
  void recordBaseline(int k, int i, int leaf) {
    squared_[k] = loss(i, leaf);
    classOf_[k] = response_[i] - 1;
    sumBefore_[k] = sum_;
    sum_ = sum_ + squared_[k];
  }
  double baselineError(int nOOB) {
    std::copy(squared_.begin(), squared_.begin() + nOOB, permutedSquared_.begin());
    if (byClass_) {
      nOOB_ = nOOB;
      classSums(squared_, classBaseline_);
    }
    return sum_ / static_cast<double>(nOOB);
  }
  void beginGroup() {
    nChanged_ = 0;
    firstChanged_ = INT_MAX;
  }
  void recordPermuted(int k, int i, int leaf) {
    permutedSquared_[k] = loss(i, leaf);
    changed_[nChanged_++] = k;
    if (k < firstChanged_) firstChanged_ = k;
  }
  // Re-sums in ascending case order from the first case that changed, so
  // the sum rounds as a full re-sum does. The class shares are read before
  // the changed cases are put back.
  double permutedError(int nOOB) {
    if (byClass_) classSums(permutedSquared_, classPermuted_);
    if (nChanged_ == 0) return sum_ / static_cast<double>(nOOB);
    double sum = sumBefore_[firstChanged_];
    for (int k = firstChanged_; k < nOOB; ++k) sum = sum + permutedSquared_[k];
    for (int c = 0; c < nChanged_; ++c) permutedSquared_[changed_[c]] = squared_[changed_[c]];
    return sum / static_cast<double>(nOOB);
  }

  int classCount() const { return byClass_ ? nClasses_ : 0; }
  void classIncreases(int nOOB, double *out) const {
    for (int c = 0; c < nClasses_; ++c)
      out[c] = classPermuted_[c] / static_cast<double>(nOOB) -
               classBaseline_[c] / static_cast<double>(nOOB);
  }

 private:
  double loss(int i, int leaf) const {
    const double miss = 1.0 - treeProbability_[static_cast<std::int64_t>(leaf) * nClasses_ +
                                               response_[i] - 1];
    return miss * miss;
  }

  // Per-class sums of the out-of-bag cases' losses, in ascending case order.
  void classSums(const std::vector<double> &losses, std::vector<double> &sums) const {
    std::fill(sums.begin(), sums.end(), 0.0);
    for (int k = 0; k < nOOB_; ++k) sums[classOf_[k]] += losses[k];
  }
  const int *response_;
  const double *nodeProbability_;
  int nClasses_;
  bool byClass_;
  const double *treeProbability_ = nullptr;
  std::vector<double> squared_, permutedSquared_, sumBefore_;
  std::vector<int> changed_, classOf_;
  int firstChanged_ = INT_MAX;
  int nChanged_ = 0;
  double sum_ = 0.0;
  int nOOB_ = 0;
  std::vector<double> classBaseline_, classPermuted_;
};

}  // namespace quorvane

#endif
