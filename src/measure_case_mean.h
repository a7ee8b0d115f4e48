// The mean of per-case terms, for measures that are a sum over the
// out-of-bag cases: the baseline terms, and the terms of the cases a
// permutation changed. The permuted sum is formed afresh in ascending case
// order from the first case that changed, on top of the baseline sum of the
// cases before it, so that it rounds as a full re-sum does.
#ifndef QUORVANE_MEASURE_CASE_MEAN_H
#define QUORVANE_MEASURE_CASE_MEAN_H

#include <algorithm>
#include <climits>
#include <cstddef>
#include <vector>

namespace quorvane {

class CaseTermMean {
 public:
  void reserve(int maxOOB) {
    const auto n = static_cast<std::size_t>(maxOOB);
    terms_.resize(n);
    permutedTerms_.resize(n);
    sumBefore_.resize(n);
    changed_.resize(n);
  }

  void beginTree() { sum_ = 0.0; }
  void recordBaseline(int k, double term) {
    terms_[k] = term;
    sumBefore_[k] = sum_;
    sum_ = sum_ + term;
  }
  double baselineError(int nOOB) {
    std::copy(terms_.begin(), terms_.begin() + nOOB, permutedTerms_.begin());
    return sum_ / static_cast<double>(nOOB);
  }

  void beginGroup() {
    nChanged_ = 0;
    firstChanged_ = INT_MAX;
  }
  void recordPermuted(int k, double term) {
    permutedTerms_[k] = term;
    changed_[nChanged_++] = k;
    if (k < firstChanged_) firstChanged_ = k;
  }
  // The terms of every case with the permutation's changes, until
  // permutedError() puts the baseline terms back.
  const std::vector<double> &baselineTerms() const { return terms_; }
  const std::vector<double> &permutedTerms() const { return permutedTerms_; }
  double permutedError(int nOOB) {
    if (nChanged_ == 0) return sum_ / static_cast<double>(nOOB);
    double sum = sumBefore_[firstChanged_];
    for (int k = firstChanged_; k < nOOB; ++k) sum = sum + permutedTerms_[k];
    for (int c = 0; c < nChanged_; ++c) permutedTerms_[changed_[c]] = terms_[changed_[c]];
    return sum / static_cast<double>(nOOB);
  }

 private:
  std::vector<double> terms_, permutedTerms_, sumBefore_;
  std::vector<int> changed_;
  int firstChanged_ = INT_MAX;
  int nChanged_ = 0;
  double sum_ = 0.0;
};

}  // namespace quorvane

#endif
