// Error of a probability forest: the mean over the out-of-bag cases of
// (1 - p)^2, p the terminal node's probability of the case's observed class,
// as the mean of per-case terms (measure_case_mean.h). With classes
// requested, the increase is also split by class: class c's share is the
// sum over its out-of-bag cases divided by all out-of-bag cases, so the
// shares add up to the error.
#ifndef QUORVANE_MEASURE_PROBABILITY_H
#define QUORVANE_MEASURE_PROBABILITY_H

#include "measure.h"
#include "measure_case_mean.h"

#include <algorithm>
#include <vector>

namespace quorvane {

class ProbabilityError {
 public:
  // nodeProbability is R's matrix of nSlots rows (the node slots of the
  // whole forest) and nClasses columns: class c of slot s at s + c * nSlots.
  // response holds class codes, each in 1 ... nClasses (see
  // classCodesInRange()).
  ProbabilityError(const int *response, const double *nodeProbability, Index nSlots, int nClasses,
                   bool byClass)
      : response_(response), nodeProbability_(nodeProbability), nSlots_(nSlots),
        nClasses_(nClasses), byClass_(byClass) {}

  // The error, then with classes requested each class's share of it.
  int components() const { return byClass_ ? 1 + nClasses_ : 1; }

  void reserve(int maxOOB) {
    terms_.reserve(maxOOB);
    classOf_.resize(static_cast<std::size_t>(maxOOB));
    classSum_.resize(static_cast<std::size_t>(nClasses_));
    if (byClass_) {
      permutedLosses_.resize(static_cast<std::size_t>(maxOOB));
      changed_.resize(static_cast<std::size_t>(maxOOB));
    }
  }

  void beginTree(Index slotOffset) {
    treeProbability_ = nodeProbability_ + slotOffset;
    terms_.beginTree();
  }
  void recordBaseline(int k, int i, int leaf) {
    classOf_[k] = response_[i] - 1;
    terms_.recordBaseline(k, loss(i, leaf));
  }
  void baselineErrors(int nOOB, double *errors) {
    errors[0] = terms_.baselineError(nOOB);
    if (!byClass_) return;
    const std::vector<double> &losses = terms_.baselineTerms();
    classShares(nOOB, losses, errors + 1);
    std::copy(losses.begin(), losses.begin() + nOOB, permutedLosses_.begin());
  }
  void beginGroup() {
    terms_.beginGroup();
    nChanged_ = 0;
  }
  void recordPermuted(int k, int i, int leaf) {
    const double term = loss(i, leaf);
    terms_.recordPermuted(k, term);
    if (!byClass_) return;
    permutedLosses_[k] = term;
    changed_[nChanged_++] = k;
  }
  // The class shares need every case's permuted loss; the baseline losses
  // are put back after them.
  void permutedErrors(int nOOB, double *errors) {
    errors[0] = terms_.permutedError(nOOB);
    if (!byClass_) return;
    classShares(nOOB, permutedLosses_, errors + 1);
    const std::vector<double> &losses = terms_.baselineTerms();
    for (int c = 0; c < nChanged_; ++c) permutedLosses_[changed_[c]] = losses[changed_[c]];
  }

  double caseLoss(int i, int leaf) const { return loss(i, leaf); }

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
  CaseTermMean terms_;
  std::vector<int> classOf_;
  std::vector<double> classSum_;
  // With classes requested: every case's loss under the group's
  // permutation, and the cases it changed.
  std::vector<double> permutedLosses_;
  std::vector<int> changed_;
  int nChanged_ = 0;
};

}  // namespace quorvane

#endif
