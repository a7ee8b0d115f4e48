// Mean squared error of a regression forest, as the mean of per-case terms
// (measure_case_mean.h).
#ifndef QUORVANE_MEASURE_SQUARED_ERROR_H
#define QUORVANE_MEASURE_SQUARED_ERROR_H

#include "measure.h"
#include "measure_case_mean.h"

namespace quorvane {

class SquaredError {
 public:
  // response[i]: the observed value of case i; nodeValue: the prediction
  // of every node slot.
  SquaredError(const double *response, const double *nodeValue)
      : response_(response), nodeValue_(nodeValue) {}

  int components() const { return 1; }
  void reserve(int maxOOB) { terms_.reserve(maxOOB); }

  void beginTree(Index slotOffset) {
    treeValue_ = nodeValue_ + slotOffset;
    terms_.beginTree();
  }
  void recordBaseline(int k, int i, int leaf) { terms_.recordBaseline(k, squared(i, leaf)); }
  void baselineErrors(int nOOB, double *errors) { errors[0] = terms_.baselineMean(nOOB); }
  void beginGroup() { terms_.beginGroup(); }
  void recordPermuted(int k, int i, int leaf) { terms_.recordPermuted(k, squared(i, leaf)); }
  void permutedErrors(int nOOB, double *errors) { errors[0] = terms_.permutedMean(nOOB); }

 private:
  double squared(int i, int leaf) const {
    const double d = response_[i] - treeValue_[leaf];
    return d * d;
  }

  const double *response_;
  const double *nodeValue_;
  const double *treeValue_ = nullptr;
  CaseTermMean terms_;
};

}  // namespace quorvane

#endif
