// Misclassification rate of a classification forest: the count of
// correctly classified out-of-bag cases, changed case by case as permuted
// walks land elsewhere.
#ifndef QUORVANE_MEASURE_MISCLASSIFICATION_H
#define QUORVANE_MEASURE_MISCLASSIFICATION_H

#include "measure.h"

#include <cstddef>
#include <vector>

namespace quorvane {

class Misclassification {
 public:
  // response[i]: the observed class code of case i; nodeClass: the class
  // code of every node slot, in the numbering of response.
  Misclassification(const int *response, const int *nodeClass)
      : response_(response), nodeClass_(nodeClass) {}

  int components() const { return 1; }
  void reserve(int maxOOB) { correct_.resize(static_cast<std::size_t>(maxOOB)); }

  void beginTree(Index slotOffset) {
    treeClass_ = nodeClass_ + slotOffset;
    correctCount_ = 0;
  }
  void recordBaseline(int k, int i, int leaf) {
    correct_[k] = treeClass_[leaf] == response_[i];
    correctCount_ += correct_[k];
  }
  void baselineErrors(int nOOB, double *errors) const { errors[0] = rate(correctCount_, nOOB); }
  void beginGroup() { permutedCount_ = correctCount_; }
  void recordPermuted(int k, int i, int leaf) {
    permutedCount_ += static_cast<int>(treeClass_[leaf] == response_[i]) - correct_[k];
  }
  void permutedErrors(int nOOB, double *errors) const { errors[0] = rate(permutedCount_, nOOB); }

 private:
  static double rate(int correct, int nOOB) {
    return 1.0 - (static_cast<double>(correct) / static_cast<double>(nOOB));
  }

  const int *response_;
  const int *nodeClass_;
  const int *treeClass_ = nullptr;
  std::vector<int> correct_;
  int correctCount_ = 0;
  int permutedCount_ = 0;
};

}  // namespace quorvane

#endif
