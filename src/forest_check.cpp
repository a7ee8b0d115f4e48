// The checks of a forest, in the order their faults are reported:
//   the shape of the per-tree lists (plain: not_list, no_trees, tree_counts,
//   empty_tree, node_counts, type; ranger: ranger_incomplete, empty_tree,
//   type), the shape of the in-bag record (inbag_list,
//   inbag_type, inbag_dims), too_large when the slots could not be indexed,
//   the in-bag counts (inbag_values), then node by node: daughter (left,
//   then right), one_daughter, cycle, split_var, split_point_missing,
//   category_set or right_set, category_beyond, missing_side, leaf_value or
//   leaf_class, and too_large for a forest that is sound but too large.
// Within a kind, trees are checked in parallel but their faults are merged
// in tree order, so what is reported does not depend on the threads.
//
// Each tree's vectors are loaded into scratch rows of doubles (ranger's
// node numbers and variables renumbered from 1), checked, walked from the
// root level by level to find the nodes it leads to, and written into the
// tree's `capacity` slots.
#include "forest_check.h"

#include "forest_faults.h"
#include "inbag_record.h"
#include "tree_loop.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace quorvane {
namespace forest {

double naReal() {
  const std::uint64_t bits = 0x7FF00000000007A2ULL;  // 0x7A2: 1954
  double na;
  std::memcpy(&na, &bits, sizeof na);
  return na;
}

const char *const kFieldNames[kFieldCount] = {"left",        "right", "split_var",
                                              "split_point", "value", "missing_left"};

const char *argumentFault(const Input &input) {
  if (input.nVars < 1 || input.nCategories == nullptr ||
      !std::all_of(input.nCategories, input.nCategories + input.nVars,
                   [](int k) { return k >= 1; })) {
    return "nCategories must be a non-empty integer vector of values of at least 1";
  }
  if (input.classification) {
    bool ascending = input.nClasses >= 0 && (input.nClasses == 0 || input.classValues != nullptr);
    for (int k = 1; ascending && k < input.nClasses; ++k) {
      ascending = input.classValues[k - 1] < input.classValues[k];
    }
    if (!ascending) return "classValues must be NULL or a strictly increasing double vector";
  }
  if (input.threads < 1) return "threads must be a number of threads, or 0 for all cores";
  return nullptr;
}

namespace {

// Faults found node by node, in the order they are reported.
enum Check {
  kLeftDaughter,
  kRightDaughter,
  kOneDaughter,
  kSplitVariable,
  kMissingPoint,
  kCategorySet,
  kCategoryBeyond,
  kMissingSide,
  kLeafOutput,
  kCheckCount
};

// Where the per-tree vectors of each field are. For ranger, the daughters
// are the first two vectors of each tree's child.nodeIDs (a third, when
// present, names the daughter taking missing values), and split.values holds
// both the split points and the terminal values.
struct Source {
  const Input &input;

  const Value &vector(int field, int tree) const {
    if (input.layout == Layout::Ranger) {
      if (field == kLeft || field == kRight) {
        return input.children->items[tree].items[field == kLeft ? 0 : 1];
      }
      if (field == kMissingLeft) return input.children->items[tree].items[2];
      if (field == kValue) field = kSplitPoint;
    }
    return input.lists[field]->items[tree];
  }
  Index size(int tree) const { return vector(kLeft, tree).length; }
  // Whether the tree's splits say where missing values go; else they go
  // right.
  bool hasMissingSides(int tree) const {
    if (input.layout == Layout::Ranger) return input.children->items[tree].length >= 3;
    return input.lists[kMissingLeft]->type != Type::Null;
  }
};

// The trees without a node, all of them.
bool emptyTrees(const Source &source, int nTrees, Fault *fault) {
  Fault empty = faultOf("empty_tree", "left");
  for (int t = 0; t < nTrees; ++t) {
    if (source.size(t) == 0) empty.trees.push_back(t + 1);
  }
  if (empty.trees.empty()) return false;
  empty.count = static_cast<double>(empty.trees.size());
  *fault = std::move(empty);
  return true;
}

// Lists whose elements were all read.
bool isReadList(const Value &x) {
  return x.type == Type::List && static_cast<Index>(x.items.size()) == x.length;
}

bool plainShape(const Source &source, int *nTrees, Fault *fault) {
  const Value *const *lists = source.input.lists;
  // missing_left is the one field that may be left out.
  const int fields = lists[kMissingLeft]->type == Type::Null ? kMissingLeft : kFieldCount;
  for (int f = 0; f < fields; ++f) {
    const Value &list = *lists[f];
    bool fine = isPlainList(list) && isReadList(list);
    for (std::size_t t = 0; fine && t < list.items.size(); ++t) {
      fine = list.items[t].type == Type::Null || isAtomic(list.items[t]);
    }
    if (!fine) {
      *fault = faultOf("not_list", kFieldNames[f]);
      return false;
    }
  }
  const Index n = lists[kLeft]->length;
  if (n == 0) {
    *fault = faultOf("no_trees", "left");
    return false;
  }
  for (int f = 1; f < fields; ++f) {
    if (lists[f]->length != n) {
      *fault = faultOf("tree_counts");
      return false;
    }
  }
  if (n > INT_MAX) {
    *fault = faultOf("tree_counts");
    return false;
  }
  *nTrees = static_cast<int>(n);
  if (emptyTrees(source, *nTrees, fault)) return false;
  for (int f = 1; f < fields; ++f) {
    Places differ;
    for (int t = 0; t < *nTrees; ++t) {
      if (source.vector(f, t).length != source.size(t)) differ.add(t + 1, 0, naReal());
    }
    if (differ.count > 0) {
      *fault = faultAt("node_counts", kFieldNames[f], differ);
      return false;
    }
  }
  for (int f = 0; f < fields; ++f) {
    for (int t = 0; t < *nTrees; ++t) {
      const Value &v = source.vector(f, t);
      if (f == kMissingLeft ? !isNumberVector(v) : !holdsNumbers(v, true)) {
        *fault = faultOf("type", kFieldNames[f], t + 1);
        return false;
      }
    }
  }
  return true;
}

bool rangerListsComplete(const Input &input) {
  const Value &children = *input.children;
  const Value &vars = *input.lists[kSplitVar];
  const Value &values = *input.lists[kSplitPoint];
  if (!isReadList(children) || !isReadList(vars) || !isReadList(values)) return false;
  const Index n = children.length;
  if (n == 0 || n > INT_MAX || vars.length != n || values.length != n) return false;
  for (Index t = 0; t < n; ++t) {
    const Value &nodes = children.items[t];
    if (!isReadList(nodes) || nodes.length < 2) return false;
    const Index size = nodes.items[0].length;
    if (vars.items[t].length != size || values.items[t].length != size) return false;
    for (const Value &side : nodes.items) {
      if (side.length != size) return false;
    }
  }
  return true;
}

bool rangerShape(const Source &source, int *nTrees, Fault *fault) {
  const Input &input = source.input;
  if (!rangerListsComplete(input)) {
    *fault = faultOf("ranger_incomplete");
    return false;
  }
  *nTrees = static_cast<int>(input.children->length);
  if (emptyTrees(source, *nTrees, fault)) return false;
  const int sides = 3;  // left, right and the daughter taking missing values
  for (int k = 0; k < sides; ++k) {
    for (int t = 0; t < *nTrees; ++t) {
      const Value &nodes = input.children->items[t];
      if (k < nodes.length && !holdsNumbers(nodes.items[k], false)) {
        *fault = faultOf("type", k == 1 ? "right" : "left", t + 1, k + 1);
        return false;
      }
    }
  }
  for (int f : {kSplitVar, kSplitPoint}) {
    for (int t = 0; t < *nTrees; ++t) {
      if (!holdsNumbers(source.vector(f, t), false)) {
        *fault = faultOf("type", kFieldNames[f], t + 1);
        return false;
      }
    }
  }
  return true;
}

// What terminal nodes hold: a number (regression) or one of the class
// values, written as its 1-based position.
struct LeafOutput {
  const Input &input;

  bool classification() const { return input.classification; }

  // The 1-based position of value among the class values, or 0.
  int classCode(double value) const {
    if (std::isnan(value) || input.nClasses == 0) return 0;
    const double *end = input.classValues + input.nClasses;
    const double *at = std::lower_bound(input.classValues, end, value);
    return at != end && *at == value ? static_cast<int>(at - input.classValues) + 1 : 0;
  }
  bool valid(double value) const {
    return classification() ? classCode(value) > 0 : std::isfinite(value);
  }
  void write(const Slots &slots, Index slot, bool leaf, double value) const {
    if (classification()) {
      slots.nodeClass[slot] = leaf ? classCode(value) : 0;
    } else {
      slots.value[slot] = leaf ? value : 0.0;
    }
  }
};

bool isDaughter(double d, int size) {
  return d == 0 || (d >= 1 && d <= size && wholeInIntRange(d));
}

// Ranger numbers nodes from 0; 0 as a daughter means none, since the root
// is no node's daughter. Negative and missing numbers stay as they are, to
// be refused.
double rangerDaughter(double d) { return d > 0 ? d + 1 : d; }

// Plain forests: the packed set of the categories going left, read as 32
// bits.
bool isPackedSet(double p) {
  return p >= 0 && p <= 4294967295.0 && static_cast<double>(static_cast<std::int64_t>(p)) == p;
}

// Ranger: the set of levels going right, bit k - 1 for level k.
bool isRightSet(double p, int categories) {
  const bool whole = p >= 0 && p < 9007199254740992.0  // 2^53: every larger double is whole
                         ? static_cast<double>(static_cast<std::int64_t>(p)) == p
                         : std::isfinite(p);
  return p >= 0 && whole && (categories >= 1024 || p < std::ldexp(1.0, categories));
}

// Copies n numbers into a row of doubles through transform, integer NA as
// NA_real_.
template <class Transform>
void copyColumn(const Column &column, int n, double *to, Transform transform) {
  if (column.reals != nullptr) {
    for (int i = 0; i < n; ++i) to[i] = transform(column.reals[i]);
  } else {
    for (int i = 0; i < n; ++i) {
      const int x = column.ints[i];
      to[i] = transform(x == kNaInt ? naReal() : static_cast<double>(x));
    }
  }
}

// One thread's rows of the tree it works on, and the walk's visit counts
// and level queues; sized on the thread that uses them.
struct Scratch {
  std::vector<double> left, right, var, point, valueRow, missing;
  const double *value = nullptr;
  bool sidesLoaded = false;  // whether `missing` may hold a tree's sides
  std::vector<int> visits, frontier, next;

  void reserve(int capacity) {
    if (static_cast<int>(left.size()) >= capacity) return;
    const std::size_t n = static_cast<std::size_t>(std::max(capacity, 1));
    for (std::vector<double> *row : {&left, &right, &var, &point, &valueRow, &missing}) {
      row->resize(n);
    }
    visits.resize(n);
    frontier.resize(2 * n);
    next.resize(2 * n);
  }
  static double bytes(int capacity) {
    return (6.0 * sizeof(double) + 5.0 * sizeof(int)) * std::max(capacity, 1);
  }
};

// What checking one tree found.
struct TreeReport {
  Places places[kCheckCount];
  int firstRevisit = -1;  // level of the first node reached twice, or -1
  Index categorySplits = 0;
};

}  // namespace

struct Checker::State {
  const Input &input;
  Source source;
  LeafOutput leaf;
  Sizes sizes;
  Index largest = 0;
  Fault fault;
  double asked = 0;
  int threads = 1;
  Slots slots;
  std::vector<Column> columns;   // nTrees * kFieldCount
  std::vector<Scratch> scratch;  // one per thread
  std::vector<TreeReport> reports;

  explicit State(const Input &in) : input(in), source{in}, leaf{in} {}

  Outcome checkShape();

  const Column &column(int t, int f) const {
    return columns[static_cast<std::size_t>(t) * kFieldCount + f];
  }

  // Loads tree t's rows and returns its number of nodes. Ranger's split
  // values serve as both split points and terminal values.
  int load(int t, Scratch &rows) const {
    const int n = static_cast<int>(source.size(t));
    rows.reserve(sizes.capacity);
    if (input.layout == Layout::Ranger) {
      copyColumn(column(t, kLeft), n, rows.left.data(), rangerDaughter);
      copyColumn(column(t, kRight), n, rows.right.data(), rangerDaughter);
      copyColumn(column(t, kSplitVar), n, rows.var.data(), [](double v) { return v + 1.0; });
      copyColumn(column(t, kSplitPoint), n, rows.point.data(), [](double p) { return p; });
      rows.value = rows.point.data();
    } else {
      const auto same = [](double x) { return x; };
      copyColumn(column(t, kLeft), n, rows.left.data(), same);
      copyColumn(column(t, kRight), n, rows.right.data(), same);
      copyColumn(column(t, kSplitVar), n, rows.var.data(), same);
      copyColumn(column(t, kSplitPoint), n, rows.point.data(), same);
      copyColumn(column(t, kValue), n, rows.valueRow.data(), same);
      rows.value = rows.valueRow.data();
    }
    loadMissingSides(t, n, rows);
    return n;
  }

  // Where each node sends missing values: 1 left, 0 right. Ranger's third
  // daughter becomes 1 when it is the left daughter and 0 when it is the
  // right one; any other daughter stays as it is (renumbered from 1), to be
  // refused. A 0, a split that learned no direction, sends missing values
  // where ranger's predictions do: left at a numeric split, and at a split by
  // a set of levels (ranger's bits mark the levels going right) with the
  // first level.
  void loadMissingSides(int t, int n, Scratch &rows) const {
    double *side = rows.missing.data();
    if (!source.hasMissingSides(t)) {
      // Forests without sides, the most common, never touch the row.
      if (rows.sidesLoaded) std::fill(rows.missing.begin(), rows.missing.end(), 0.0);
      rows.sidesLoaded = false;
      return;
    }
    rows.sidesLoaded = true;
    if (input.layout == Layout::Plain) {
      copyColumn(column(t, kMissingLeft), n, side, [](double m) { return m; });
      return;
    }
    copyColumn(column(t, kMissingLeft), n, side, rangerDaughter);
    for (int i = 0; i < n; ++i) {
      if (side[i] == 0) {
        side[i] = rangerFirstLevelGoesRight(rows.var[i], rows.point[i]) ? 0 : 1;
      } else if (side[i] == rows.left[i]) {
        side[i] = 1;
      } else if (side[i] == rows.right[i]) {
        side[i] = 0;
      }
    }
  }

  // Whether the node splits a categorical variable by a set of levels whose
  // bit 0 sends the first level right; not for faulty variables or sets,
  // which the node checks refuse.
  bool rangerFirstLevelGoesRight(double var, double point) const {
    if (!(var >= 1 && var <= input.nVars && wholeInIntRange(var))) return false;
    if (input.nCategories[static_cast<int>(var) - 1] <= 1) return false;
    return isRightSet(point, input.nCategories[static_cast<int>(var) - 1]) &&
           std::fmod(point, 2.0) == 1.0;
  }

  // Walks the loaded tree from its root, one level at a time, counting the
  // visits of each node. Returns the level at which a node is first reached
  // a second time (a cycle, or a node shared by two splits), or -1. Every
  // daughter was checked to be a node of the tree, and a level holds each
  // node at most once, so the queues of 2n entries suffice.
  static int walkLevels(int n, Scratch &rows) {
    std::fill(rows.visits.begin(), rows.visits.begin() + n, 0);
    int *current = rows.frontier.data();
    int *following = rows.next.data();
    int width = 1;
    current[0] = 0;
    for (int level = 0; width > 0; ++level) {
      bool again = false;
      for (int k = 0; k < width; ++k) again |= ++rows.visits[current[k]] > 1;
      if (again) return level;
      int nextWidth = 0;
      for (int k = 0; k < width; ++k) {
        const int s = current[k];
        if (rows.left[s] != 0) {
          following[nextWidth++] = static_cast<int>(rows.left[s]) - 1;
          following[nextWidth++] = static_cast<int>(rows.right[s]) - 1;
        }
      }
      std::swap(current, following);
      width = nextWidth;
    }
    return -1;
  }

  // Checks tree t, logging its faults in report, and writes its slots when
  // it has none and slots are being written.
  void checkTree(int t, Scratch &rows, TreeReport &report) const {
    const int n = load(t, rows);
    const int tree = t + 1;
    Places *places = report.places;
    const double *left = rows.left.data(), *right = rows.right.data();
    bool clean = true;
    for (int i = 0; i < n; ++i) {
      const bool leftOk = isDaughter(left[i], n), rightOk = isDaughter(right[i], n);
      if (!leftOk) places[kLeftDaughter].add(tree, i + 1, left[i], n);
      if (!rightOk) places[kRightDaughter].add(tree, i + 1, right[i], n);
      if (leftOk && rightOk && (left[i] == 0) != (right[i] == 0)) {
        places[kOneDaughter].add(tree, i + 1, naReal());
      }
      clean = clean && leftOk && rightOk && (left[i] == 0) == (right[i] == 0);
    }
    report.firstRevisit = -1;
    if (!clean) return;
    report.firstRevisit = walkLevels(n, rows);
    if (report.firstRevisit >= 0) return;

    const bool ranger = input.layout == Layout::Ranger;
    for (int i = 0; i < n; ++i) {
      if (rows.visits[i] != 1) continue;
      if (left[i] == 0) {
        if (!leaf.valid(rows.value[i])) {
          places[kLeafOutput].add(tree, i + 1, rows.value[i]);
          clean = false;
        }
        continue;
      }
      const double v = rows.var[i];
      if (!(v >= 1 && v <= input.nVars && wholeInIntRange(v))) {
        places[kSplitVariable].add(tree, i + 1, v);
        clean = false;
        continue;
      }
      const double p = rows.point[i];
      if (std::isnan(p)) {
        places[kMissingPoint].add(tree, i + 1, p);
        clean = false;
        continue;
      }
      const int categories = input.nCategories[static_cast<int>(v) - 1];
      if (categories <= 1) continue;
      if (ranger ? !isRightSet(p, categories) : !isPackedSet(p)) {
        places[kCategorySet].add(tree, i + 1, p, v, categories);
        clean = false;
      } else if (!ranger && p >= std::ldexp(1.0, std::min(categories, 32))) {
        places[kCategoryBeyond].add(tree, i + 1, p, v, categories);
        clean = false;
      }
    }
    for (int i = 0; rows.sidesLoaded && i < n; ++i) {
      const double m = rows.missing[i];
      if (rows.visits[i] == 1 && left[i] != 0 && !(m == 0 || m == 1)) {
        places[kMissingSide].add(tree, i + 1, m);
        clean = false;
      }
    }
    if (clean && slots.status != nullptr) write(t, n, rows, report);
  }

  void write(int t, int n, const Scratch &rows, TreeReport &report) const {
    const Index base = static_cast<Index>(t) * sizes.capacity;
    for (int i = 0; i < n; ++i) {
      const Index slot = base + i;
      const bool reached = rows.visits[i] == 1;
      if (reached && rows.left[i] != 0) {
        const int v = static_cast<int>(rows.var[i]);
        slots.status[slot] = 1;
        slots.left[slot] = static_cast<int>(rows.left[i]);
        slots.right[slot] = static_cast<int>(rows.right[i]);
        slots.splitVar[slot] = v;
        slots.splitPoint[slot] = rows.point[i];
        if (slots.missingLeft != nullptr)
          slots.missingLeft[slot] = static_cast<int>(rows.missing[i]);
        leaf.write(slots, slot, false, 0.0);
        report.categorySplits += input.nCategories[v - 1] > 1;
      } else {
        writeTerminal(slot);
        leaf.write(slots, slot, reached, rows.value[i]);
      }
    }
    for (int i = n; i < sizes.capacity; ++i) {
      writeTerminal(base + i);
      leaf.write(slots, base + i, false, 0.0);
    }
  }

  // Terminal nodes, and nodes the root does not lead to, are stored as
  // terminal nodes without daughters, variable or split point.
  void writeTerminal(Index slot) const {
    slots.status[slot] = -1;
    slots.left[slot] = 0;
    slots.right[slot] = 0;
    slots.splitVar[slot] = 0;
    slots.splitPoint[slot] = 0.0;
    if (slots.missingLeft != nullptr) slots.missingLeft[slot] = 0;
  }

  // The places of the first faults of the walk: the nodes reached twice at
  // the lowest level at which any tree reaches a node twice.
  bool cycleFault() {
    int level = -1;
    for (const TreeReport &report : reports) {
      const int first = report.firstRevisit;
      if (first >= 0 && (level < 0 || first < level)) level = first;
    }
    if (level < 0) return false;
    Places twice;
    for (int t = 0; t < sizes.nTrees; ++t) {
      if (reports[t].firstRevisit != level) continue;
      const int n = load(t, scratch[0]);
      walkLevels(n, scratch[0]);
      for (int i = 0; i < n; ++i) {
        if (scratch[0].visits[i] > 1) twice.add(t + 1, i + 1, naReal());
      }
    }
    return setFault(faultAt("cycle", "left", twice));
  }

  // Every place of one kind of fault, for messages that name what is found
  // at each: a second pass over all trees on this thread, writing nothing.
  Fault everyPlace(Check check, const char *kind, const char *field) {
    std::vector<int> trees, nodes;
    TreeReport found;
    found.places[check].everyTree = &trees;
    found.places[check].everyNode = &nodes;
    const Slots written = slots;
    slots = Slots();
    for (int t = 0; t < sizes.nTrees; ++t) checkTree(t, scratch[0], found);
    slots = written;
    return faultAt(kind, field, found.places[check]);
  }

  // Checks every tree; false with the first fault.
  bool sweep(const std::function<bool()> &interrupted, bool *stopped) {
    reports.assign(static_cast<std::size_t>(sizes.nTrees), TreeReport());
    const LoopResult result = forEachTree(
        sizes.nTrees, threads, [this](int t, int w) { checkTree(t, scratch[w], reports[t]); },
        interrupted);
    if (result.status == LoopResult::kFailed) std::rethrow_exception(result.error);
    *stopped = result.status == LoopResult::kInterrupted;
    if (*stopped) return true;
    Places places[kCheckCount];
    for (const TreeReport &report : reports) {
      for (int k = 0; k < kCheckCount; ++k) merge(places[k], report.places[k]);
    }
    return !firstNodeFault(places);
  }

  bool setFault(Fault found) {
    fault = std::move(found);
    return true;
  }

  // Sets the fault of the first kind found in the trees; false if none.
  bool firstNodeFault(const Places *places) {
    const bool ranger = input.layout == Layout::Ranger;
    if (places[kLeftDaughter].count > 0) {
      return setFault(faultAt("daughter", "left", places[kLeftDaughter]));
    }
    if (places[kRightDaughter].count > 0) {
      return setFault(faultAt("daughter", "right", places[kRightDaughter]));
    }
    if (places[kOneDaughter].count > 0) {
      return setFault(faultAt("one_daughter", "left", places[kOneDaughter]));
    }
    if (cycleFault()) return true;
    if (places[kSplitVariable].count > 0) {
      return setFault(everyPlace(kSplitVariable, "split_var", "split_var"));
    }
    if (places[kMissingPoint].count > 0) {
      return setFault(faultAt("split_point_missing", "split_point", places[kMissingPoint]));
    }
    if (places[kCategorySet].count > 0) {
      return setFault(
          faultAt(ranger ? "right_set" : "category_set", "split_point", places[kCategorySet]));
    }
    if (places[kCategoryBeyond].count > 0) {
      return setFault(faultAt("category_beyond", "split_point", places[kCategoryBeyond]));
    }
    if (places[kMissingSide].count > 0) {
      return setFault(faultAt("missing_side", "missing_left", places[kMissingSide]));
    }
    if (places[kLeafOutput].count == 0) return false;
    return setFault(leaf.classification() ? everyPlace(kLeafOutput, "leaf_class", "value")
                                          : faultAt("leaf_value", "value", places[kLeafOutput]));
  }

  Fault tooLargeFault() const {
    Fault tooLarge = faultOf("too_large", "inbag", 0, sizes.nTrees, static_cast<double>(largest));
    tooLarge.value = static_cast<double>(sizes.nCases);
    return tooLarge;
  }
};

namespace {

bool tooLarge(int nTrees, int capacity, Index nCases, int maxCategories) {
  const double limit = INT_MAX;
  return 2.0 * nTrees * capacity > limit || static_cast<double>(nTrees) * nCases > limit ||
         static_cast<double>(capacity) * maxCategories > limit;
}

}  // namespace

Outcome Checker::State::checkShape() {
  State &s = *this;
  const Input &input = s.input;
  int nTrees = 0;
  const bool sound = input.layout == Layout::Ranger ? rangerShape(s.source, &nTrees, &s.fault)
                                                    : plainShape(s.source, &nTrees, &s.fault);
  if (!sound) return Outcome::kFault;
  s.sizes.nTrees = nTrees;
  if (!inbagShape(*input.inbag, nTrees, &s.sizes.nCases, &s.fault)) return Outcome::kFault;

  for (int t = 0; t < nTrees; ++t) s.largest = std::max(s.largest, s.source.size(t));
  const int maxCategories = *std::max_element(input.nCategories, input.nCategories + input.nVars);
  // Beyond these sizes the slot arrays cannot be indexed with ints; such a
  // forest is still checked, so that a fault in it is reported first.
  if (s.largest > INT_MAX / 2) {
    s.fault = s.tooLargeFault();
    return Outcome::kFault;
  }
  s.sizes.capacity = static_cast<int>(s.largest);
  s.sizes.oversized = tooLarge(nTrees, s.sizes.capacity, s.sizes.nCases, maxCategories);
  return Outcome::kFlat;
}

Checker::Checker(const Input &input) : state_(new State(input)) {}

Checker::~Checker() { delete state_; }

const Sizes &Checker::sizes() const { return state_->sizes; }

int Checker::nodeCount(int t) const { return static_cast<int>(state_->source.size(t)); }

bool Checker::readsMissingSides() const {
  for (int t = 0; t < state_->sizes.nTrees; ++t) {
    if (state_->source.hasMissingSides(t)) return true;
  }
  return false;
}

const Fault &Checker::fault() const { return state_->fault; }

double Checker::bytesAsked() const { return state_->asked; }

Outcome Checker::checkShape() {
  try {
    return state_->checkShape();
  } catch (const std::bad_alloc &) {
    // The places of a fault in every tree: a tree and a node number each.
    const Value &trees = state_->input.layout == Layout::Ranger ? *state_->input.children
                                                                : *state_->input.lists[kLeft];
    state_->asked = static_cast<double>(trees.length) * 2 * sizeof(int);
    return Outcome::kOutOfMemory;
  }
}

Outcome Checker::checkNodes(const Slots &slots, const std::function<bool()> &interrupted) {
  State &s = *state_;
  const int nTrees = s.sizes.nTrees;
  const int threads = std::max(1, std::min(s.input.threads, nTrees));
  s.threads = threads;
  try {
    s.asked = nTrees * (kFieldCount * sizeof(Column) + sizeof(TreeReport) + sizeof(Places)) +
              threads * Scratch::bytes(s.sizes.capacity);
    s.columns.resize(static_cast<std::size_t>(nTrees) * kFieldCount);
    for (int t = 0; t < nTrees; ++t) {
      const int fields = s.source.hasMissingSides(t) ? kFieldCount : kMissingLeft;
      for (int f = 0; f < fields; ++f) {
        s.columns[static_cast<std::size_t>(t) * kFieldCount + f] =
            Column::of(s.source.vector(f, t));
      }
    }
    s.scratch.resize(static_cast<std::size_t>(threads));
    bool stopped = false;
    const bool write = !s.sizes.oversized;
    if (!inbagCounts(*s.input.inbag, nTrees, s.sizes.nCases, write ? slots.inbag : nullptr, threads,
                     interrupted, &stopped, &s.fault)) {
      return Outcome::kFault;
    }
    if (stopped) return Outcome::kInterrupted;
    if (write) s.slots = slots;
    const bool sound = s.sweep(interrupted, &stopped);
    if (stopped) return Outcome::kInterrupted;
    if (!sound) return Outcome::kFault;
  } catch (const std::bad_alloc &) {
    return Outcome::kOutOfMemory;
  } catch (const std::length_error &) {
    return Outcome::kOutOfMemory;
  }
  if (s.sizes.oversized) {
    s.fault = s.tooLargeFault();
    return Outcome::kFault;
  }
  return Outcome::kFlat;
}

std::vector<Index> Checker::categorySplitSlots() const {
  const State &s = *state_;
  Index n = 0;
  for (const TreeReport &report : s.reports) n += report.categorySplits;
  std::vector<Index> slots;
  slots.reserve(static_cast<std::size_t>(n));
  const Index nSlots = static_cast<Index>(s.sizes.nTrees) * s.sizes.capacity;
  for (Index k = 0; k < nSlots && static_cast<Index>(slots.size()) < n; ++k) {
    if (s.slots.status[k] == 1 && s.input.nCategories[s.slots.splitVar[k] - 1] > 1) {
      slots.push_back(k);
    }
  }
  return slots;
}

}  // namespace forest
}  // namespace quorvane
