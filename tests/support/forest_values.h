// Forests for the forest checker as the reader describes R's objects: the
// Values' data live in exact-length blocks owned by a ForestCase, so that
// AddressSanitizer sees any read past a vector the checker was given. Shared
// by the native suite and the checker's fuzz target.
#ifndef QUORVANE_FOREST_VALUES_H
#define QUORVANE_FOREST_VALUES_H

#include "exact_array.h"
#include "forest_check.h"

#include <deque>
#include <functional>
#include <vector>

namespace forest_test {

using quorvane::forest::Fault;
using quorvane::forest::Index;
using quorvane::forest::kFieldCount;
using quorvane::forest::kLeft;
using quorvane::forest::kMissingLeft;
using quorvane::forest::kRight;
using quorvane::forest::kSplitPoint;
using quorvane::forest::kSplitVar;
using quorvane::forest::kValue;
using quorvane::forest::Layout;
using quorvane::forest::naReal;
using quorvane::forest::Outcome;
using quorvane::forest::Type;
using quorvane::forest::Value;

// The data behind the Values made here.
class ValueStore {
 public:
  Value integers(const std::vector<int> &values);
  Value doubles(const std::vector<double> &values);
  Value logicals(const std::vector<int> &values);
  Value factor(const std::vector<int> &codes);
  Value text(Index length);
  Value doubleMatrix(const std::vector<double> &values, Index rows, Index columns);
  Value integerMatrix(const std::vector<int> &values, Index rows, Index columns);

 private:
  std::deque<ExactArray<int>> ints_;
  std::deque<ExactArray<double>> reals_;
};

Value null();
Value list(std::vector<Value> items);
Value dataFrame(std::vector<Value> items);

// One call's arguments. Plain layout: lists[field] holds one vector per
// tree; ranger layout: children (child.nodeIDs), lists[kSplitVar] and
// lists[kSplitPoint] (split.values; lists[kValue] is not read).
struct ForestCase {
  // The Values point into the store: a copy would point into another's.
  ForestCase() = default;
  ForestCase(const ForestCase &) = delete;
  ForestCase &operator=(const ForestCase &) = delete;
  ForestCase(ForestCase &&) = default;
  ForestCase &operator=(ForestCase &&) = default;

  ValueStore store;
  Layout layout = Layout::Plain;
  Value lists[quorvane::forest::kFieldCount];
  Value children;
  Value inbag;
  std::vector<int> nCategories;
  bool classification = false;
  std::vector<double> classValues;

  quorvane::forest::Input input(int threads) const;
};

// What the checker gave: the outcome, the fault or the flat arrays.
struct Flat {
  Outcome outcome = Outcome::kFault;
  Fault fault;
  quorvane::forest::Sizes sizes;
  std::vector<int> nodeCounts;
  ExactArray<int> left, right, status, splitVar, nodeClass, missingLeft, inbag;
  ExactArray<double> splitPoint, value;
  std::vector<Index> categorySplits;
};

// Runs the checker as the reader does: the shape, then, into arrays of the
// sizes it asks for, the nodes.
Flat check(
    const ForestCase &forest, int threads,
    const std::function<bool()> &interrupted = [] { return false; });

// Whether two runs gave the same outcome, fault and arrays, bit for bit.
bool sameResult(const Flat &a, const Flat &b);

}  // namespace forest_test

#endif
