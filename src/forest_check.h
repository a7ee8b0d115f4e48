// Checking and flattening a forest described tree by tree, without R.
//
// The reader (forest_build.cpp) describes the R objects it was given as
// Values: their type, length, data and, for lists, their elements. The
// checker finds the first kind of fault, in a fixed order of kinds, and
// reports it as a Fault; a forest without faults is flattened into the slot
// arrays of a quorvane_forest, which the caller allocates once the sizes
// are known. Nothing the Values point to is modified.
#ifndef QUORVANE_FOREST_CHECK_H
#define QUORVANE_FOREST_CHECK_H

#include <climits>
#include <cstdint>
#include <functional>
#include <vector>

namespace quorvane {
namespace forest {

using Index = std::int64_t;

// R's missing values: NA_integer_, and NA_real_ (a NaN whose low word is
// 1954, told apart from NaN when R prints it).
constexpr int kNaInt = INT_MIN;
double naReal();

enum class Type { Null, Logical, Integer, Double, OtherVector, List, Other };

// One R object as far as the checks look at it. Logical and integer
// vectors have `length` ints, double vectors `length` doubles; a list has
// its elements in `items` when the reader was asked to read that deep.
struct Value {
  Type type = Type::Null;
  bool factor = false;     // a vector of class "factor"
  bool dataFrame = false;  // a list of class "data.frame"
  Index length = 0;        // R's length, of any object
  const int *ints = nullptr;
  const double *reals = nullptr;
  bool matrix = false;  // a dim attribute of two integers
  Index rows = 0, columns = 0;
  std::vector<Value> items;
};

enum class Layout { Plain, Ranger };

// Fields of a node, in the order their faults are reported.
enum Field { kLeft, kRight, kSplitVar, kSplitPoint, kValue, kMissingLeft, kFieldCount };
extern const char *const kFieldNames[kFieldCount];

// The first kind of fault found: its number and places (1-based trees and
// nodes: the first three, or all of them for kinds whose messages name what
// each place holds), the first offending value and up to two details.
struct Fault {
  const char *kind = nullptr;
  const char *field = nullptr;
  double count = 0;
  std::vector<int> trees, nodes;
  double value = naReal();
  double details[2] = {naReal(), naReal()};
};

// A forest as given. Plain layout: lists[] are the per-tree lists of
// quorvane_forest(); lists[kMissingLeft], whether each split sends missing
// values left (1) or right (0), may be a Null Value: all right. Ranger
// layout: `children` is child.nodeIDs, whose third vector, when present,
// names the daughter taking missing values (0: the left one),
// lists[kSplitVar] split.varIDs and lists[kSplitPoint] split.values, which
// also hold the terminal values (the other lists are not read). classValues (ascending) are the
// values by which terminal nodes name the classes, written as 1-based positions; a regression
// forest has none.
struct Input {
  Layout layout = Layout::Plain;
  const Value *lists[kFieldCount] = {};
  const Value *children = nullptr;
  const Value *inbag = nullptr;
  const int *nCategories = nullptr;
  int nVars = 0;
  bool classification = false;
  const double *classValues = nullptr;
  int nClasses = 0;
  int threads = 1;
};

// What is wrong with the arguments that are not part of the forest (the
// variables' categories, the class values, the threads), or null.
const char *argumentFault(const Input &input);

// The arrays a flat forest is written to: nTrees * capacity slots each, the
// in-bag matrix nCases * nTrees; value for regression, nodeClass for
// classification.
struct Slots {
  int *left = nullptr;
  int *right = nullptr;
  int *status = nullptr;
  int *splitVar = nullptr;
  double *splitPoint = nullptr;
  double *value = nullptr;
  int *nodeClass = nullptr;
  int *missingLeft = nullptr;  // 1 where a split sends missing values left; see
                               // Checker::readsMissingSides()
  int *inbag = nullptr;
};

struct Sizes {
  int nTrees = 0;
  int capacity = 0;  // the largest tree's number of nodes
  Index nCases = 0;
  bool oversized = false;  // too large to index with ints: nothing to write
};

enum class Outcome { kFlat, kFault, kInterrupted, kOutOfMemory };

class Checker {
 public:
  // input must satisfy argumentFault(input) == nullptr and outlive the
  // checker.
  explicit Checker(const Input &input);
  ~Checker();
  Checker(const Checker &) = delete;
  Checker &operator=(const Checker &) = delete;

  // First step: the shape of the lists and of the in-bag record. kFlat
  // when they are sound; sizes() then tells what to allocate.
  Outcome checkShape();
  const Sizes &sizes() const;
  // The number of nodes of tree t, once the shape is sound.
  int nodeCount(int t) const;
  // Whether any tree says where its splits send missing values, once the
  // shape is sound; without, Slots::missingLeft is not written and may be
  // null (every split sends them right).
  bool readsMissingSides() const;

  // Second step: every in-bag count and every node; writes the slots when
  // the forest is sound and not oversized. interrupted() is asked on the
  // calling thread now and then.
  Outcome checkNodes(const Slots &slots, const std::function<bool()> &interrupted);

  // The 0-based slots of the reached splits on categorical variables, in
  // slot order, after a kFlat checkNodes().
  std::vector<Index> categorySplitSlots() const;

  const Fault &fault() const;
  // For kOutOfMemory: the bytes the step asked for.
  double bytesAsked() const;

 private:
  struct State;
  State *state_;
};

}  // namespace forest
}  // namespace quorvane

#endif
