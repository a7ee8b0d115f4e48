// Misclassification rate of a classification forest, overall and within
// each class: component 0 is the rate over all out-of-bag cases, component
// c the rate among the out-of-bag cases of class c (NaN in a tree without
// such cases).
#ifndef QUORVANE_MEASURE_MISCLASSIFICATION_BY_CLASS_H
#define QUORVANE_MEASURE_MISCLASSIFICATION_BY_CLASS_H

#include "measure.h"
#include "measure_misclassification.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace quorvane {

// Forwards every call to a wrapped Misclassification for the overall rate and keeps integer counts
// per class beside it. The baseline pass fills the class sizes, the correct counts and a 0/1 flag
// per case; each group then starts from a copy of the correct counts and shifts it by the recorded
// cases alone. Class sizes serve both passes, since a permutation changes a case's leaf but not
// its observed class.
class MisclassificationByClass {
 public:
  // response[i]: class code of case i, each in 1 ... nClasses (see
  // classCodesInRange()).
  MisclassificationByClass(const int *response, const int *nodeClass, int nClasses)
      : overall_(response, nodeClass), response_(response), leafClass_(nodeClass),
        nClasses_(nClasses) {}

  int components() const { return 1 + nClasses_; }
  void reserve(int nCases) {
    overall_.reserve(nCases);
    correct_.resize(static_cast<std::size_t>(nCases));
    const auto n = static_cast<std::size_t>(nClasses_);
    classCases_.resize(n);
    classCorrect_.resize(n);
    classPermuted_.resize(n);
  }

  void beginTree(Index slotOffset) {
    overall_.beginTree(slotOffset);
    leafClass_.beginTree(slotOffset);
    // recordBaseline increments these, so they must restart at zero for each tree; correct_ is
    // simply overwritten.
    std::fill(classCases_.begin(), classCases_.end(), 0);
    std::fill(classCorrect_.begin(), classCorrect_.end(), 0);
  }
  void recordBaseline(int k, int i, int leaf) {
    overall_.recordBaseline(k, i, leaf);
    correct_[k] = leafClass_[leaf] == response_[i];
    // Codes start at 1, so class 3 is counted in element 2; a code outside 1 ... nClasses would
    // index outside the vector.
    ++classCases_[response_[i] - 1];
    classCorrect_[response_[i] - 1] += correct_[k];
  }
  void baselineErrors(int nOOB, double *errors) {
    overall_.baselineErrors(nOOB, errors);
    classRates(classCorrect_, errors + 1);
  }
  void beginGroup() {
    overall_.beginGroup();
    std::copy(classCorrect_.begin(), classCorrect_.end(), classPermuted_.begin());
  }
  void recordPermuted(int k, int i, int leaf) {
    overall_.recordPermuted(k, i, leaf);
    // The change is against the baseline flag: a case correct before (1) that now reaches another
    // class's leaf adds 0 - 1 = -1. Recording a case twice in a group would count its change
    // twice.
    classPermuted_[response_[i] - 1] +=
        static_cast<int>(leafClass_[leaf] == response_[i]) - correct_[k];
  }
  void permutedErrors(int nOOB, double *errors) {
    overall_.permutedErrors(nOOB, errors);
    classRates(classPermuted_, errors + 1);
  }

  double caseLoss(int i, int leaf) const { return overall_.caseLoss(i, leaf); }

 private:
  void classRates(const std::vector<int> &correct, double *rates) const {
    for (int c = 0; c < nClasses_; ++c) {
      // With 4 cases of the class and 3 correct, the rate is 1 - 3/4 = 0.25.
      rates[c] =
          classCases_[c] == 0
              ? std::numeric_limits<double>::quiet_NaN()
              : 1.0 - (static_cast<double>(correct[c]) / static_cast<double>(classCases_[c]));
    }
  }

  Misclassification overall_;
  const int *response_;
  NodeOutputs<int> leafClass_;
  int nClasses_;
  std::vector<int> correct_, classCases_, classCorrect_, classPermuted_;
};

}  // namespace quorvane

#endif
