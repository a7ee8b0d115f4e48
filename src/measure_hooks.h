// What an error measure of the importance engine does when it has nothing
// to say about a hook: every tree with out-of-bag cases counts, the input
// needs no check beyond the engine's own, and there is no error per class.
#ifndef QUORVANE_MEASURE_HOOKS_H
#define QUORVANE_MEASURE_HOOKS_H

namespace quorvane {

struct MeasureDefaults {
  bool inputValid(int /* nCases */) const { return true; }
  // Called after baselineError: a tree for which the error is undefined
  // takes its draws but enters neither the sums nor the count of trees.
  bool treeCounts() const { return true; }
  // The number of per-class increases written by classIncreases().
  int classCount() const { return 0; }
  void classIncreases(int /* nOOB */, double * /* out */) {}
};

}  // namespace quorvane

#endif
