// The forest's out-of-bag predictions, tallied from the baseline walks the
// importance makes anyway, so that the training-data check needs no walk of
// its own.
//
// BaselineLeaves wraps a measure and, when asked to, notes the terminal
// slot of every out-of-bag case of the tree last visited. OutOfBagTally
// adds the trees up as the separate prediction pass does (oob_predictions.cpp):
// a case's leaf values in ascending tree order from 0, or its votes per
// class. Threads finish trees in any order, so a tree that comes before
// the trees ahead of it are in waits, as a copy of its leaves, until they
// are; the bits then depend on the forest alone.
#ifndef QUORVANE_OOB_TALLY_H
#define QUORVANE_OOB_TALLY_H

#include "measure.h"
#include "scratch.h"

#include <cstddef>
#include <mutex>
#include <vector>

namespace quorvane {

template <class Measure>
class BaselineLeaves {
 public:
  explicit BaselineLeaves(const Measure &measure) : measure_(measure) {}

  // Whether the copies made from here on note the leaves.
  void noteLeaves() { note_ = true; }

  int components() const { return measure_.components(); }
  void reserve(int maxOOB) {
    measure_.reserve(maxOOB);
    if (!note_) return;
    sizeScratch(rows_, static_cast<std::size_t>(maxOOB), "the rows of a tree's out-of-bag cases");
    sizeScratch(slots_, static_cast<std::size_t>(maxOOB),
                "the leaves of a tree's out-of-bag cases");
  }
  void beginTree(Index slotOffset, int treeSize) {
    beginMeasureTree(measure_, slotOffset, treeSize);
  }
  bool treeCounts() const { return measureTreeCounts(measure_); }
  void recordBaseline(int k, int i, int leaf) {
    measure_.recordBaseline(k, i, leaf);
    if (!note_) return;
    rows_[k] = i;
    slots_[k] = leaf;
  }
  void baselineErrors(int nOOB, double *errors) { measure_.baselineErrors(nOOB, errors); }
  void beginGroup() { measure_.beginGroup(); }
  void recordPermuted(int k, int i, int leaf) { measure_.recordPermuted(k, i, leaf); }
  void permutedErrors(int nOOB, double *errors) { measure_.permutedErrors(nOOB, errors); }

  const Measure &inner() const { return measure_; }
  // The rows and terminal slots (within the tree) of the out-of-bag cases
  // of the tree last visited, k = 0 ... nOOB - 1.
  const int *rows() const { return rows_.data(); }
  const int *slots() const { return slots_.data(); }

 private:
  Measure measure_;
  bool note_ = false;
  std::vector<int> rows_, slots_;
};

// The leaves are noted in the baseline alone: the threads that walk the
// permuted groups copy only the measure inside.
template <class Measure>
struct PermutedPart<BaselineLeaves<Measure>> {
  using Type = Measure;
  static const Measure &of(const BaselineLeaves<Measure> &measure) { return measure.inner(); }
};

// The node outputs a tally adds: a class code per node slot (votes), or
// nOutputs numbers per slot, output c of slot s at value[s + c * nSlots]
// (averages).
struct LeafOutputs {
  const int *classCode = nullptr;
  int nClasses = 0;
  const double *value = nullptr;
  int nOutputs = 0;
  Index nSlots = 0;

  bool votes() const { return classCode != nullptr; }
};

class OutOfBagTally {
 public:
  bool kept() const { return nTrees_ > 0; }

  // For a forest of nTrees trees of nodeCapacity slots each.
  void keep(const LeafOutputs &leaves, int nCases, int nTrees, int nodeCapacity) {
    const auto n = static_cast<std::size_t>(nCases);
    leaves_ = leaves;
    if (leaves.votes()) {
      sizeScratch(votes_, n * static_cast<std::size_t>(leaves.nClasses), "the out-of-bag votes");
    } else {
      sizeScratch(sums_, n * static_cast<std::size_t>(leaves.nOutputs),
                  "the sums of the out-of-bag predictions");
    }
    sizeScratch(trees_, n, "the per-case counts of trees");
    sizeScratch(pendingRows_, static_cast<std::size_t>(nTrees), "the trees waiting to be tallied");
    sizeScratch(pendingSlots_, static_cast<std::size_t>(nTrees), "the trees waiting to be tallied");
    sizeScratch(waiting_, static_cast<std::size_t>(nTrees), "the trees waiting to be tallied");
    nCases_ = nCases;
    nTrees_ = nTrees;
    nodeCapacity_ = nodeCapacity;
  }

  // Tree t's out-of-bag cases, rows[k] reaching slot slots[k] of the tree;
  // a tree already tallied or waiting (a run that stopped at its deadline
  // may have walked it) is not added again.
  void addTree(int t, const int *rows, const int *slots, int nOOB) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (t < next_ || waiting_[t]) return;
    if (t > next_) {
      pendingRows_[t].assign(rows, rows + nOOB);
      pendingSlots_[t].assign(slots, slots + nOOB);
      waiting_[t] = 1;
      return;
    }
    add(t, rows, slots, nOOB);
    for (++next_; next_ < nTrees_ && waiting_[next_]; ++next_) {
      add(next_, pendingRows_[next_].data(), pendingSlots_[next_].data(),
          static_cast<int>(pendingRows_[next_].size()));
      std::vector<int>().swap(pendingRows_[next_]);
      std::vector<int>().swap(pendingSlots_[next_]);
    }
  }

  // Whether every tree of the forest is in.
  bool complete() const { return kept() && next_ == nTrees_; }
  // Whether a terminal node held a class code outside the classes.
  bool unknownClass() const { return unknownClass_; }
  const LeafOutputs &leaves() const { return leaves_; }
  // Case i's votes for class c at i + c * nCases, or its sums of output c
  // there, and its number of trees.
  const std::vector<int> &votes() const { return votes_; }
  const std::vector<double> &sums() const { return sums_; }
  const std::vector<int> &trees() const { return trees_; }

 private:
  void add(int t, const int *rows, const int *slots, int nOOB) {
    const Index n = nCases_;
    const Index slotOffset = static_cast<Index>(t) * nodeCapacity_;
    for (int k = 0; k < nOOB; ++k) {
      const int i = rows[k];
      const Index slot = slotOffset + slots[k];
      ++trees_[i];
      if (leaves_.votes()) {
        const int code = leaves_.classCode[slot];
        if (code < 1 || code > leaves_.nClasses) {
          unknownClass_ = true;
          continue;
        }
        ++votes_[i + (code - 1) * n];
      } else {
        for (int c = 0; c < leaves_.nOutputs; ++c) {
          sums_[i + c * n] += leaves_.value[slot + c * leaves_.nSlots];
        }
      }
    }
  }

  LeafOutputs leaves_;
  std::mutex mutex_;
  int nCases_ = 0;
  int nTrees_ = 0;
  int nodeCapacity_ = 0;
  int next_ = 0;  // the next tree to add, guarded by mutex_
  bool unknownClass_ = false;
  std::vector<int> votes_, trees_;
  std::vector<double> sums_;
  std::vector<std::vector<int>> pendingRows_, pendingSlots_;
  std::vector<unsigned char> waiting_;
};

}  // namespace quorvane

#endif
