// What the forest checks share: reading a described vector as numbers, and
// collecting the places of one kind of fault.
#ifndef QUORVANE_FOREST_FAULTS_H
#define QUORVANE_FOREST_FAULTS_H

#include "forest_check.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace forest {

// Whether a double within int range is a whole number. (std::trunc is a
// library call on the baseline x86-64 target; the cast is an instruction.)
inline bool wholeInIntRange(double d) { return static_cast<double>(static_cast<int>(d)) == d; }

inline bool isPlainList(const Value &x) { return x.type == Type::List && !x.dataFrame; }

inline bool isAtomic(const Value &x) {
  return x.type == Type::Logical || x.type == Type::Integer || x.type == Type::Double ||
         x.type == Type::OtherVector;
}

// Integer (not factor), double or logical vectors.
inline bool isNumberVector(const Value &x) {
  return (x.type == Type::Integer || x.type == Type::Double || x.type == Type::Logical) &&
         !x.factor;
}

// Numbers are integer (not factor) or double vectors; where allowed, a
// logical vector of nothing but NA stands for missing numbers.
inline bool holdsNumbers(const Value &x, bool missingLogicalAllowed) {
  switch (x.type) {
    case Type::Integer: return !x.factor;
    case Type::Double: return true;
    case Type::Logical:
      return missingLogicalAllowed &&
             std::all_of(x.ints, x.ints + x.length, [](int v) { return v == kNaInt; });
    default: return false;
  }
}

// A vector of numbers read as doubles, integer NA as NA_real_.
struct Column {
  const int *ints = nullptr;
  const double *reals = nullptr;

  static Column of(const Value &x) {
    Column column;
    if (x.type == Type::Double) {
      column.reals = x.reals;
    } else {
      column.ints = x.ints;
    }
    return column;
  }
  Column from(Index first) const {
    Column rest = *this;
    if (rest.reals != nullptr) rest.reals += first;
    if (rest.ints != nullptr) rest.ints += first;
    return rest;
  }
  double operator[](Index i) const {
    if (reals != nullptr) return reals[i];
    return ints[i] == kNaInt ? naReal() : static_cast<double>(ints[i]);
  }
};

constexpr int kShown = 3;

// The faults of one kind: their number, the first places, the first
// offending value with up to two details, and, when every place is wanted,
// all places.
struct Places {
  Index count = 0;
  int tree[kShown] = {0, 0, 0};
  int node[kShown] = {0, 0, 0};
  double value = naReal();
  double details[2] = {naReal(), naReal()};
  std::vector<int> *everyTree = nullptr;
  std::vector<int> *everyNode = nullptr;

  void add(int t, int n, double v, double d0 = naReal(), double d1 = naReal()) {
    if (count < kShown) {
      tree[count] = t;
      node[count] = n;
    }
    if (count == 0) {
      value = v;
      details[0] = d0;
      details[1] = d1;
    }
    if (everyTree != nullptr) {
      everyTree->push_back(t);
      everyNode->push_back(n);
    }
    ++count;
  }
};

// Appends the faults of a later tree.
inline void merge(Places &into, const Places &later) {
  if (later.count == 0) return;
  if (into.count == 0) {
    into.value = later.value;
    into.details[0] = later.details[0];
    into.details[1] = later.details[1];
  }
  for (Index k = 0; k < later.count && into.count + k < kShown; ++k) {
    into.tree[into.count + k] = later.tree[k];
    into.node[into.count + k] = later.node[k];
  }
  into.count += later.count;
}

inline Fault faultAt(const char *kind, const char *field, const Places &places) {
  Fault fault;
  fault.kind = kind;
  fault.field = field;
  fault.count = static_cast<double>(places.count);
  if (places.everyTree != nullptr) {
    fault.trees = *places.everyTree;
    fault.nodes = *places.everyNode;
  } else {
    const int shown = static_cast<int>(std::min<Index>(places.count, kShown));
    fault.trees.assign(places.tree, places.tree + shown);
    fault.nodes.assign(places.node, places.node + shown);
  }
  fault.value = places.value;
  fault.details[0] = places.details[0];
  fault.details[1] = places.details[1];
  return fault;
}

// A fault of the whole forest, or of one tree when tree > 0.
inline Fault faultOf(const char *kind, const char *field = nullptr, int tree = 0,
                     double d0 = naReal(), double d1 = naReal()) {
  Fault fault;
  fault.kind = kind;
  fault.field = field;
  if (tree > 0) {
    fault.count = 1;
    fault.trees.push_back(tree);
  }
  fault.details[0] = d0;
  fault.details[1] = d1;
  return fault;
}

}  // namespace forest
}  // namespace quorvane

#endif
