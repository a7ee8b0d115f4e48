// Mean squared error of a regression forest, as the mean of per-case terms
// (measure_case_mean.h).
#ifndef QUORVANE_MEASURE_SQUARED_ERROR_H
#define QUORVANE_MEASURE_SQUARED_ERROR_H

#include "measure_case_error.h"
#include "measure_case_mean.h"

namespace quorvane {

struct SquaredDifference {
  using Response = double;
  using Output = double;
  static double of(double observed, double predicted) {
    const double d = observed - predicted;
    return d * d;
  }
  static double loss(double observed, double predicted) { return of(observed, predicted); }
};

using SquaredError = CaseTermError<SquaredDifference, CaseTermMean>;

}  // namespace quorvane

#endif
