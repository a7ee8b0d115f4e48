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
    if (byClass_) classShares(nOOB, terms_.baselineTerms(), errors + 1);
  }
  void beginGroup() { terms_.beginGroup(); }
  void recordPermuted(int k, int i, int leaf) { terms_.recordPermuted(k, loss(i, leaf)); }
  // The class shares are read before the mean puts the baseline terms back.
  void permutedErrors(int nOOB, double *errors) {
    if (byClass_) classShares(nOOB, terms_.permutedTerms(), errors + 1);
    errors[0] = terms_.permutedError(nOOB);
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
};

}  // namespace quorvane

#endif
