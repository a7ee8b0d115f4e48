// Error of a survival forest as the integrated Brier score of its
// out-of-bag cases, with inverse-probability-of-censoring weights: the mean
// over the cases of
//   sum over grid times t_k of w_k * ( S(t_k)^2 / G(T-)      if T <= t_k, an event,
//                                      0                      if T <= t_k, censored,
//                                      (1 - S(t_k))^2 / G(t_k) if T > t_k ),
// S being the survival curve of the case's terminal node, T the case's
// time, G the censoring survival and w_k the weights of the grid's
// integration rule. A sum over cases, kept as per-case terms
// (measure_case_mean.h).
#ifndef QUORVANE_MEASURE_BRIER_H
#define QUORVANE_MEASURE_BRIER_H

#include "measure.h"
#include "measure_case_mean.h"

#include <limits>

namespace quorvane {

// What the score reads besides the node curves: per case its time and
// eventWeight (1 / G(T-) for an event, 0 when censored); per grid time
// its value, atRiskWeight (1 / G(t_k)) and ruleWeight (w_k).
struct BrierInputs {
  const double *time = nullptr;
  const double *eventWeight = nullptr;
  int nCases = 0;
  const double *grid = nullptr;
  const double *atRiskWeight = nullptr;
  const double *ruleWeight = nullptr;
  int nGrid = 0;

  // Grid times ascending, every weight finite and not negative, times not NaN.
  bool valid() const {
    for (int i = 0; i < nCases; ++i) {
      if (time[i] != time[i] || !finiteNonNegative(eventWeight[i])) return false;
    }
    for (int k = 0; k < nGrid; ++k) {
      if (grid[k] != grid[k] || (k > 0 && !(grid[k - 1] < grid[k])) ||
          !finiteNonNegative(atRiskWeight[k]) || !finiteNonNegative(ruleWeight[k]))
        return false;
    }
    return nGrid > 0;
  }

 private:
  static bool finiteNonNegative(double v) {
    return v >= 0.0 && v <= std::numeric_limits<double>::max();
  }
};

class BrierError {
 public:
  // nodeSurvival is R's matrix of nSlots rows (the node slots of the whole
  // forest) and one column per grid time.
  BrierError(const BrierInputs &inputs, const double *nodeSurvival, Index nSlots)
      : in_(inputs), nodeSurvival_(nodeSurvival), nSlots_(nSlots) {}

  int components() const { return 1; }
  void reserve(int maxOOB) { terms_.reserve(maxOOB); }

  void beginTree(Index slotOffset) {
    treeSurvival_ = nodeSurvival_ + slotOffset;
    terms_.beginTree();
  }
  void recordBaseline(int k, int i, int leaf) { terms_.recordBaseline(k, score(i, leaf)); }
  void baselineErrors(int nOOB, double *errors) { errors[0] = terms_.baselineError(nOOB); }
  void beginGroup() { terms_.beginGroup(); }
  void recordPermuted(int k, int i, int leaf) { terms_.recordPermuted(k, score(i, leaf)); }
  void permutedErrors(int nOOB, double *errors) { errors[0] = terms_.permutedError(nOOB); }

  double caseLoss(int i, int leaf) const { return score(i, leaf); }

 private:
  // Case i's score with the curve of the tree's slot `leaf`, summed in
  // ascending grid order.
  double score(int i, int leaf) const {
    const double t = in_.time[i];
    double sum = 0.0;
    for (int k = 0; k < in_.nGrid; ++k) {
      const double s = treeSurvival_[leaf + nSlots_ * k];
      const double loss = t <= in_.grid[k] ? in_.eventWeight[i] * (s * s)
                                           : in_.atRiskWeight[k] * ((1.0 - s) * (1.0 - s));
      sum = sum + in_.ruleWeight[k] * loss;
    }
    return sum;
  }

  BrierInputs in_;
  const double *nodeSurvival_;
  Index nSlots_;
  const double *treeSurvival_ = nullptr;
  CaseTermMean terms_;
};

// Calls visit(BrierError) made from the call's fields; false when one is
// missing, of the wrong length or invalid.
template <class Source, class Visit>
bool visitBrierMeasure(const Source &source, Visit &visit) {
  BrierInputs in;
  in.nCases = source.nCases();
  in.time = source.doubles("time", in.nCases);
  in.eventWeight = source.doubles("event_weight", in.nCases);
  const int *nGrid = source.ints("n_grid", 1);
  if (in.time == nullptr || in.eventWeight == nullptr || nGrid == nullptr || *nGrid < 1)
    return false;
  in.nGrid = *nGrid;
  in.grid = source.doubles("brier_grid", in.nGrid);
  in.atRiskWeight = source.doubles("at_risk_weight", in.nGrid);
  in.ruleWeight = source.doubles("rule_weight", in.nGrid);
  const double *nodeSurvival =
      source.doubles("node_survival", source.nSlots() * static_cast<Index>(in.nGrid));
  if (in.grid == nullptr || in.atRiskWeight == nullptr || in.ruleWeight == nullptr ||
      nodeSurvival == nullptr || !in.valid())
    return false;
  visit(BrierError(in, nodeSurvival, source.nSlots()));
  return true;
}

}  // namespace quorvane

#endif
