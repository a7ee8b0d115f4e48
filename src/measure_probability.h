// Error of a probability forest: the mean over the out-of-bag cases of
// (1 - p)^2, p the terminal node's probability of the case's observed class.
// With classes requested, the increase is also split by class: class c's
// share is the sum over its out-of-bag cases divided by all out-of-bag
// cases, so the shares add up to the error.
#ifndef QUORVANE_MEASURE_PROBABILITY_H
#define QUORVANE_MEASURE_PROBABILITY_H

#include "measure.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace quorvane {

class ProbabilityError {
 public:
  // nodeProbability is R's matrix of nSlots rows (the node slots of the
  // whole forest) and nClasses columns: class c of slot s at s + c * nSlots.
  // response holds class codes, each in 1 ... nClasses (see
  // classCodesInRange()).
  ProbabilityError(const int *response, const double *nodeProbability, Index nSlots,
                   int nClasses, bool byClass)
      : response_(response), nodeProbability_(nodeProbability), nSlots_(nSlots),
        nClasses_(nClasses), byClass_(byClass) {}


  // The error, then with classes requested each class's share of it.
  int components() const { return byClass_ ? 1 + nClasses_ : 1; }

  void reserve(int nCases) {
    const auto n = static_cast<std::size_t>(nCases);
    squared_.resize(n);
    permutedSquared_.resize(n);
    sumBefore_.resize(n);
    changed_.resize(n);
    classOf_.resize(n);
    classSum_.resize(static_cast<std::size_t>(nClasses_));
  }

  void beginTree(Index slotOffset) {
    treeProbability_ = nodeProbability_ + slotOffset;
    sum_ = 0.0;
  }
  void recordBaseline(int k, int i, int leaf) {
    squared_[k] = loss(i, leaf);
    classOf_[k] = response_[i] - 1;
    sumBefore_[k] = sum_;
    sum_ = sum_ + squared_[k];
  }
  void baselineErrors(int nOOB, double *errors) {
    std::copy(squared_.begin(), squared_.begin() + nOOB, permutedSquared_.begin());
    errors[0] = sum_ / static_cast<double>(nOOB);
    if (byClass_) classShares(nOOB, squared_, errors + 1);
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
  void permutedErrors(int nOOB, double *errors) {
    if (byClass_) classShares(nOOB, permutedSquared_, errors + 1);
    if (nChanged_ == 0) {
      errors[0] = sum_ / static_cast<double>(nOOB);
      return;
    }
    double sum = sumBefore_[firstChanged_];
    for (int k = firstChanged_; k < nOOB; ++k) sum = sum + permutedSquared_[k];
    for (int c = 0; c < nChanged_; ++c) permutedSquared_[changed_[c]] = squared_[changed_[c]];
    errors[0] = sum / static_cast<double>(nOOB);
  }

 private:
  double loss(int i, int leaf) const {
    const double miss = 1.0 - treeProbability_[leaf + nSlots_ * (response_[i] - 1)];
    return miss * miss;
  }

  // Per-class sums of the out-of-bag cases' losses in ascending case order,
  // each divided by all out-of-bag cases.
  void classShares(int nOOB, const std::vector<double> &losses, double *shares) {
    std::fill(classSum_.begin(), classSum_.end(), 0.0);
    for (int k = 0; k < nOOB; ++k) classSum_[classOf_[k]] += losses[k];
    for (int c = 0; c < nClasses_; ++c) shares[c] = classSum_[c] / static_cast<double>(nOOB);
  }

  const int *response_;
  const double *nodeProbability_;
  Index nSlots_;
  int nClasses_;
  bool byClass_;
  const double *treeProbability_ = nullptr;
  std::vector<double> squared_, permutedSquared_, sumBefore_;
  std::vector<int> changed_, classOf_;
  int firstChanged_ = INT_MAX;
  int nChanged_ = 0;
  double sum_ = 0.0;
  std::vector<double> classSum_;
};

}  // namespace quorvane

#endif
