// An error measure made of one term per out-of-bag case, the term formed
// from the case's response and the output of the leaf it reaches. Term
// says what a term is (the types Response and Output, and
// Term::of(response, output)); Terms keeps the terms and turns them into
// the error (reserve, beginTree, recordBaseline, baselineError, beginGroup,
// recordPermuted, permutedError), updating only the cases a permutation
// changed.
#ifndef QUORVANE_MEASURE_CASE_ERROR_H
#define QUORVANE_MEASURE_CASE_ERROR_H

#include "measure.h"

namespace quorvane {

template <class Term, class Terms>
class CaseTermError {
 public:
  using Response = typename Term::Response;
  using Output = typename Term::Output;

  // response[i]: the observed response of case i; nodeOutput: the output
  // of every node slot (a class code in the numbering of response, or a
  // prediction).
  CaseTermError(const Response *response, const Output *nodeOutput)
      : response_(response), leafOutput_(nodeOutput) {}

  int components() const { return 1; }
  void reserve(int maxOOB) { terms_.reserve(maxOOB); }

  void beginTree(Index slotOffset) {
    leafOutput_.beginTree(slotOffset);
    terms_.beginTree();
  }
  void recordBaseline(int k, int i, int leaf) { terms_.recordBaseline(k, term(i, leaf)); }
  void baselineErrors(int nOOB, double *errors) { errors[0] = terms_.baselineError(nOOB); }
  void beginGroup() { terms_.beginGroup(); }
  void recordPermuted(int k, int i, int leaf) { terms_.recordPermuted(k, term(i, leaf)); }
  void permutedErrors(int nOOB, double *errors) { errors[0] = terms_.permutedError(nOOB); }

  double caseLoss(int i, int leaf) const { return Term::loss(response_[i], leafOutput_[leaf]); }

 private:
  auto term(int i, int leaf) const { return Term::of(response_[i], leafOutput_[leaf]); }

  const Response *response_;
  NodeOutputs<Output> leafOutput_;
  Terms terms_;
};

}  // namespace quorvane

#endif
