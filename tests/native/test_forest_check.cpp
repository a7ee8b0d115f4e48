// The forest checker without R: every kind of fault on small hand-built
// forests in the plain and the ranger layout, reported with its field and
// places, the same on 1 and 4 threads; sound forests flattened slot by
// slot; interrupts and exceptions inside the conversion's threads.
#include "forest_values.h"
#include "tree_loop.h"

#include <gtest/gtest.h>

#include <thread>

#include <chrono>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace forest_test;

// R's missing double is one particular NaN, so telling it from other NaNs takes a comparison of
// bits.
const double NA = naReal();
const double kInf = std::numeric_limits<double>::infinity();

// Two regression trees on a numeric variable 1 and a variable 2 of three
// categories: tree 1 splits variable 1 at 0.5; tree 2 sends categories 1
// and 3 left, then splits its left daughter on variable 1 at 1.5. Four
// cases, the in-bag counts as a double matrix.
ForestCase plainForest() {
  ForestCase f;
  ValueStore &s = f.store;
  // Each field is a list with one vector per tree. Nodes are numbered from 1 and a daughter of 0
  // means none, so tree 2 has splits at nodes 1 and 2 and terminal nodes 3, 4 and 5.
  f.lists[kLeft] = list({s.doubles({2, 0, 0}), s.doubles({2, 4, 0, 0, 0})});
  f.lists[kRight] = list({s.doubles({3, 0, 0}), s.doubles({3, 5, 0, 0, 0})});
  f.lists[kSplitVar] = list({s.doubles({1, NA, NA}), s.doubles({2, 1, NA, NA, NA})});
  // A category split is a packed set in which category c is bit c - 1. The 5 at tree 2's root is
  // binary 101, categories 1 and 3.
  f.lists[kSplitPoint] = list({s.doubles({0.5, NA, NA}), s.doubles({5, 1.5, NA, NA, NA})});
  f.lists[kValue] = list({s.doubles({NA, 1, 2}), s.doubles({NA, NA, 3, 4, 5})});
  // Filled by columns, with cases in rows and trees in columns: tree 1 has counts 1, 0, 2, 1 and
  // tree 2 has 0, 1, 1, 3.
  f.inbag = s.doubleMatrix({1, 0, 2, 1, 0, 1, 1, 3}, 4, 2);
  // A count of 1 marks a numeric variable, a larger one a factor with that many categories.
  f.nCategories = {1, 3};
  return f;
}

// The same trees as ranger stores a classification forest: nodes and
// variables from 0, ints, split.values holding the class values 1 and 2 at
// terminal nodes and at tree 2's root the levels going right (level 2).
ForestCase rangerForest() {
  ForestCase f;
  ValueStore &s = f.store;
  f.layout = Layout::Ranger;
  // One entry per tree, each a list of the left and then the right daughters. Node 0 is the root,
  // so 0 can stand for no daughter.
  f.children = list({list({s.integers({1, 0, 0}), s.integers({2, 0, 0})}),
                     list({s.integers({1, 3, 0, 0, 0}), s.integers({2, 4, 0, 0, 0})})});
  // Terminal nodes hold 0 here, which is also the number of the first variable, so only the
  // daughters tell a terminal node from a split.
  f.lists[kSplitVar] = list({s.integers({0, 0, 0}), s.integers({1, 0, 0, 0, 0})});
  // The 2 at tree 2's root is binary 010: level 2 goes right. It is the complement of the plain
  // forest's left set among three levels, 7 - 5 = 2.
  f.lists[kSplitPoint] = list({s.doubles({0.5, 1, 2}), s.doubles({2, 1.5, 2, 1, 2})});
  f.inbag = list({s.integers({1, 0, 2, 1}), s.integers({0, 1, 1, 3})});
  f.nCategories = {1, 3};
  f.classification = true;
  f.classValues = {1, 2};
  return f;
}

// Trees count from 1 here. The result is a reference, so assigning to it replaces that tree's
// vector inside the forest.
Value &node(ForestCase &f, int field, int tree) { return f.lists[field].items[tree - 1]; }

// Replaces node n of tree t of a plain field (its doubles) by x.
void setPlain(ForestCase &f, int field, int t, int n, double x) {
  // Builds a changed copy and points the forest at it. The field must hold doubles, because only
  // reals is read.
  std::vector<double> values(node(f, field, t).reals,
                             node(f, field, t).reals + node(f, field, t).length);
  values[n - 1] = x;
  node(f, field, t) = f.store.doubles(values);
}

// The same for a ranger daughter vector (side 0 or 1) or field (ints or
// doubles).
void setRangerDaughter(ForestCase &f, int side, int t, int n, int x) {
  // Tree t and node n count from 1, but x is written the way ranger stores it, from 0. An x of 7
  // is therefore reported as node 8.
  Value &v = f.children.items[t - 1].items[side];
  std::vector<int> values(v.ints, v.ints + v.length);
  values[n - 1] = x;
  v = f.store.integers(values);
}

// Works for ranger too, because its split values are doubles kept in the same list as the plain
// split points.
void setRangerValue(ForestCase &f, int t, int n, double x) { setPlain(f, kSplitPoint, t, n, x); }

// One fault to provoke: base builds a sound forest, apply spoils it, and the other members are the
// report to expect. trees and nodes pair up by position, so {1, 2} with {2, 5} means node 2 of
// tree 1 and node 5 of tree 2.
struct FaultCase {
  std::string name;
  ForestCase (*base)();
  std::function<void(ForestCase &)> apply;
  const char *kind;
  const char *field;  // null: none
  std::vector<int> trees;
  std::vector<int> nodes;
  // Number of offending places, or 0 in the cases below where the fault belongs to no particular
  // tree.
  double count;
  double value;  // the first offending value; NaN: not compared
};

// The test skips the value when it is NaN. That also covers an expected NA, whose bits
// FaultsCarryTheirDetails checks instead.
const double kAny = std::nan("");

// Entries are positional, in the order of FaultCase's members. The forest is built anew for each
// one, so a change does not carry over to the next.
std::vector<FaultCase> faultCases() {
  return {
      {"left not a list",
       plainForest,
       [](ForestCase &f) {
         // A bare vector in place of a list with one vector per tree.
         f.lists[kLeft] = f.store.doubles({2, 0, 0});
       },
       "not_list",
       "left",
       {},
       {},
       0,
       kAny},
      {"value a data frame",
       plainForest,
       [](ForestCase &f) { f.lists[kValue].dataFrame = true; },
       "not_list",
       "value",
       {},
       {},
       0,
       kAny},
      {"a tree's split points a list",
       plainForest,
       [](ForestCase &f) { node(f, kSplitPoint, 1) = list({}); },
       "not_list",
       "split_point",
       {},
       {},
       0,
       kAny},
      {"no trees",
       plainForest,
       [](ForestCase &f) {
         // All fields are emptied together. Emptying only one would make the tree counts disagree,
         // which is a different fault.
         for (int k = 0; k < kFieldCount; ++k) f.lists[k] = list({});
       },
       "no_trees",
       "left",
       {},
       {},
       0,
       kAny},
      {"fewer trees in right",
       plainForest,
       [](ForestCase &f) { f.lists[kRight].items.pop_back(), f.lists[kRight].length = 1; },
       "tree_counts",
       nullptr,
       {},
       {},
       0,
       kAny},
      {"an empty tree",
       plainForest,
       [](ForestCase &f) {
         // Empties tree 2 in each field before kMissingLeft, so their lengths still agree and only
         // the emptiness is left to report.
         for (int k = 0; k < kMissingLeft; ++k) node(f, k, 2) = f.store.doubles({});
       },
       "empty_tree",
       "left",
       {2},
       {},
       1,
       kAny},
      {"split points short",
       plainForest,
       [](ForestCase &f) {
         // Two split points for three nodes. The expected node is 0 because the whole vector is at
         // fault and not one node.
         node(f, kSplitPoint, 1) = f.store.doubles({0.5, NA});
       },
       "node_counts",
       "split_point",
       {1},
       {0},
       1,
       kAny},
      {"text variables",
       plainForest,
       [](ForestCase &f) { node(f, kSplitVar, 2) = f.store.text(5); },
       "type",
       "split_var",
       {2},
       {},
       1,
       kAny},
      {"factor values",
       plainForest,
       [](ForestCase &f) {
         // Factor codes are stored as integers, so a look at the storage type alone would take
         // them for numbers.
         node(f, kValue, 1) = f.store.factor({1, 1, 1});
       },
       "type",
       "value",
       {1},
       {},
       1,
       kAny},
      {"logical daughters with TRUE",
       plainForest,
       [](ForestCase &f) {
         // A logical vector can pass where its entries are missing and unread, as in
         // UnreadEntriesMayBeMissingOrGarbage, but TRUE is not taken as node 1.
         node(f, kRight, 1) = f.store.logicals({1, 0, 0});
       },
       "type",
       "right",
       {1},
       {},
       1,
       kAny},
      {"in-bag list of one tree",
       plainForest,
       [](ForestCase &f) {
         // One vector of counts for a forest of two trees.
         f.inbag = list({f.store.doubles({1, 0, 2, 1})});
       },
       "inbag_list",
       "inbag",
       {},
       {},
       0,
       kAny},
      {"in-bag list of unequal vectors",
       plainForest,
       [](ForestCase &f) {
         // Vectors of 4 and 2 counts leave the number of cases undecided.
         f.inbag = list({f.store.doubles({1, 0, 2, 1}), f.store.doubles({1, 0})});
       },
       "inbag_list",
       "inbag",
       {},
       {},
       0,
       kAny},
      {"in-bag text",
       plainForest,
       [](ForestCase &f) { f.inbag = f.store.text(8); },
       "inbag_type",
       "inbag",
       {},
       {},
       0,
       kAny},
      {"in-bag vector without dimensions",
       plainForest,
       [](ForestCase &f) {
         // The same eight counts as in the sound forest, but without dimensions nothing says where
         // one tree ends.
         f.inbag = f.store.doubles({1, 0, 2, 1, 0, 1, 1, 3});
       },
       "inbag_type",
       "inbag",
       {},
       {},
       0,
       kAny},
      {"in-bag dimensions that do not fit its length",
       plainForest,
       [](ForestCase &f) { f.inbag.rows = 5; },
       "inbag_type",
       "inbag",
       {},
       {},
       0,
       kAny},
      {"in-bag of three columns",
       plainForest,
       [](ForestCase &f) { f.inbag = f.store.doubleMatrix(std::vector<double>(6, 1), 2, 3); },
       "inbag_dims",
       "inbag",
       {},
       {},
       0,
       kAny},
      {"in-bag list of empty vectors",
       plainForest,
       [](ForestCase &f) {
         // The number of vectors fits the two trees, but there are no cases.
         f.inbag = list({f.store.doubles({}), f.store.doubles({})});
       },
       "inbag_dims",
       "inbag",
       {},
       {},
       0,
       kAny},
      {"a negative in-bag count",
       plainForest,
       [](ForestCase &f) {
         // The seventh entry by columns is row 3 of column 2. For in-bag faults the expected nodes
         // hold case numbers.
         f.inbag = f.store.doubleMatrix({1, 0, 2, 1, 0, 1, -1, 3}, 4, 2);
       },
       "inbag_values",
       "inbag",
       {2},
       {3},
       1,
       -1},
      {"fractional and missing in-bag counts",
       plainForest,
       [](ForestCase &f) {
         // R stores a missing integer as INT_MIN. Case 2 of tree 1 comes before the 1.5 of tree 2,
         // so the first value is the missing one. One list may mix integer and double vectors.
         f.inbag = list({f.store.integers({1, INT_MIN, 2, 1}), f.store.doubles({0, 1.5, 1, 3})});
       },
       "inbag_values",
       "inbag",
       {1, 2},
       {2, 2},
       2,
       NA},
      {"left daughter beyond the tree",
       plainForest,
       [](ForestCase &f) { setPlain(f, kLeft, 2, 2, 9); },
       "daughter",
       "left",
       {2},
       {2},
       1,
       9},
      {"fractional right daughter",
       plainForest,
       [](ForestCase &f) { setPlain(f, kRight, 1, 1, 1.5); },
       "daughter",
       "right",
       {1},
       {1},
       1,
       1.5},
      {"one daughter",
       plainForest,
       [](ForestCase &f) { setPlain(f, kRight, 1, 1, 0); },
       "one_daughter",
       "left",
       {1},
       {1},
       1,
       kAny},
      {"a cycle",
       plainForest,
       [](ForestCase &f) { setPlain(f, kLeft, 2, 2, 1); },
       "cycle",
       "left",
       {2},
       {1},
       1,
       kAny},
      {"a shared daughter",
       plainForest,
       [](ForestCase &f) { setPlain(f, kLeft, 2, 2, 3); },
       "cycle",
       "left",
       {2},
       {3},
       1,
       kAny},
      {"a variable beyond the predictors",
       plainForest,
       [](ForestCase &f) {
         // Variables count from 1 and there are two, so both 3 and 0 are out of range at a split.
         // The value reported is the first, 3.
         setPlain(f, kSplitVar, 1, 1, 3);
         setPlain(f, kSplitVar, 2, 2, 0);
       },
       "split_var",
       "split_var",
       {1, 2},
       {1, 2},
       2,
       3},
      {"a missing split point",
       plainForest,
       [](ForestCase &f) { setPlain(f, kSplitPoint, 1, 1, std::nan("")); },
       "split_point_missing",
       "split_point",
       {1},
       {1},
       1,
       kAny},
      {"a fractional category set",
       plainForest,
       [](ForestCase &f) { setPlain(f, kSplitPoint, 2, 1, 1.5); },
       "category_set",
       "split_point",
       {2},
       {1},
       1,
       1.5},
      {"a category set beyond 32 bits",
       plainForest,
       [](ForestCase &f) { setPlain(f, kSplitPoint, 2, 1, 4294967296.0); },
       "category_set",
       "split_point",
       {2},
       {1},
       1,
       4294967296.0},
      {"a category the variable does not have",
       plainForest,
       [](ForestCase &f) { setPlain(f, kSplitPoint, 2, 1, 8); },
       "category_beyond",
       "split_point",
       {2},
       {1},
       1,
       8},
      {"an infinite leaf value",
       plainForest,
       [](ForestCase &f) { setPlain(f, kValue, 1, 2, kInf); },
       "leaf_value",
       "value",
       {1},
       {2},
       1,
       kInf},
      {"a class beyond the classes",
       plainForest,
       [](ForestCase &f) {
         f.classification = true;
         // Five classes keep tree 2's other leaf values, 3 and 4, valid, so only the two entries
         // set below are wrong.
         f.classValues = {1, 2, 3, 4, 5};
         setPlain(f, kValue, 1, 2, 6);
         setPlain(f, kValue, 2, 5, 0);
       },
       "leaf_class",
       "value",
       {1, 2},
       {2, 5},
       2,
       6},
      {"too large to index",
       plainForest,
       [](ForestCase &f) {
         // A huge category count pushes the forest over the index limit while the trees stay tiny,
         // so the test needs no large memory.
         f.nCategories = {1, INT_MAX};
       },
       "too_large",
       "inbag",
       {},
       {},
       0,
       4},
      {"a fault in a forest too large to index",
       plainForest,
       [](ForestCase &f) {
         // The forest has two things wrong, and the bad daughter is the one to be reported, not
         // the size.
         f.nCategories = {1, INT_MAX};
         setPlain(f, kLeft, 1, 1, -1);
       },
       "daughter",
       "left",
       {1},
       {1},
       1,
       -1},

      {"ranger daughters not a list",
       rangerForest,
       [](ForestCase &f) {
         // A single vector where a list with one entry per tree belongs.
         f.children = f.store.integers({1, 0, 0});
       },
       "ranger_incomplete",
       nullptr,
       {},
       {},
       0,
       kAny},
      {"ranger tree with one daughter vector",
       rangerForest,
       [](ForestCase &f) {
         // A list's length is held apart from its items, so both have to change together.
         f.children.items[1].items.pop_back();
         f.children.items[1].length = 1;
       },
       "ranger_incomplete",
       nullptr,
       {},
       {},
       0,
       kAny},
      {"ranger variables of another length",
       rangerForest,
       [](ForestCase &f) {
         // Two variables for three nodes. In the plain layout a short vector is node_counts; here
         // it is ranger_incomplete.
         node(f, kSplitVar, 1) = f.store.integers({0, 0});
       },
       "ranger_incomplete",
       nullptr,
       {},
       {},
       0,
       kAny},
      {"ranger forest without trees",
       rangerForest,
       [](ForestCase &f) {
         // Even with all lists agreeing on zero trees, the report is ranger_incomplete, where a
         // plain forest gives no_trees.
         f.children = list({});
         f.lists[kSplitVar] = list({});
         f.lists[kSplitPoint] = list({});
       },
       "ranger_incomplete",
       nullptr,
       {},
       {},
       0,
       kAny},
      {"ranger empty tree",
       rangerForest,
       [](ForestCase &f) {
         // Daughters, variables and split values of tree 1 are emptied together, so the lengths
         // agree and the fault is the same empty_tree as in the plain layout.
         f.children.items[0] = list({f.store.integers({}), f.store.integers({})});
         node(f, kSplitVar, 1) = f.store.integers({});
         node(f, kSplitPoint, 1) = f.store.doubles({});
       },
       "empty_tree",
       "left",
       {1},
       {},
       1,
       kAny},
      {"ranger left daughters as text",
       rangerForest,
       [](ForestCase &f) { f.children.items[0].items[0] = f.store.text(3); },
       "type",
       "left",
       {1},
       {},
       1,
       kAny},
      {"ranger right daughters as a factor",
       rangerForest,
       [](ForestCase &f) {
         // The codes equal the sound daughters, so the factor class is all that can be refused.
         f.children.items[1].items[1] = f.store.factor({2, 4, 0, 0, 0});
       },
       "type",
       "right",
       {2},
       {},
       1,
       kAny},
      {"ranger missing-value daughters as text",
       rangerForest,
       [](ForestCase &f) {
         // A third vector per tree says where missing values go. Both trees get one, so its type
         // is the only thing wrong, and it is reported under left like the other daughters.
         f.children.items[0].items.push_back(f.store.text(3));
         f.children.items[1].items.push_back(f.store.integers({0, 0, 0, 0, 0}));
         for (Value &tree : f.children.items) tree.length = 3;
       },
       "type",
       "left",
       {1},
       {},
       1,
       kAny},
      {"ranger variables as missing logicals",
       rangerForest,
       [](ForestCase &f) {
         // Missing logicals are accepted for a plain tree of one node, but this tree has a split
         // whose variable must be read.
         node(f, kSplitVar, 1) = f.store.logicals({INT_MIN, INT_MIN, INT_MIN});
       },
       "type",
       "split_var",
       {1},
       {},
       1,
       kAny},
      {"ranger missing values sent to a node that is no daughter",
       rangerForest,
       [](ForestCase &f) {
         f.children.items[0].items.push_back(f.store.integers({0, 0, 0}));
         // Tree 2's root sends missing values to node 2, its right daughter, which is sound. Its
         // second node has daughters 3 and 4, so 2 is neither, and it is reported as 3, counted
         // from 1.
         f.children.items[1].items.push_back(f.store.integers({2, 2, 0, 0, 0}));
         for (Value &tree : f.children.items) tree.length = 3;
       },
       "missing_side",
       "missing_left",
       {2},
       {2},
       1,
       3},
      {"missing sides of a plain forest not a list",
       plainForest,
       [](ForestCase &f) {
         // One logical per tree instead of one vector per tree.
         f.lists[kMissingLeft] = f.store.logicals({1, 0});
       },
       "not_list",
       "missing_left",
       {},
       {},
       0,
       kAny},
      {"missing sides for fewer trees",
       plainForest,
       [](ForestCase &f) {
         // The field may be absent altogether, but once given it needs a vector for each tree.
         f.lists[kMissingLeft] = list({f.store.logicals({1, 0, 0})});
       },
       "tree_counts",
       nullptr,
       {},
       {},
       0,
       kAny},
      {"missing sides for fewer nodes",
       plainForest,
       [](ForestCase &f) {
         // Tree 2 has five nodes and only one side.
         f.lists[kMissingLeft] = list({f.store.logicals({1, 0, 0}), f.store.logicals({1})});
       },
       "node_counts",
       "missing_left",
       {2},
       {0},
       1,
       kAny},
      {"missing sides as text",
       plainForest,
       [](ForestCase &f) {
         // Tree 1's sides are sound, so the report has to name tree 2.
         f.lists[kMissingLeft] = list({f.store.logicals({1, 0, 0}), f.store.text(5)});
       },
       "type",
       "missing_left",
       {2},
       {},
       1,
       kAny},
      {"a missing side neither left nor right",
       plainForest,
       [](ForestCase &f) {
         // The 2 at tree 1's root and the missing side at tree 2's node 2 are both at splits and
         // both count. The sevens sit at terminal nodes, where the side is not read.
         f.lists[kMissingLeft] =
             list({f.store.doubles({2, 0, 0}), f.store.logicals({0, INT_MIN, 7, 7, 7})});
       },
       "missing_side",
       "missing_left",
       {1, 2},
       {1, 2},
       2,
       2},
      {"ranger daughter beyond the tree",
       rangerForest,
       [](ForestCase &f) { setRangerDaughter(f, 0, 1, 1, 7); },
       "daughter",
       "left",
       {1},
       {1},
       1,
       8},
      {"ranger variable beyond the predictors",
       rangerForest,
       [](ForestCase &f) {
         Value &v = node(f, kSplitVar, 2);
         // Variable 2 counted from 0 is a third predictor where there are two, so the report says
         // 3.
         v = f.store.integers({2, 0, 0, 0, 0});
       },
       "split_var",
       "split_var",
       {2},
       {1},
       1,
       3},
      {"ranger levels beyond the factor",
       rangerForest,
       [](ForestCase &f) { setRangerValue(f, 2, 1, 8); },
       "right_set",
       "split_point",
       {2},
       {1},
       1,
       8},
      {"ranger negative level set",
       rangerForest,
       [](ForestCase &f) { setRangerValue(f, 2, 1, -1); },
       "right_set",
       "split_point",
       {2},
       {1},
       1,
       -1},
      {"ranger class beyond the classes",
       rangerForest,
       [](ForestCase &f) { setRangerValue(f, 2, 4, 3); },
       "leaf_class",
       "value",
       {2},
       {4},
       1,
       3},
      {"ranger fractional in-bag count",
       rangerForest,
       [](ForestCase &f) {
         // Doubles are accepted beside the integers of tree 1; only the fraction in case 3 is
         // refused.
         f.inbag.items[1] = f.store.doubles({0, 1, 2.5, 3});
       },
       "inbag_values",
       "inbag",
       {2},
       {3},
       1,
       2.5},
  };
}

// Turns the pointers into strings, so they compare by content and a null field compares and prints
// as well.
std::string text(const char *s) { return s == nullptr ? "(none)" : s; }

// Checks each report on one thread against the table, then requires the whole result to be
// identical on four, so the places listed cannot depend on which thread finds a fault first.
TEST(ForestCheck, EveryFaultIsReportedWithItsFieldAndPlaces) {
  for (const FaultCase &c : faultCases()) {
    SCOPED_TRACE(c.name);
    ForestCase forest = c.base();
    c.apply(forest);
    const Flat flat = check(forest, 1);
    ASSERT_EQ(flat.outcome, Outcome::kFault);
    EXPECT_EQ(text(flat.fault.kind), text(c.kind));
    EXPECT_EQ(text(flat.fault.field), text(c.field));
    EXPECT_EQ(flat.fault.trees, c.trees);
    EXPECT_EQ(flat.fault.nodes, c.nodes);
    EXPECT_EQ(flat.fault.count, c.count);
    // NaN is unequal to itself, so comparing it would fail even on a correct report.
    if (!std::isnan(c.value)) {
      EXPECT_EQ(flat.fault.value, c.value);
    }
    EXPECT_TRUE(sameResult(flat, check(forest, 4))) << "differs on 4 threads";
  }
}

// What details holds depends on the kind of fault, so each kind that uses it is tried by itself.
TEST(ForestCheck, FaultsCarryTheirDetails) {
  ForestCase wide = plainForest();
  wide.inbag = wide.store.doubleMatrix(std::vector<double>(6, 1), 2, 3);
  Fault fault = check(wide, 1).fault;
  EXPECT_EQ(fault.details[0], 3);  // columns
  EXPECT_EQ(fault.details[1], 2);  // rows

  ForestCase beyond = plainForest();
  setPlain(beyond, kLeft, 2, 2, 9);
  EXPECT_EQ(check(beyond, 1).fault.details[0], 5);  // the tree's nodes

  ForestCase category = plainForest();
  // 8 is binary 1000, the fourth category of a variable that has three.
  setPlain(category, kSplitPoint, 2, 1, 8);
  fault = check(category, 1).fault;
  EXPECT_EQ(fault.details[0], 2);  // the variable
  EXPECT_EQ(fault.details[1], 3);  // its categories

  ForestCase third = rangerForest();
  third.children.items[1].items.push_back(third.store.text(5));
  // Tree 1 gets a sound third vector, so the fault can only come from tree 2.
  third.children.items[0].items.push_back(third.store.integers({0, 0, 0}));
  for (Value &tree : third.children.items) tree.length = 3;
  fault = check(third, 1).fault;
  EXPECT_EQ(text(fault.kind), "type");
  EXPECT_EQ(fault.trees, std::vector<int>{2});
  EXPECT_EQ(fault.details[0], 3);  // the third vector of child.nodeIDs

  ForestCase large = plainForest();
  large.nCategories = {1, INT_MAX};
  fault = check(large, 1).fault;
  EXPECT_EQ(fault.details[0], 2);  // trees
  EXPECT_EQ(fault.details[1], 5);  // the largest tree's nodes

  ForestCase missing = plainForest();
  missing.inbag = missing.store.integerMatrix({1, 0, 2, 1, 0, INT_MIN, 1, 3}, 4, 2);
  fault = check(missing, 1).fault;
  // Compares bytes because NaN equals nothing and isnan cannot tell R's NA from another NaN. The
  // integer INT_MIN has to come back as the double NA.
  EXPECT_EQ(std::memcmp(&fault.value, &NA, sizeof NA), 0) << "NA_real_, not another NaN";
}

// argumentFault returns null for acceptable arguments. Sound ones are tried as well as spoiled
// ones, so a function that refused everything would fail here.
TEST(ForestCheck, ArgumentsBesideTheForestAreChecked) {
  ForestCase f = plainForest();
  EXPECT_EQ(quorvane::forest::argumentFault(f.input(1)), nullptr);
  f.nCategories = {1, 0};
  EXPECT_NE(quorvane::forest::argumentFault(f.input(1)), nullptr);
  f.nCategories = {};
  EXPECT_NE(quorvane::forest::argumentFault(f.input(1)), nullptr);
  // Builds the forest again, since the category counts were emptied above and would hide the next
  // fault.
  f = plainForest();
  f.classification = true;
  // Repeated class values are refused. Making them distinct below is enough to pass, which pins
  // the refusal on the repetition.
  f.classValues = {2, 2};
  EXPECT_NE(quorvane::forest::argumentFault(f.input(1)), nullptr);
  f.classValues = {1, 2};
  EXPECT_EQ(quorvane::forest::argumentFault(f.input(1)), nullptr);
  EXPECT_NE(quorvane::forest::argumentFault(f.input(0)), nullptr);
}

TEST(ForestCheck, PlainForestIsFlattenedSlotBySlot) {
  const Flat flat = check(plainForest(), 1);
  ASSERT_EQ(flat.outcome, Outcome::kFlat);
  // The capacity is the node count of the largest tree. Tree 1 fills slots 0 to 2 and leaves 3 and
  // 4 as padding; tree 2 starts at slot 5.
  EXPECT_EQ(flat.sizes.capacity, 5);
  EXPECT_EQ(flat.nodeCounts, (std::vector<int>{3, 5}));
  // 1 marks a split and -1 a terminal node. Padding is also -1, so status alone does not show
  // where a tree ends; nodeCounts does.
  EXPECT_EQ(flat.status.toVector(), (std::vector<int>{1, -1, -1, -1, -1, 1, 1, -1, -1, -1}));
  EXPECT_EQ(flat.left.toVector(), (std::vector<int>{2, 0, 0, 0, 0, 2, 4, 0, 0, 0}));
  EXPECT_EQ(flat.right.toVector(), (std::vector<int>{3, 0, 0, 0, 0, 3, 5, 0, 0, 0}));
  EXPECT_EQ(flat.splitVar.toVector(), (std::vector<int>{1, 0, 0, 0, 0, 2, 1, 0, 0, 0}));
  // Missing split points at terminal nodes become 0, and so do the missing values at splits in the
  // check below.
  EXPECT_EQ(flat.splitPoint.toVector(), (std::vector<double>{0.5, 0, 0, 0, 0, 5, 1.5, 0, 0, 0}));
  EXPECT_EQ(flat.value.toVector(), (std::vector<double>{0, 1, 2, 0, 0, 0, 0, 3, 4, 5}));
  EXPECT_EQ(flat.inbag.toVector(), (std::vector<int>{1, 0, 2, 1, 0, 1, 1, 3}));
}

TEST(ForestCheck, RangerForestIsRenumberedAndItsCategorySplitsListed) {
  const Flat flat = check(rangerForest(), 1);
  ASSERT_EQ(flat.outcome, Outcome::kFlat);
  // Daughters move up by one at splits only. At a terminal node 0 stays 0, or it would point to
  // the root.
  EXPECT_EQ(flat.left.toVector(), (std::vector<int>{2, 0, 0, 0, 0, 2, 4, 0, 0, 0}));
  EXPECT_EQ(flat.splitVar.toVector(), (std::vector<int>{1, 0, 0, 0, 0, 2, 1, 0, 0, 0}));
  // Slot 5 keeps ranger's set of levels going right, 2, and is not turned into the plain layout's
  // left set, 5.
  EXPECT_EQ(flat.splitPoint.toVector(), (std::vector<double>{0.5, 0, 0, 0, 0, 2, 1.5, 0, 0, 0}));
  // The classes come from the split values of the terminal nodes; split slots and padding hold 0.
  EXPECT_EQ(flat.nodeClass.toVector(), (std::vector<int>{0, 1, 2, 0, 0, 0, 0, 2, 1, 2}));
  // Lists the slots that split on a factor. Slot 5 is tree 2's root, the only such split in the
  // forest.
  EXPECT_EQ(flat.categorySplits, std::vector<Index>{5});
  EXPECT_TRUE(sameResult(flat, check(rangerForest(), 4)));
}

TEST(ForestCheck, UnreadEntriesMayBeMissingOrGarbage) {
  // A one-node tree whose split fields are logical NA, a ranger forest
  // whose missing values go right at every split, and nodes the root does
  // not lead to that hold anything.
  ForestCase leafOnly = plainForest();
  ValueStore &s = leafOnly.store;
  // With no daughter the root is terminal, so its split variable and split point are not read and
  // may even be of logical type.
  node(leafOnly, kLeft, 1) = s.doubles({0});
  node(leafOnly, kRight, 1) = s.doubles({0});
  node(leafOnly, kSplitVar, 1) = s.logicals({INT_MIN});
  node(leafOnly, kSplitPoint, 1) = s.logicals({INT_MIN});
  node(leafOnly, kValue, 1) = s.doubles({7});
  EXPECT_EQ(check(leafOnly, 1).outcome, Outcome::kFlat);

  ForestCase unreached = plainForest();
  for (int k = 0; k < kMissingLeft; ++k) {
    const Value &v = node(unreached, k, 1);
    std::vector<double> values(v.reals, v.reals + v.length);
    // Adds a fourth node that no daughter points to. Its daughters lead back to the root, its
    // variable and split point are -7 and its value is infinite, each of which would be a fault at
    // a node the root reaches.
    values.push_back(k < 2 ? 1 : (k == kValue ? kInf : -7));
    node(unreached, k, 1) = unreached.store.doubles(values);
  }
  const Flat flat = check(unreached, 1);
  ASSERT_EQ(flat.outcome, Outcome::kFlat);
  // Slot 3 is the added node. It comes out exactly like padding, terminal with value 0, so its
  // garbage does not reach the flat forest.
  EXPECT_EQ(flat.status[3], -1);
  EXPECT_EQ(flat.value[3], 0);
}

TEST(ForestCheck, MissingValuesGoWhereEachSplitSays) {
  // Ranger: the third daughter 0 or the left daughter sends missing values
  // left, the right daughter right; without it every split sends them right.
  ForestCase ranger = rangerForest();
  // Tree 1's root names node 2, its right daughter, so its side is 0.
  ranger.children.items[0].items.push_back(ranger.store.integers({2, 0, 0}));
  // Tree 2's root has 0 and its second node names 3, its left daughter; both mean left, hence the
  // ones in slots 5 and 6.
  ranger.children.items[1].items.push_back(ranger.store.integers({0, 3, 0, 0, 0}));
  for (Value &tree : ranger.children.items) tree.length = 3;
  const std::vector<int> sides = {0, 0, 0, 0, 0, 1, 1, 0, 0, 0};
  Flat flat = check(ranger, 1);
  ASSERT_EQ(flat.outcome, Outcome::kFlat);
  EXPECT_EQ(flat.missingLeft.toVector(), sides);
  EXPECT_TRUE(sameResult(flat, check(ranger, 4)));
  EXPECT_EQ(check(rangerForest(), 1).missingLeft.size(), 0u) << "not written without sides";

  // Plain: TRUE or 1 left, FALSE or 0 right, anything at other nodes.
  ForestCase plain = plainForest();
  // Gives the same sides as the ranger forest. The missing entry and the 1 in tree 1, like the
  // last three entries of tree 2, belong to terminal nodes and are ignored.
  plain.lists[kMissingLeft] =
      list({plain.store.logicals({0, INT_MIN, 1}), plain.store.doubles({1, 1, NA, 5, -1})});
  flat = check(plain, 1);
  ASSERT_EQ(flat.outcome, Outcome::kFlat);
  EXPECT_EQ(flat.missingLeft.toVector(), sides);
  EXPECT_EQ(check(plainForest(), 1).missingLeft.size(), 0u) << "not written without sides";
}

// Both forests are sound, so this outcome can only come from the callback, which asks to stop at
// its first call.
TEST(ForestCheck, AnInterruptStopsTheChecks) {
  EXPECT_EQ(check(plainForest(), 1, [] { return true; }).outcome, Outcome::kInterrupted);
  EXPECT_EQ(check(rangerForest(), 4, [] { return true; }).outcome, Outcome::kInterrupted);
}

TEST(ForestCheck, MemoryRunningOutEndsInOutOfMemoryWithTheBytesAsked) {
  const ForestCase forest = plainForest();
  const quorvane::forest::Input input = forest.input(2);
  quorvane::forest::Checker checker(input);
  // The shape has to pass first, so that the failure below belongs to the node checks.
  ASSERT_EQ(checker.checkShape(), Outcome::kFlat);
  // Throwing from the interrupt callback stands in for exhausted memory without allocating any.
  // The return type is spelled out because the body returns nothing to deduce bool from.
  const auto fail = []() -> bool { throw std::bad_alloc(); };
  EXPECT_EQ(checker.checkNodes(quorvane::forest::Slots(), fail), Outcome::kOutOfMemory);
  EXPECT_GT(checker.bytesAsked(), 0);
}

TEST(TreeLoop, EveryTreeRunsOnceOnAnyNumberOfThreads) {
  for (int threads : {1, 2, 4, 8}) {
    // Atomic counters, because trees run on several threads at once. Each must end at exactly 1,
    // which catches a skipped tree as well as one run twice.
    std::vector<std::atomic<int>> runs(50);
    const auto result = quorvane::forEachTree(
        50, threads, [&](int t, int) { ++runs[t]; }, [] { return false; });
    EXPECT_EQ(result.status, quorvane::LoopResult::kDone);
    for (const auto &r : runs) EXPECT_EQ(r.load(), 1) << threads << " threads";
  }
}

TEST(TreeLoop, AnExceptionOnAnyThreadIsCaughtAndHandedBack) {
  for (int threads : {1, 4}) {
    // The first, a middle and the last tree. Only one tree throws per run, so the message shows
    // whether the right exception came back.
    for (int throwing : {0, 17, 49}) {
      const auto result = quorvane::forEachTree(
          50, threads,
          [&](int t, int) {
            if (t == throwing) throw std::runtime_error("tree " + std::to_string(t));
          },
          [] { return false; });
      // Must be an assertion that ends the test: rethrowing an empty exception pointer is
      // undefined.
      ASSERT_EQ(result.status, quorvane::LoopResult::kFailed);
      try {
        std::rethrow_exception(result.error);
      } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "tree " + std::to_string(throwing));
      }
    }
    const auto oom = quorvane::forEachTree(
        8, threads,
        [](int t, int) {
          // Trees 3 to 7 can all throw, perhaps at once, so only the type is checked and not which
          // tree it came from.
          if (t >= 3) throw std::bad_alloc();
        },
        [] { return false; });
    ASSERT_EQ(oom.status, quorvane::LoopResult::kFailed);
    EXPECT_THROW(std::rethrow_exception(oom.error), std::bad_alloc);
  }
}

// The host is asked at most every 20 ms: trees of 5 ms each stop soon.
TEST(TreeLoop, AnInterruptStopsTakingTrees) {
  for (int threads : {1, 3}) {
    std::atomic<int> done{0};
    const auto result = quorvane::forEachTree(
        200, threads,
        [&](int, int) {
          // All 200 trees would take a full second on one thread. Asked after about 20 ms, a
          // thread has done around 4 trees, so the limit of 100 leaves ample room for a slow
          // machine.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          ++done;
        },
        [] { return true; });
    EXPECT_EQ(result.status, quorvane::LoopResult::kInterrupted);
    EXPECT_LT(done.load(), 100) << threads << " threads";
  }
}

}  // namespace
