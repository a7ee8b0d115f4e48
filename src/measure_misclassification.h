// Misclassification rate of a classification forest: the count of
// correctly classified out-of-bag cases, changed case by case as permuted
// walks land elsewhere.
#ifndef QUORVANE_MEASURE_MISCLASSIFICATION_H
#define QUORVANE_MEASURE_MISCLASSIFICATION_H

#include "measure_case_error.h"

#include <cstddef>
#include <vector>

namespace quorvane {

// 1 when the leaf's class is the case's class.
struct ClassMatch {
  using Response = int;
  using Output = int;
  static int of(int observedClass, int leafClass) { return leafClass == observedClass; }
  // 1 for a misclassified case.
  static double loss(int observedClass, int leafClass) {
    return leafClass == observedClass ? 0.0 : 1.0;
  }
};

// The rate from the count of correct cases, kept whole so that a
// permutation changes it by the cases that changed.
class CorrectCount {
 public:
  void reserve(int maxOOB) { correct_.resize(static_cast<std::size_t>(maxOOB)); }
  void beginTree() { count_ = 0; }
  void recordBaseline(int k, int correct) {
    correct_[k] = correct;
    count_ += correct;
  }
  double baselineError(int nOOB) const { return rate(count_, nOOB); }
  void beginGroup() { permutedCount_ = count_; }
  void recordPermuted(int k, int correct) { permutedCount_ += correct - correct_[k]; }
  double permutedError(int nOOB) const { return rate(permutedCount_, nOOB); }

 private:
  static double rate(int correct, int nOOB) {
    return 1.0 - (static_cast<double>(correct) / static_cast<double>(nOOB));
  }

  std::vector<int> correct_;
  int count_ = 0;
  int permutedCount_ = 0;
};

using Misclassification = CaseTermError<ClassMatch, CorrectCount>;

}  // namespace quorvane

#endif
