// libFuzzer target of the forest checker (src/forest_check.h): the bytes
// describe a forest in the plain or the ranger layout, as the reader would
// describe R's objects, mostly well formed and with a few faults: a wrong
// type or length here, a daughter, variable, split point or in-bag count
// from the values where the checks turn. Every vector is a heap block of its
// exact length, so AddressSanitizer sees any read past it.
//
// Checked on every input, and a violation aborts:
// - the checker neither crashes nor trips a sanitizer, and never runs out
//   of memory or reports an interrupt it was not asked for;
// - a fault names a known kind, with places inside the forest;
// - a forest it accepts can be walked safely: every split's daughters are
//   nodes of its tree, every split variable is a predictor, the walk from
//   each root reaches every node at most once, reached terminal nodes hold
//   a class or a finite value, a split sends missing values left (1) or
//   right (0) and other nodes nowhere, slots beyond a tree are terminal,
//   the in-bag matrix holds the counts given, and the category splits
//   listed are the reached splits on categorical variables;
// - one thread and three give the same result, bit for bit.
#include "../byte_source.h"
#include "forest_values.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace forest_test;

void broken(const char *what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// An int for a double as R's as.integer() would give it, NA when it has
// none.
int asInt(double d) {
  if (!(d > -2147483649.0 && d < 2147483648.0)) return quorvane::forest::kNaInt;
  return static_cast<int>(d);
}

// A vector of the given numbers, usually as doubles or ints; one input in
// sixteen gets another type or one element less.
Value numbers(ByteSource &in, ValueStore &store, std::vector<double> values, bool logicalNA) {
  const int form = in.byte() % 32;
  if (form == 28 && !values.empty()) values.pop_back();
  std::vector<int> ints;
  for (double v : values) ints.push_back(asInt(v));
  switch (form) {
    case 24: return store.text(static_cast<Index>(values.size()));
    case 25: return store.factor(ints);
    case 26:
      return store.logicals(
          std::vector<int>(values.size(), logicalNA ? quorvane::forest::kNaInt : 1));
    case 27: return forest_test::null();
    default: break;
  }
  return form < 12 ? store.integers(ints) : store.doubles(values);
}

// A value where the checks turn, or, mostly, the proper one.
double perturbed(ByteSource &in, double proper) { return in.byte() < 232 ? proper : in.value(); }

struct Tree {
  std::vector<double> left, right, var, point, value, missingLeft;
};

// A tree grown by splitting random leaves (daughters numbered from 1), with
// nodes the root does not lead to at the end.
Tree growTree(ByteSource &in, const std::vector<int> &nCategories, int nClasses) {
  Tree tree;
  tree.left = {0};
  tree.right = {0};
  const int splits = in.below(5);
  for (int k = 0; k < splits; ++k) {
    std::vector<int> leaves;
    for (std::size_t i = 0; i < tree.left.size(); ++i) {
      if (tree.left[i] == 0) leaves.push_back(static_cast<int>(i));
    }
    const int at = leaves[in.below(static_cast<int>(leaves.size()))];
    tree.left[at] = static_cast<double>(tree.left.size() + 1);
    tree.right[at] = static_cast<double>(tree.left.size() + 2);
    tree.left.insert(tree.left.end(), {0, 0});
    tree.right.insert(tree.right.end(), {0, 0});
  }
  const int unreached = in.below(3);
  const int size = static_cast<int>(tree.left.size()) + unreached;
  for (int k = 0; k < unreached; ++k) {
    tree.left.push_back(in.below(size + 1));
    tree.right.push_back(in.below(size + 1));
  }
  const int nVars = static_cast<int>(nCategories.size());
  for (int i = 0; i < size; ++i) {
    const int v = in.below(nVars);
    const bool split = tree.left[i] != 0;
    tree.var.push_back(split ? v + 1 : naReal());
    const int k = nCategories[v];
    const double set = k > 1 ? static_cast<double>(in.byte() % (1u << std::min(k, 8))) : 0;
    tree.point.push_back(split ? (k > 1 ? set : in.value()) : naReal());
    const double leaf = nClasses > 0 ? 1 + in.below(nClasses) : in.below(20) * 0.5;
    tree.value.push_back(split ? naReal() : leaf);
    tree.missingLeft.push_back(in.byte() % 2);
  }
  for (int i = 0; i < size; ++i) {
    tree.left[i] = perturbed(in, tree.left[i]);
    tree.right[i] = perturbed(in, tree.right[i]);
    tree.var[i] = perturbed(in, tree.var[i]);
    tree.point[i] = perturbed(in, tree.point[i]);
    tree.value[i] = perturbed(in, tree.value[i]);
    tree.missingLeft[i] = perturbed(in, tree.missingLeft[i]);
  }
  return tree;
}

// Ranger's numbering: nodes and variables from 0, daughter 0 for none.
void toRanger(Tree &tree) {
  for (std::size_t i = 0; i < tree.left.size(); ++i) {
    const bool split = tree.left[i] != 0 || tree.right[i] != 0;
    if (tree.left[i] > 0) tree.left[i] -= 1;
    if (tree.right[i] > 0) tree.right[i] -= 1;
    tree.var[i] = split ? tree.var[i] - 1 : 0;
    if (!split) tree.point[i] = tree.value[i];
  }
}

void decodeInbag(ByteSource &in, ForestCase &f, int nTrees) {
  const int nCases = in.below(6);
  std::vector<std::vector<double>> counts;
  std::vector<double> all;
  for (int t = 0; t < nTrees; ++t) {
    std::vector<double> tree;
    for (int i = 0; i < nCases; ++i) {
      tree.push_back(in.byte() < 240 ? in.below(4) : in.value());
    }
    counts.push_back(tree);
    all.insert(all.end(), tree.begin(), tree.end());
  }
  ValueStore &store = f.store;
  const int form = in.byte() % 8;
  std::vector<int> ints;
  for (double v : all) ints.push_back(asInt(v));
  const int columns = nTrees + (form == 3 ? 1 : 0);
  switch (form) {
    case 0: f.inbag = store.doubleMatrix(all, nCases, nTrees); break;
    case 1: f.inbag = store.integerMatrix(ints, nCases, nTrees); break;
    case 2:
      f.inbag = store.integerMatrix(ints, nCases, nTrees);
      f.inbag.type = Type::Logical;
      break;
    case 3: f.inbag = store.doubleMatrix(all, nCases, columns); break;
    case 7: f.inbag = store.text(static_cast<Index>(all.size())); break;
    default: {
      std::vector<Value> trees;
      for (const std::vector<double> &tree : counts) {
        trees.push_back(form == 4 ? store.doubles(tree) : numbers(in, store, tree, false));
      }
      f.inbag = forest_test::list(trees);
    }
  }
}

void decode(ByteSource &in, ForestCase &f) {
  ValueStore &store = f.store;
  f.layout = in.byte() % 2 == 0 ? Layout::Plain : Layout::Ranger;
  const int nVars = 1 + in.below(4);
  for (int v = 0; v < nVars; ++v) {
    const int b = in.byte();
    f.nCategories.push_back(b < 160 ? 1 : b < 250 ? 2 + b % 5 : b < 254 ? 40 : INT_MAX);
  }
  f.classification = in.byte() % 2 == 1;
  int nClasses = 0;
  if (f.classification) {
    nClasses = in.below(4);
    for (int k = 1; k <= nClasses; ++k) f.classValues.push_back(k);
  }
  const int nTrees = in.below(5);
  std::vector<Tree> trees;
  for (int t = 0; t < nTrees; ++t) {
    trees.push_back(growTree(in, f.nCategories, nClasses));
    if (f.layout == Layout::Ranger) toRanger(trees.back());
  }
  if (f.layout == Layout::Plain) {
    std::vector<Value> fields[kFieldCount];
    for (const Tree &tree : trees) {
      const std::vector<double> *of[kFieldCount] = {&tree.left,  &tree.right, &tree.var,
                                                    &tree.point, &tree.value, &tree.missingLeft};
      for (int k = 0; k < kFieldCount; ++k) {
        fields[k].push_back(numbers(in, store, *of[k], true));
      }
    }
    for (int k = 0; k < kFieldCount; ++k) {
      f.lists[k] = forest_test::list(fields[k]);
      if (in.byte() >= 252) f.lists[k] = in.byte() % 2 ? store.text(nTrees) : forest_test::null();
      if (in.byte() == 255 && !f.lists[k].items.empty())
        f.lists[k].items.pop_back(), --f.lists[k].length;
    }
    if (in.byte() % 2 == 0) f.lists[kMissingLeft] = forest_test::null();
  } else {
    std::vector<Value> children, vars, values;
    for (const Tree &tree : trees) {
      std::vector<Value> sides = {numbers(in, store, tree.left, false),
                                  numbers(in, store, tree.right, false)};
      const int third = in.byte() % 4;
      if (third == 1) sides.push_back(numbers(in, store, tree.right, false));
      if (third == 2) {
        std::vector<double> missing;
        for (std::size_t i = 0; i < tree.left.size(); ++i) {
          missing.push_back(in.byte() % 2 ? tree.left[i] : tree.right[i]);
        }
        sides.push_back(numbers(in, store, missing, false));
      }
      children.push_back(forest_test::list(sides));
      vars.push_back(numbers(in, store, tree.var, false));
      values.push_back(numbers(in, store, tree.point, false));
    }
    f.children = forest_test::list(children);
    f.lists[kSplitVar] = forest_test::list(vars);
    f.lists[kSplitPoint] = forest_test::list(values);
    if (in.byte() >= 252) f.children = store.integers(std::vector<int>(nTrees, 0));
  }
  decodeInbag(in, f, nTrees);
}

bool knownKind(const char *kind) {
  static const char *const kinds[] = {
      "not_list",   "no_trees",          "tree_counts",         "empty_tree",   "node_counts",
      "type",       "ranger_incomplete", "missing_side",        "inbag_list",   "inbag_type",
      "inbag_dims", "inbag_values",      "too_large",           "daughter",     "one_daughter",
      "cycle",      "split_var",         "split_point_missing", "category_set", "category_beyond",
      "right_set",  "leaf_value",        "leaf_class"};
  for (const char *known : kinds) {
    if (kind != nullptr && std::strcmp(kind, known) == 0) return true;
  }
  return false;
}

void checkFault(const Fault &fault, int nTrees) {
  if (!knownKind(fault.kind)) broken("a fault of an unknown kind");
  if (fault.trees.size() > fault.count) broken("more places than faults");
  if (!fault.nodes.empty() && fault.nodes.size() != fault.trees.size()) {
    broken("places without their nodes");
  }
  for (int t : fault.trees) {
    if (t < 1 || t > nTrees) broken("a fault in a tree the forest does not have");
  }
}

void checkWalk(const forest_test::Flat &flat, const ForestCase &f) {
  const int capacity = flat.sizes.capacity;
  const int nVars = static_cast<int>(f.nCategories.size());
  std::vector<Index> categorySplits;
  for (int t = 0; t < flat.sizes.nTrees; ++t) {
    const Index base = static_cast<Index>(t) * capacity;
    const int n = flat.nodeCounts[t];
    if (n < 1 || n > capacity) broken("a tree's node count outside its slots");
    std::vector<char> reached(static_cast<std::size_t>(n), 0);
    std::vector<int> stack = {1};
    while (!stack.empty()) {
      const int node = stack.back();
      stack.pop_back();
      if (node < 1 || node > n) broken("a daughter outside its tree");
      if (reached[node - 1]++) broken("a node reached twice: not a tree");
      const Index s = base + node - 1;
      if (flat.status[s] == 1) {
        const int v = flat.splitVar[s];
        if (v < 1 || v > nVars) broken("a split variable outside the predictors");
        stack.push_back(flat.left[s]);
        stack.push_back(flat.right[s]);
      } else if (flat.status[s] == -1) {
        const bool ok = f.classification
                            ? flat.nodeClass[s] >= 1 &&
                                  flat.nodeClass[s] <= static_cast<int>(f.classValues.size())
                            : std::isfinite(flat.value[s]);
        if (!ok) broken("a reached terminal node without a class or finite value");
      } else {
        broken("a node status other than 1 and -1");
      }
    }
    for (int i = 0; i < capacity; ++i) {
      const Index s = base + i;
      if (flat.status[s] == 1 && !reached[i]) broken("a split the root does not lead to");
      const int side = flat.missingLeft.size() > 0 ? flat.missingLeft[s] : 0;
      if (flat.status[s] == 1 ? side != 0 && side != 1 : side != 0) {
        broken("a missing-value side other than 0 or 1 at a split, or one at another node");
      }
      if (flat.status[s] == 1 && f.nCategories[flat.splitVar[s] - 1] > 1) {
        categorySplits.push_back(s);
      }
    }
  }
  if (f.layout == Layout::Ranger && flat.categorySplits != categorySplits) {
    broken("the category splits listed are not the reached categorical splits");
  }
}

// Count i of tree t as the record holds it.
double givenCount(const Value &inbag, Index nCases, int t, Index i) {
  const bool matrix = inbag.type != Type::List;
  const Value &v = matrix ? inbag : inbag.items[t];
  const Index k = matrix ? t * nCases + i : i;
  return v.type == Type::Double ? v.reals[k] : v.ints[k];
}

void checkCounts(const forest_test::Flat &flat, const ForestCase &f) {
  const Index nCases = flat.sizes.nCases;
  for (int t = 0; t < flat.sizes.nTrees; ++t) {
    for (Index i = 0; i < nCases; ++i) {
      if (flat.inbag[t * nCases + i] != givenCount(f.inbag, nCases, t, i)) {
        broken("an in-bag count not copied");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  ByteSource in(data, size);
  ForestCase forest;
  decode(in, forest);
  const forest_test::Flat one = forest_test::check(forest, 1);
  const forest_test::Flat three = forest_test::check(forest, 3);
  if (!forest_test::sameResult(one, three)) broken("one thread and three differ");
  switch (one.outcome) {
    case Outcome::kFault: {
      const Value &trees = forest.layout == Layout::Ranger ? forest.children : forest.lists[kLeft];
      checkFault(one.fault, static_cast<int>(trees.length));
      break;
    }
    case Outcome::kFlat:
      checkWalk(one, forest);
      checkCounts(one, forest);
      break;
    default: broken("out of memory or interrupted on a small forest");
  }
  return 0;
}
