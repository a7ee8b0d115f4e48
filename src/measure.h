// The error measures of the importance engine.
//
// A measure turns the leaves that a tree's out-of-bag cases reach into the
// tree's error, once on the data as given (the baseline) and once for each
// group's permutation. The engine drives every measure through the same
// calls, in this order, for each tree that has out-of-bag cases:
//
//   beginTree(slotOffset)             the tree's node outputs start at this
//                                     slot of the forest's per-slot arrays
//   recordBaseline(k, i, leaf)        for every out-of-bag case, k = 0, 1,
//                                     ..., nOOB - 1 in ascending order; i is
//                                     the case's row, leaf its terminal slot
//                                     within the tree
//   baselineErrors(nOOB, errors)      writes the baseline error(s)
//   then, for each group:
//     beginGroup()
//     recordPermuted(k, i, leaf)      only for cases whose leaf the group's
//                                     permutation may have changed, each at
//                                     most once, in ascending order of k; every
//                                     other case keeps its baseline leaf
//     permutedErrors(nOOB, errors)    writes the error(s) with the recorded
//                                     leaves, and returns the measure to its
//                                     state after the baseline
//
// errors has room for components() values: 1 for a plain measure, more for
// a measure that reports several errors per tree (one per class, say). The
// engine records permuted minus baseline for each component.
//
// A measure that is a sum over cases keeps per-case terms and updates only
// the recorded cases (the fast paths below). One that is not, such as a
// concordance index over all pairs of out-of-bag cases, keeps the leaf of
// every case from recordBaseline, overwrites the recorded ones in
// recordPermuted and computes its error from all of them in
// permutedErrors; the baseline and permuted "finish" calls see every case.
//
// A measure is copied once per worker thread and once per shared tree
// before reserve(maxOOB) sizes its scratch for the largest out-of-bag count
// of any tree (ordinals k stay below it; case rows i do not), so its copies
// share only the read-only inputs it was made with (responses, node
// outputs). The baseline is recorded once per tree, in the tree's copy; a
// thread computing groups of the tree assigns that copy to its own and
// records the permuted leaves there, so the copy must carry the whole
// baseline state. The copies must not write to anything
// shared. All arithmetic that forms an error is fixed by the measure alone,
// so results do not depend on threads or chunks.
//
// Two calls are optional, for measures that need them:
//
//   beginTree(slotOffset, treeSize)   in place of beginTree(slotOffset), for
//                                     a measure that reads all of the tree's
//                                     node outputs (to rank them, say)
//   treeCounts()                      after baselineErrors: false when the
//                                     tree's error is undefined (no usable
//                                     pair of cases, say); the tree then
//                                     takes its draws but enters neither the
//                                     sums nor the count of trees
//
// Adding a measure: one class in its own header, meeting the calls above,
// and its registration in measures.h.
#ifndef QUORVANE_MEASURE_H
#define QUORVANE_MEASURE_H

#include <cstdint>

namespace quorvane {

using Index = std::int64_t;

// Whether every class code response[i] lies in 1 ... nClasses, as a
// measure that indexes by class needs.
inline bool classCodesInRange(const int *response, int nCases, int nClasses) {
  if (nClasses < 1) return false;
  for (int i = 0; i < nCases; ++i) {
    if (response[i] < 1 || response[i] > nClasses) return false;
  }
  return true;
}

// One output per node slot of the whole forest (a class code, a predicted
// value), read by terminal slot within the tree last begun.
template <class T>
class NodeOutputs {
 public:
  explicit NodeOutputs(const T *bySlot) : bySlot_(bySlot) {}
  void beginTree(Index slotOffset) { tree_ = bySlot_ + slotOffset; }
  T operator[](int leaf) const { return tree_[leaf]; }

 private:
  const T *bySlot_;
  const T *tree_ = nullptr;
};

// What a thread copies of a measure whose baseline a shared tree holds, to
// record one group's permuted leaves on: all of it, unless the measure
// wraps another with state of the baseline alone (see oob_tally.h).
template <class Measure>
struct PermutedPart {
  using Type = Measure;
  static const Measure &of(const Measure &measure) { return measure; }
};

// The optional calls, with their defaults for measures without them.
template <class Measure>
auto beginMeasureTree(Measure &measure, Index slotOffset, int treeSize, int)
    -> decltype(measure.beginTree(slotOffset, treeSize)) {
  return measure.beginTree(slotOffset, treeSize);
}
template <class Measure>
void beginMeasureTree(Measure &measure, Index slotOffset, int /* treeSize */, long) {
  measure.beginTree(slotOffset);
}
template <class Measure>
void beginMeasureTree(Measure &measure, Index slotOffset, int treeSize) {
  beginMeasureTree(measure, slotOffset, treeSize, 0);
}

template <class Measure>
auto measureTreeCounts(const Measure &measure, int) -> decltype(measure.treeCounts()) {
  return measure.treeCounts();
}
template <class Measure>
bool measureTreeCounts(const Measure & /* measure */, long) {
  return true;
}
template <class Measure>
bool measureTreeCounts(const Measure &measure) {
  return measureTreeCounts(measure, 0);
}

}  // namespace quorvane

#endif
