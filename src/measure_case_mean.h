// The mean of per-case terms, for measures that are a sum over the
// out-of-bag cases: the baseline terms, and the terms of the cases a
// permutation changed. The permuted sum is formed afresh in ascending case
// order from the last kept baseline sum at or below the first case that
// changed (one every kStride cases), so that it rounds as a full re-sum does. The changed
// terms arrive in ascending case order and are added as they come, with
// the baseline terms of the cases between them, so that nothing but the
// baseline terms is held per case.
#ifndef QUORVANE_MEASURE_CASE_MEAN_H
#define QUORVANE_MEASURE_CASE_MEAN_H

#include <cstddef>
#include <vector>

namespace quorvane {

class CaseTermMean {
 public:
  void reserve(int maxOOB) {
    const auto n = static_cast<std::size_t>(maxOOB);
    terms_.resize(n);
    sumAtStride_.resize(n / kStride + 1);
  }

  void beginTree() { sum_ = 0.0; }
  void recordBaseline(int k, double term) {
    if (k % kStride == 0) sumAtStride_[k / kStride] = sum_;
    terms_[k] = term;
    sum_ = sum_ + term;
  }
  double baselineError(int nOOB) const { return sum_ / static_cast<double>(nOOB); }

  void beginGroup() { nextCase_ = -1; }
  // k above the case recorded before it in this group.
  void recordPermuted(int k, double term) {
    if (nextCase_ < 0) {
      nextCase_ = k - k % kStride;
      permutedSum_ = sumAtStride_[k / kStride];
    }
    addBaselineTermsUpTo(k);
    permutedSum_ = permutedSum_ + term;
    nextCase_ = k + 1;
  }
  const std::vector<double> &baselineTerms() const { return terms_; }
  double permutedError(int nOOB) {
    if (nextCase_ < 0) return sum_ / static_cast<double>(nOOB);
    addBaselineTermsUpTo(nOOB);
    return permutedSum_ / static_cast<double>(nOOB);
  }

 private:
  // The baseline sum is kept at every kStride-th case, so that the
  // permuted sum can start below its first changed case.
  static constexpr int kStride = 64;

  void addBaselineTermsUpTo(int end) {
    for (int k = nextCase_; k < end; ++k) permutedSum_ = permutedSum_ + terms_[k];
  }

  std::vector<double> terms_, sumAtStride_;
  int nextCase_ = -1;  // the first case not yet in permutedSum_; -1 before any change
  double permutedSum_ = 0.0;
  double sum_ = 0.0;
};

}  // namespace quorvane

#endif
