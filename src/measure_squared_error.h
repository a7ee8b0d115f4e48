// Mean squared error of a regression forest. The permuted sum is formed
// afresh in ascending case order from the first case that changed, on top
// of the baseline sum of the cases before it, so that it rounds as a full
// re-sum does.
#ifndef QUORVANE_MEASURE_SQUARED_ERROR_H
#define QUORVANE_MEASURE_SQUARED_ERROR_H

#include "measure.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <vector>

namespace quorvane {

class SquaredError {
 public:
  // response[i]: the observed value of case i; nodeValue: the prediction
  // of every node slot.
  SquaredError(const double *response, const double *nodeValue)
      : response_(response), nodeValue_(nodeValue) {}

  int components() const { return 1; }
  void reserve(int maxOOB) {
    const auto n = static_cast<std::size_t>(maxOOB);
    squared_.resize(n);
    permutedSquared_.resize(n);
    changed_.resize(n);
    sumBefore_.resize(n);
  }

  void beginTree(Index slotOffset) {
    treeValue_ = nodeValue_ + slotOffset;
    sum_ = 0.0;
  }
  void recordBaseline(int k, int i, int leaf) {
    const double d = response_[i] - treeValue_[leaf];
    squared_[k] = d * d;
    sumBefore_[k] = sum_;
    sum_ = sum_ + squared_[k];
  }
  void baselineErrors(int nOOB, double *errors) {
    std::copy(squared_.begin(), squared_.begin() + nOOB, permutedSquared_.begin());
    errors[0] = sum_ / static_cast<double>(nOOB);
  }
  void beginGroup() {
    nChanged_ = 0;
    firstChanged_ = INT_MAX;
  }
  void recordPermuted(int k, int i, int leaf) {
    const double d = response_[i] - treeValue_[leaf];
    permutedSquared_[k] = d * d;
    changed_[nChanged_++] = k;
    if (k < firstChanged_) firstChanged_ = k;
  }
  void permutedErrors(int nOOB, double *errors) {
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
  const double *response_;
  const double *nodeValue_;
  const double *treeValue_ = nullptr;
  std::vector<double> squared_, permutedSquared_, sumBefore_;
  int firstChanged_ = INT_MAX;
  std::vector<int> changed_;
  int nChanged_ = 0;
  double sum_ = 0.0;
};

}  // namespace quorvane

#endif
