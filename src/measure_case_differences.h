// Per-case differences of the out-of-bag loss: for case i and group g, the
// sum over the trees in which i is out of bag of its loss with g permuted
// minus its loss on the data as given, and the number of those trees. A
// case's loss is its share of the tree's error (caseLoss(i, leaf) of the
// measure: its squared error, 1 when misclassified, its (1 - p)^2, its
// Brier score); a measure that is no sum over cases (a concordance index)
// has none.
//
// CaseDifferences wraps a measure and, when asked to, notes the nonzero
// differences of one tree, group by group. CaseDifferenceSums adds the
// trees up: tree after tree in ascending order within fixed blocks of
// kBlockTrees trees, numbered from tree 0 of the forest, and the blocks
// into the totals in block order. The caller hands it the trees in
// ascending order; the bits then depend on the forest alone, not on the
// threads that computed the trees, and totals taken block by block (by the
// workers of a future plan, each holding whole blocks) and added up in
// block order are bit for bit those of one pass.
#ifndef QUORVANE_MEASURE_CASE_DIFFERENCES_H
#define QUORVANE_MEASURE_CASE_DIFFERENCES_H

#include "measure.h"
#include "scratch.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane {

template <class Measure, class = void>
struct HasCaseLoss : std::false_type {};
template <class Measure>
struct HasCaseLoss<Measure, decltype(void(std::declval<const Measure &>().caseLoss(0, 0)))>
    : std::true_type {};

// One tree's nonzero differences: group g's are changes[groupEnd[g - 1]
// ... groupEnd[g] - 1] (from 0 for g = 0).
struct TreeCaseChanges {
  struct Change {
    int caseRow;
    double difference;
  };
  std::vector<Change> changes;
  std::vector<std::size_t> groupEnd;
};

template <class Measure>
class CaseDifferences {
 public:
  static constexpr bool kHasCaseLoss = HasCaseLoss<Measure>::value;

  CaseDifferences(const Measure &measure, bool keep) : measure_(measure), keep_(keep) {}

  int components() const { return measure_.components(); }
  void reserve(int maxOOB) {
    measure_.reserve(maxOOB);
    if (keep_) sizeScratch(baseLoss_, static_cast<std::size_t>(maxOOB), "the per-case losses");
  }
  void beginTree(Index slotOffset, int treeSize) {
    beginMeasureTree(measure_, slotOffset, treeSize);
    tree_.changes.clear();
    tree_.groupEnd.clear();
    undefined_.clear();
  }
  bool treeCounts() const { return measureTreeCounts(measure_); }

  void recordBaseline(int k, int i, int leaf) {
    measure_.recordBaseline(k, i, leaf);
    if constexpr (kHasCaseLoss) {
      if (!keep_) return;
      baseLoss_[k] = measure_.caseLoss(i, leaf);
      if (baseLoss_[k] != baseLoss_[k]) undefined_.push_back(i);
    }
  }
  void baselineErrors(int nOOB, double *errors) { measure_.baselineErrors(nOOB, errors); }
  // A case without a baseline loss (a leaf without a number) has no
  // difference in any group, whether its leaf changes or not.
  void beginGroup() {
    measure_.beginGroup();
    for (int i : undefined_) tree_.changes.push_back({i, std::numeric_limits<double>::quiet_NaN()});
  }
  // A case whose leaf did not change differs by exactly 0, which adds
  // nothing to a sum; NaN is kept.
  void recordPermuted(int k, int i, int leaf) {
    measure_.recordPermuted(k, i, leaf);
    if constexpr (kHasCaseLoss) {
      if (!keep_ || baseLoss_[k] != baseLoss_[k]) return;
      const double difference = measure_.caseLoss(i, leaf) - baseLoss_[k];
      if (!(difference == 0.0)) tree_.changes.push_back({i, difference});
    }
  }
  void permutedErrors(int nOOB, double *errors) {
    measure_.permutedErrors(nOOB, errors);
    if (keep_) tree_.groupEnd.push_back(tree_.changes.size());
  }

  // The tree last visited; groups it did not reach have no entry.
  const TreeCaseChanges &treeChanges() const { return tree_; }

 private:
  Measure measure_;
  bool keep_;
  std::vector<double> baseLoss_;
  std::vector<int> undefined_;  // the rows of the cases whose baseline loss is NaN
  TreeCaseChanges tree_;
};

class CaseDifferenceSums {
 public:
  static constexpr int kBlockTrees = 16;

  bool kept() const { return nCases_ > 0; }

  void keep(int nCases, int nGroups, int nTrees) {
    const auto cells = static_cast<std::size_t>(nCases) * static_cast<std::size_t>(nGroups);
    sizeScratch(total_, cells, "the per-case loss differences");
    sizeScratch(block_, cells, "the per-case loss differences of a block of trees");
    sizeScratch(trees_, static_cast<std::size_t>(nCases), "the per-case counts of trees");
    nCases_ = nCases;
    nTrees_ = nTrees;
  }

  // Tree t, the next in ascending order; inBag its column of in-bag counts.
  // A tree that does not count (no out-of-bag case, an undefined error)
  // adds nothing.
  void addTree(int t, const int *inBag, bool counts, const TreeCaseChanges &tree) {
    if (counts) {
      for (int i = 0; i < nCases_; ++i) trees_[i] += inBag[i] == 0;
      std::size_t from = 0;
      for (std::size_t g = 0; g < tree.groupEnd.size(); ++g) {
        double *sums = block_.data() + g * static_cast<std::size_t>(nCases_);
        for (std::size_t c = from; c < tree.groupEnd[g]; ++c) {
          double &sum = sums[tree.changes[c].caseRow];
          sum = sum + tree.changes[c].difference;
        }
        from = tree.groupEnd[g];
      }
    }
    if ((t + 1) % kBlockTrees == 0 || t + 1 == nTrees_) closeBlock();
  }

  const std::vector<double> &total() const { return total_; }
  const std::vector<int> &trees() const { return trees_; }

  // Starts the totals again from zero, as for a new range of blocks.
  void clear() {
    std::fill(total_.begin(), total_.end(), 0.0);
    std::fill(block_.begin(), block_.end(), 0.0);
    std::fill(trees_.begin(), trees_.end(), 0);
  }

 private:
  void closeBlock() {
    for (std::size_t c = 0; c < total_.size(); ++c) {
      total_[c] = total_[c] + block_[c];
      block_[c] = 0.0;
    }
  }

  std::vector<double> total_, block_;
  std::vector<int> trees_;
  int nCases_ = 0;
  int nTrees_ = 0;
};

}  // namespace quorvane

#endif
