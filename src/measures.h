// The registry of error measures: the name by which the R code asks for a
// measure, and how the measure is made from the named inputs of a call.
#ifndef QUORVANE_MEASURES_H
#define QUORVANE_MEASURES_H

#include "measure.h"
#include "measure_brier.h"
#include "measure_misclassification.h"
#include "measure_misclassification_by_class.h"
#include "measure_probability.h"
#include "measure_squared_error.h"
#include "measure_survival.h"

#include <cstring>

namespace quorvane {

// The named vectors of one call: the response ("response", one entry per
// case) and the forest's per-slot fields by their names in the R forest
// object ("node_class", "node_value", ...). Each returns null when the
// field is absent or shorter than asked; the caller then refuses the call.
class MeasureSource {
 public:
  virtual ~MeasureSource() = default;
  virtual int nCases() const = 0;
  virtual Index nSlots() const = 0;  // node slots of the whole forest
  virtual const int *ints(const char *field, Index length) const = 0;
  virtual const double *doubles(const char *field, Index length) const = 0;
};

// A named field of the source as the type a measure reads.
template <class T>
const T *fieldOf(const MeasureSource &source, const char *field, Index length);
template <>
inline const int *fieldOf<int>(const MeasureSource &source, const char *field, Index length) {
  return source.ints(field, length);
}
template <>
inline const double *fieldOf<double>(const MeasureSource &source, const char *field, Index length) {
  return source.doubles(field, length);
}

// Calls visit(Measure(response, nodeOutput)) for a measure made from the
// response alone and one output per node slot, read from `outputField`.
template <class Measure, class Response, class Output, class Visit>
bool visitResponseMeasure(const MeasureSource &source, const char *outputField, Visit &visit) {
  const Response *response = fieldOf<Response>(source, "response", source.nCases());
  const Output *nodeOutput = fieldOf<Output>(source, outputField, source.nSlots());
  if (response == nullptr || nodeOutput == nullptr) return false;
  visit(Measure(response, nodeOutput));
  return true;
}

// Calls visit(measure) with the measure registered under `name`, made from
// `source`. Returns false for an unknown name or missing inputs.
template <class Visit>
bool visitMeasure(const char *name, const MeasureSource &source, Visit &&visit) {
  if (std::strcmp(name, "misclassification") == 0) {
    return visitResponseMeasure<Misclassification, int, int>(source, "node_class", visit);
  }
  if (std::strcmp(name, "squared_error") == 0) {
    return visitResponseMeasure<SquaredError, double, double>(source, "node_value", visit);
  }
  if (std::strcmp(name, "misclassification_by_class") == 0) {
    const int *response = source.ints("response", source.nCases());
    const int *nodeClass = source.ints("node_class", source.nSlots());
    const int *nClasses = source.ints("n_classes", 1);
    if (response == nullptr || nodeClass == nullptr || nClasses == nullptr ||
        !classCodesInRange(response, source.nCases(), *nClasses))
      return false;
    visit(MisclassificationByClass(response, nodeClass, *nClasses));
    return true;
  }
  const bool probabilityByClass = std::strcmp(name, "probability_by_class") == 0;
  if (probabilityByClass || std::strcmp(name, "probability") == 0) {
    const int *response = source.ints("response", source.nCases());
    const int *nClasses = source.ints("n_classes", 1);
    if (response == nullptr || nClasses == nullptr ||
        !classCodesInRange(response, source.nCases(), *nClasses))
      return false;
    const double *nodeProbability = source.doubles("node_probability", source.nSlots() * *nClasses);
    if (nodeProbability == nullptr) return false;
    visit(ProbabilityError(response, nodeProbability, source.nSlots(), *nClasses,
                           probabilityByClass));
    return true;
  }
  const bool uno = std::strcmp(name, "concordance_uno") == 0;
  if (uno || std::strcmp(name, "concordance") == 0) {
    const double *time = source.doubles("time", source.nCases());
    const int *event = source.ints("event", source.nCases());
    const double *nodeRisk = source.doubles("node_risk", source.nSlots());
    const double *pairWeight = uno ? source.doubles("pair_weight", source.nCases()) : nullptr;
    if (time == nullptr || event == nullptr || nodeRisk == nullptr ||
        !ConcordanceError::inputValid(time, event, source.nCases()) ||
        (uno &&
         (pairWeight == nullptr || !ConcordanceError::weightsValid(pairWeight, source.nCases()))))
      return false;
    visit(ConcordanceError(time, event, nodeRisk, source.nCases(), pairWeight));
    return true;
  }
  if (std::strcmp(name, "brier") == 0) return visitBrierMeasure(source, visit);
  return false;
}

}  // namespace quorvane

#endif
