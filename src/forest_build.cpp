// Checks a forest described tree by tree and flattens it into the slot
// arrays of a quorvane_forest, in the types the engine reads: int vectors
// for daughters, node status, split variables, classes, node counts and the
// in-bag matrix, doubles for split points and terminal values.
//
// The per-tree vectors are read in place, one tree at a time: loaded into
// scratch rows of doubles (ranger's node numbers and variables renumbered
// from 1), checked, walked from the root level by level to find the nodes it
// leads to, and written into the tree's node_capacity slots. Checks run in a
// fixed order of kinds, and the first kind that finds a fault anywhere in the
// forest is reported, with the number of faults and the first places, as
//   list(fault = kind, field = name, count = n, tree = ., node = ., value = .,
//        details = .)
// from which the R side writes its message. Scratch comes from R_alloc and
// results from R's allocator, so an R error (out of memory) leaks nothing.
// Nothing the caller passed in is modified.

#include "forest_build.h"

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

namespace {

enum class Layout { Plain, Ranger };

// Fields of a node, in the order their faults are reported.
enum Field { kLeft, kRight, kSplitVar, kSplitPoint, kValue, kFieldCount };
const char *const kFieldNames[kFieldCount] = {"left", "right", "split_var", "split_point", "value"};

// Faults found node by node, in the order they are reported.
enum Check {
  kLeftDaughter,
  kRightDaughter,
  kOneDaughter,
  kSplitVariable,
  kMissingPoint,
  kCategorySet,
  kCategoryBeyond,
  kLeafOutput,
  kCheckCount
};

// Whether a double within int range is a whole number. (std::trunc is a
// library call on the baseline x86-64 target; the cast is an instruction.)
inline bool wholeInIntRange(double d) { return static_cast<double>(static_cast<int>(d)) == d; }

bool isFactorVector(SEXP x) { return Rf_inherits(x, "factor"); }

bool isDataFrame(SEXP x) { return Rf_inherits(x, "data.frame"); }

bool isPlainList(SEXP x) { return TYPEOF(x) == VECSXP && !isDataFrame(x); }

bool allMissingLogical(SEXP x) {
  const int *values = LOGICAL(x);
  const R_xlen_t n = XLENGTH(x);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (values[i] != NA_LOGICAL) return false;
  }
  return true;
}

// Numbers are integer (not factor) or double vectors; where allowed, a
// logical vector of nothing but NA stands for missing numbers.
bool holdsNumbers(SEXP x, bool missingLogicalAllowed) {
  switch (TYPEOF(x)) {
    case INTSXP: return !isFactorVector(x);
    case REALSXP: return true;
    case LGLSXP: return missingLogicalAllowed && allMissingLogical(x);
    default: return false;
  }
}

// A vector of numbers read as doubles, integer NA as NA_real_.
struct Column {
  const int *ints = nullptr;
  const double *reals = nullptr;

  static Column of(SEXP x) {
    Column column;
    if (TYPEOF(x) == REALSXP) {
      column.reals = REAL(x);
    } else {
      column.ints = TYPEOF(x) == LGLSXP ? LOGICAL(x) : INTEGER(x);
    }
    return column;
  }
  Column from(R_xlen_t first) const {
    Column rest = *this;
    if (rest.reals != nullptr) rest.reals += first;
    if (rest.ints != nullptr) rest.ints += first;
    return rest;
  }
  double operator[](R_xlen_t i) const {
    if (reals != nullptr) return reals[i];
    return ints[i] == NA_INTEGER ? NA_REAL : static_cast<double>(ints[i]);
  }
};

// Where the per-tree vectors of each field are. For ranger, the daughters
// are the first two vectors of each tree's child.nodeIDs (a third, when
// present, names the daughter taking missing values), and split.values holds
// both the split points and the terminal values.
struct Source {
  Layout layout;
  SEXP lists[kFieldCount];
  SEXP children = R_NilValue;

  SEXP vector(int field, int tree) const {
    if (layout == Layout::Ranger && (field == kLeft || field == kRight)) {
      return VECTOR_ELT(VECTOR_ELT(children, tree), field == kLeft ? 0 : 1);
    }
    return VECTOR_ELT(lists[field], tree);
  }
  R_xlen_t size(int tree) const { return Rf_xlength(vector(kLeft, tree)); }
};

constexpr int kShown = 3;

// The faults of one kind: their number, the first places (1-based tree and
// node numbers), the first offending value with up to two details, and, when
// every place is wanted, all places in caller-provided arrays.
struct Places {
  R_xlen_t count = 0;
  int tree[kShown] = {0, 0, 0};
  int node[kShown] = {0, 0, 0};
  double value = NA_REAL;
  double details[2] = {NA_REAL, NA_REAL};
  int *everyTree = nullptr;
  int *everyNode = nullptr;

  void add(int t, int n, double v, double d0 = NA_REAL, double d1 = NA_REAL) {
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
      everyTree[count] = t;
      everyNode[count] = n;
    }
    ++count;
  }
};

// Appends the faults of a later tree.
void merge(Places &into, const Places &later) {
  if (later.count == 0) return;
  if (into.count == 0) {
    into.value = later.value;
    into.details[0] = later.details[0];
    into.details[1] = later.details[1];
  }
  for (R_xlen_t k = 0; k < later.count && into.count + k < kShown; ++k) {
    into.tree[into.count + k] = later.tree[k];
    into.node[into.count + k] = later.node[k];
  }
  into.count += later.count;
}

// Runs work(t, w) for every tree t on `threads` threads, w being the
// thread's number (0: the calling thread). Trees are handed out one at a
// time; what each writes depends on its tree only, so the results do not
// depend on the number of threads. Fewer threads run when some cannot be
// started.
template <class Work>
void forEachTree(int nTrees, int threads, Work work) {
  std::atomic<int> nextTree{0};
  auto worker = [&](int w) {
    for (int t = nextTree.fetch_add(1); t < nTrees; t = nextTree.fetch_add(1)) work(t, w);
  };
  std::vector<std::thread> pool;
  try {
    for (int w = 1; w < threads; ++w) pool.emplace_back(worker, w);
  } catch (...) {
  }
  worker(0);
  for (std::thread &thread : pool) thread.join();
}

SEXP intVector(const int *values, R_xlen_t n) {
  SEXP out = Rf_allocVector(INTSXP, n);
  std::copy(values, values + n, INTEGER(out));
  return out;
}

SEXP fault(const char *kind, const char *field, double count, SEXP trees, SEXP nodes, double value,
           double d0, double d1) {
  PROTECT(trees);
  PROTECT(nodes = nodes != R_NilValue ? nodes : Rf_allocVector(INTSXP, 0));
  const char *names[] = {"fault", "field", "count", "tree", "node", "value", "details", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_mkString(kind));
  SET_VECTOR_ELT(out, 1, field != nullptr ? Rf_mkString(field) : R_NilValue);
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(count));
  SET_VECTOR_ELT(out, 3, trees);
  SET_VECTOR_ELT(out, 4, nodes);
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(value));
  SEXP details = Rf_allocVector(REALSXP, 2);
  SET_VECTOR_ELT(out, 6, details);
  REAL(details)[0] = d0;
  REAL(details)[1] = d1;
  UNPROTECT(3);
  return out;
}

SEXP fault(const char *kind, const char *field, const Places &places) {
  const R_xlen_t shown = std::min<R_xlen_t>(places.count, kShown);
  SEXP trees = places.everyTree != nullptr ? intVector(places.everyTree, places.count)
                                           : intVector(places.tree, shown);
  PROTECT(trees);
  SEXP nodes = places.everyNode != nullptr ? intVector(places.everyNode, places.count)
                                           : intVector(places.node, shown);
  UNPROTECT(1);
  return fault(kind, field, static_cast<double>(places.count), trees, nodes, places.value,
               places.details[0], places.details[1]);
}

SEXP fault(const char *kind, const char *field = nullptr, int tree = 0, double d0 = NA_REAL,
           double d1 = NA_REAL) {
  SEXP trees = tree > 0 ? Rf_ScalarInteger(tree) : Rf_allocVector(INTSXP, 0);
  return fault(kind, field, tree > 0 ? 1.0 : 0.0, trees, R_NilValue, NA_REAL, d0, d1);
}

// The trees without a node, all of them.
SEXP emptyTrees(const Source &source, int nTrees) {
  int count = 0;
  for (int t = 0; t < nTrees; ++t) count += source.size(t) == 0;
  if (count == 0) return R_NilValue;
  SEXP trees = PROTECT(Rf_allocVector(INTSXP, count));
  int k = 0;
  for (int t = 0; t < nTrees; ++t) {
    if (source.size(t) == 0) INTEGER(trees)[k++] = t + 1;
  }
  SEXP out = fault("empty_tree", "left", count, trees, R_NilValue, NA_REAL, NA_REAL, NA_REAL);
  UNPROTECT(1);
  return out;
}

// --- Shape of the per-tree lists -------------------------------------------

SEXP plainShape(const Source &source) {
  for (int f = 0; f < kFieldCount; ++f) {
    SEXP list = source.lists[f];
    bool lists = isPlainList(list);
    for (R_xlen_t t = 0; lists && t < XLENGTH(list); ++t) {
      SEXP tree = VECTOR_ELT(list, t);
      lists = tree == R_NilValue || Rf_isVectorAtomic(tree);
    }
    if (!lists) return fault("not_list", kFieldNames[f]);
  }
  const R_xlen_t nTrees = XLENGTH(source.lists[kLeft]);
  if (nTrees == 0) return fault("no_trees", "left");
  for (int f = 1; f < kFieldCount; ++f) {
    if (XLENGTH(source.lists[f]) != nTrees) return fault("tree_counts");
  }
  if (nTrees > INT_MAX) return fault("tree_counts");
  const int n = static_cast<int>(nTrees);
  SEXP empty = emptyTrees(source, n);
  if (empty != R_NilValue) return empty;
  for (int f = 1; f < kFieldCount; ++f) {
    Places differ;
    for (int t = 0; t < n; ++t) {
      if (Rf_xlength(source.vector(f, t)) != source.size(t)) differ.add(t + 1, 0, NA_REAL);
    }
    if (differ.count > 0) return fault("node_counts", kFieldNames[f], differ);
  }
  for (int f = 0; f < kFieldCount; ++f) {
    for (int t = 0; t < n; ++t) {
      if (!holdsNumbers(source.vector(f, t), true)) return fault("type", kFieldNames[f], t + 1);
    }
  }
  return R_NilValue;
}

SEXP rangerShape(const Source &source) {
  SEXP children = source.children;
  SEXP vars = source.lists[kSplitVar];
  SEXP values = source.lists[kSplitPoint];
  if (TYPEOF(children) != VECSXP || TYPEOF(vars) != VECSXP || TYPEOF(values) != VECSXP) {
    return fault("ranger_incomplete");
  }
  const R_xlen_t nTrees = XLENGTH(children);
  if (nTrees == 0 || nTrees > INT_MAX || XLENGTH(vars) != nTrees || XLENGTH(values) != nTrees) {
    return fault("ranger_incomplete");
  }
  const int n = static_cast<int>(nTrees);
  for (int t = 0; t < n; ++t) {
    SEXP nodes = VECTOR_ELT(children, t);
    if (TYPEOF(nodes) != VECSXP || XLENGTH(nodes) < 2) return fault("ranger_incomplete");
    const R_xlen_t size = Rf_xlength(VECTOR_ELT(nodes, 0));
    bool same =
        Rf_xlength(VECTOR_ELT(vars, t)) == size && Rf_xlength(VECTOR_ELT(values, t)) == size;
    for (R_xlen_t k = 1; same && k < XLENGTH(nodes); ++k) {
      same = Rf_xlength(VECTOR_ELT(nodes, k)) == size;
    }
    if (!same) return fault("ranger_incomplete");
  }
  SEXP empty = emptyTrees(source, n);
  if (empty != R_NilValue) return empty;
  const int sides = 3;  // left, right and the daughter taking missing values
  for (int k = 0; k < sides; ++k) {
    for (int t = 0; t < n; ++t) {
      SEXP nodes = VECTOR_ELT(children, t);
      if (k < XLENGTH(nodes) && !holdsNumbers(VECTOR_ELT(nodes, k), false)) {
        return fault("type", k == 1 ? "right" : "left", t + 1, k + 1);
      }
    }
  }
  for (int f : {kSplitVar, kSplitPoint}) {
    for (int t = 0; t < n; ++t) {
      if (!holdsNumbers(source.vector(f, t), false)) return fault("type", kFieldNames[f], t + 1);
    }
  }
  return R_NilValue;
}

// Recent ranger versions store a third daughter per node, the one taking
// missing values (0: the left one), when the training data had any. Every
// split here sends missing values right; count the splits that do not.
SEXP rangerMissingSides(const Source &source, int nTrees) {
  double elsewhere = 0;
  for (int t = 0; t < nTrees; ++t) {
    SEXP nodes = VECTOR_ELT(source.children, t);
    if (XLENGTH(nodes) < 3) continue;
    const Column left = Column::of(VECTOR_ELT(nodes, 0));
    const Column right = Column::of(VECTOR_ELT(nodes, 1));
    const Column missing = Column::of(VECTOR_ELT(nodes, 2));
    const R_xlen_t n = source.size(t);
    for (R_xlen_t i = 0; i < n; ++i) {
      const double l = left[i], r = right[i], m = missing[i];
      const bool split = l != 0 || r != 0;
      const double side = m == 0 ? l : m;
      if (split && !(side == r)) elsewhere += 1;
    }
  }
  if (elsewhere == 0) return R_NilValue;
  return fault("missing_sides", "left", 0, elsewhere);
}

// --- In-bag counts ---------------------------------------------------------

// Checks the shape of the in-bag record: a list of one vector of counts per
// tree, all of one length, or a cases x trees matrix. Sets nCases.
SEXP inbagShape(SEXP inbag, int nTrees, R_xlen_t *nCases) {
  if (isPlainList(inbag)) {
    bool fits = XLENGTH(inbag) == nTrees;
    for (int t = 0; fits && t < nTrees; ++t) {
      SEXP counts = VECTOR_ELT(inbag, t);
      fits = (TYPEOF(counts) == INTSXP || TYPEOF(counts) == REALSXP || TYPEOF(counts) == LGLSXP) &&
             !isFactorVector(counts) && XLENGTH(counts) == XLENGTH(VECTOR_ELT(inbag, 0));
    }
    if (!fits) return fault("inbag_list", "inbag");
    *nCases = XLENGTH(VECTOR_ELT(inbag, 0));
    if (*nCases == 0) return fault("inbag_dims", "inbag", 0, nTrees, 0);
    return R_NilValue;
  }
  SEXP dim = Rf_getAttrib(inbag, R_DimSymbol);
  const bool matrix =
      TYPEOF(dim) == INTSXP && XLENGTH(dim) == 2 &&
      (TYPEOF(inbag) == INTSXP || TYPEOF(inbag) == REALSXP || TYPEOF(inbag) == LGLSXP) &&
      !isFactorVector(inbag);
  if (!matrix) return fault("inbag_type", "inbag");
  const int rows = INTEGER(dim)[0], columns = INTEGER(dim)[1];
  if (columns != nTrees || rows == 0) return fault("inbag_dims", "inbag", 0, columns, rows);
  *nCases = rows;
  return R_NilValue;
}

// Checks n counts and, when out is not null, writes them there as ints.
void checkCounts(const Column &counts, R_xlen_t n, int t, int *out, Places &bad) {
  if (counts.reals != nullptr) {
    for (R_xlen_t i = 0; i < n; ++i) {
      const double v = counts.reals[i];
      if (v >= 0 && v <= INT_MAX && wholeInIntRange(v)) {
        if (out != nullptr) out[i] = static_cast<int>(v);
      } else {
        bad.add(t + 1, static_cast<int>(std::min<R_xlen_t>(i + 1, INT_MAX)), v);
      }
    }
    return;
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    const int v = counts.ints[i];
    if (v >= 0) {  // NA_INTEGER is negative
      if (out != nullptr) out[i] = v;
    } else {
      bad.add(t + 1, static_cast<int>(std::min<R_xlen_t>(i + 1, INT_MAX)),
              v == NA_INTEGER ? NA_REAL : v);
    }
  }
}

// Checks every count and, when out is not null, writes it there as an int,
// tree after tree.
SEXP inbagCounts(SEXP inbag, int nTrees, R_xlen_t nCases, int *out, int threads) {
  const bool list = isPlainList(inbag);
  // The vectors are looked up here, since only the calling thread may use
  // R's API.
  Column *counts = reinterpret_cast<Column *>(R_alloc(nTrees, sizeof(Column)));
  Places *bad = reinterpret_cast<Places *>(R_alloc(nTrees, sizeof(Places)));
  for (int t = 0; t < nTrees; ++t) {
    const R_xlen_t offset = static_cast<R_xlen_t>(t) * nCases;
    new (&counts[t]) Column(Column::of(list ? VECTOR_ELT(inbag, t) : inbag));
    if (!list) counts[t] = counts[t].from(offset);
    new (&bad[t]) Places();
  }
  forEachTree(nTrees, threads, [&](int t, int) {
    const R_xlen_t offset = static_cast<R_xlen_t>(t) * nCases;
    checkCounts(counts[t], nCases, t, out != nullptr ? out + offset : nullptr, bad[t]);
  });
  Places all;
  for (int t = 0; t < nTrees; ++t) merge(all, bad[t]);
  if (all.count > 0) return fault("inbag_values", "inbag", all);
  return R_NilValue;
}

// --- Nodes -----------------------------------------------------------------

// The slot arrays being written; all null when only checking.
struct Slots {
  int *left = nullptr;
  int *right = nullptr;
  int *status = nullptr;
  int *splitVar = nullptr;
  double *splitPoint = nullptr;
  double *value = nullptr;   // regression
  int *nodeClass = nullptr;  // classification
};

// What terminal nodes hold: a number (regression) or one of the class
// values, written as its 1-based position. Other kinds of terminal output
// (class counts, curves) would add a case here and their own slot array.
struct LeafOutput {
  bool isClassification = false;
  const double *classValues = nullptr;  // ascending
  int nClasses = 0;

  bool classification() const { return isClassification; }

  // The 1-based position of value among the class values, or 0.
  int classCode(double value) const {
    if (std::isnan(value) || nClasses == 0) return 0;
    const double *end = classValues + nClasses;
    const double *at = std::lower_bound(classValues, end, value);
    return at != end && *at == value ? static_cast<int>(at - classValues) + 1 : 0;
  }
  bool valid(double value) const {
    return classification() ? classCode(value) > 0 : std::isfinite(value);
  }
  void write(const Slots &slots, R_xlen_t slot, bool leaf, double value) const {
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

// Copies a vector of numbers into a row of doubles through transform,
// integer NA as NA_real_.
template <class Transform>
void copyColumn(const Column &column, int n, double *to, Transform transform) {
  if (column.reals != nullptr) {
    for (int i = 0; i < n; ++i) to[i] = transform(column.reals[i]);
  } else {
    for (int i = 0; i < n; ++i) {
      const int x = column.ints[i];
      to[i] = transform(x == NA_INTEGER ? NA_REAL : static_cast<double>(x));
    }
  }
}

// One tree's vectors, looked up on the calling thread.
struct TreeColumns {
  Column field[kFieldCount];
  int size;
};

// One thread's rows of the tree it works on, and the walk's visit counts
// and level queues.
struct Scratch {
  double *left, *right, *var, *point, *valueRow, *value;
  int *visits, *frontier, *next;
};

// What checking one tree found.
struct TreeReport {
  Places places[kCheckCount];
  int firstRevisit = -1;  // level of the first node reached twice, or -1
  R_xlen_t categorySplits = 0;
};

template <class T>
T *scratchArray(std::size_t n) {
  return reinterpret_cast<T *>(R_alloc(std::max<std::size_t>(n, 1), sizeof(T)));
}

struct Builder {
  Source source;
  int nTrees = 0;
  int capacity = 0;
  int nVars = 0;
  int threads = 1;
  const int *nCategories = nullptr;
  LeafOutput leaf;
  Slots slots;
  TreeColumns *trees = nullptr;
  Scratch *scratch = nullptr;  // one per thread
  TreeReport *reports = nullptr;

  // Everything the threads read, looked up before they start.
  void prepare() {
    trees = scratchArray<TreeColumns>(nTrees);
    for (int t = 0; t < nTrees; ++t) {
      for (int f = 0; f < kFieldCount; ++f) {
        trees[t].field[f] = Column::of(source.vector(f, t));
      }
      trees[t].size = static_cast<int>(source.size(t));
    }
    scratch = scratchArray<Scratch>(threads);
    for (int w = 0; w < threads; ++w) {
      Scratch &rows = scratch[w];
      rows.left = scratchArray<double>(capacity);
      rows.right = scratchArray<double>(capacity);
      rows.var = scratchArray<double>(capacity);
      rows.point = scratchArray<double>(capacity);
      rows.valueRow = rows.value = scratchArray<double>(capacity);
      rows.visits = scratchArray<int>(capacity);
      rows.frontier = scratchArray<int>(2 * static_cast<std::size_t>(capacity));
      rows.next = scratchArray<int>(2 * static_cast<std::size_t>(capacity));
    }
    reports = scratchArray<TreeReport>(nTrees);
  }

  // Loads tree t's rows and returns its number of nodes. Ranger's split
  // values serve as both split points and terminal values.
  int load(int t, Scratch &rows) const {
    const TreeColumns &tree = trees[t];
    const int n = tree.size;
    if (source.layout == Layout::Ranger) {
      copyColumn(tree.field[kLeft], n, rows.left, rangerDaughter);
      copyColumn(tree.field[kRight], n, rows.right, rangerDaughter);
      copyColumn(tree.field[kSplitVar], n, rows.var, [](double v) { return v + 1.0; });
      copyColumn(tree.field[kSplitPoint], n, rows.point, [](double p) { return p; });
      rows.value = rows.point;
    } else {
      const auto same = [](double x) { return x; };
      copyColumn(tree.field[kLeft], n, rows.left, same);
      copyColumn(tree.field[kRight], n, rows.right, same);
      copyColumn(tree.field[kSplitVar], n, rows.var, same);
      copyColumn(tree.field[kSplitPoint], n, rows.point, same);
      copyColumn(tree.field[kValue], n, rows.valueRow, same);
      rows.value = rows.valueRow;
    }
    return n;
  }

  // Walks the loaded tree from its root, one level at a time, counting the
  // visits of each node. Returns the level at which a node is first reached
  // a second time (a cycle, or a node shared by two splits), or -1.
  static int walkLevels(int n, Scratch &rows) {
    std::fill(rows.visits, rows.visits + n, 0);
    int *current = rows.frontier;
    int *following = rows.next;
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
    const double *left = rows.left, *right = rows.right;
    bool clean = true;
    for (int i = 0; i < n; ++i) {
      const bool leftOk = isDaughter(left[i], n), rightOk = isDaughter(right[i], n);
      if (!leftOk) places[kLeftDaughter].add(tree, i + 1, left[i], n);
      if (!rightOk) places[kRightDaughter].add(tree, i + 1, right[i], n);
      if (leftOk && rightOk && (left[i] == 0) != (right[i] == 0)) {
        places[kOneDaughter].add(tree, i + 1, NA_REAL);
      }
      clean = clean && leftOk && rightOk && (left[i] == 0) == (right[i] == 0);
    }
    report.firstRevisit = -1;
    if (!clean) return;
    report.firstRevisit = walkLevels(n, rows);
    if (report.firstRevisit >= 0) return;

    const bool ranger = source.layout == Layout::Ranger;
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
      if (!(v >= 1 && v <= nVars && wholeInIntRange(v))) {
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
      const int categories = nCategories[static_cast<int>(v) - 1];
      if (categories <= 1) continue;
      if (ranger ? !isRightSet(p, categories) : !isPackedSet(p)) {
        places[kCategorySet].add(tree, i + 1, p, v, categories);
        clean = false;
      } else if (!ranger && p >= std::ldexp(1.0, std::min(categories, 32))) {
        places[kCategoryBeyond].add(tree, i + 1, p, v, categories);
        clean = false;
      }
    }
    if (clean && slots.status != nullptr) write(t, n, rows, report);
  }

  void write(int t, int n, const Scratch &rows, TreeReport &report) const {
    const R_xlen_t base = static_cast<R_xlen_t>(t) * capacity;
    for (int i = 0; i < n; ++i) {
      const R_xlen_t slot = base + i;
      const bool reached = rows.visits[i] == 1;
      if (reached && rows.left[i] != 0) {
        const int v = static_cast<int>(rows.var[i]);
        slots.status[slot] = 1;
        slots.left[slot] = static_cast<int>(rows.left[i]);
        slots.right[slot] = static_cast<int>(rows.right[i]);
        slots.splitVar[slot] = v;
        slots.splitPoint[slot] = rows.point[i];
        leaf.write(slots, slot, false, 0.0);
        report.categorySplits += nCategories[v - 1] > 1;
      } else {
        writeTerminal(slot);
        leaf.write(slots, slot, reached, rows.value[i]);
      }
    }
    for (int i = n; i < capacity; ++i) {
      writeTerminal(base + i);
      leaf.write(slots, base + i, false, 0.0);
    }
  }

  // Terminal nodes, and nodes the root does not lead to, are stored as
  // terminal nodes without daughters, variable or split point.
  void writeTerminal(R_xlen_t slot) const {
    slots.status[slot] = -1;
    slots.left[slot] = 0;
    slots.right[slot] = 0;
    slots.splitVar[slot] = 0;
    slots.splitPoint[slot] = 0.0;
  }

  // The places of the first faults of the walk: the nodes reached twice at
  // the lowest level at which any tree reaches a node twice.
  SEXP cycleFault() const {
    int level = -1;
    for (int t = 0; t < nTrees; ++t) {
      const int first = reports[t].firstRevisit;
      if (first >= 0 && (level < 0 || first < level)) level = first;
    }
    if (level < 0) return R_NilValue;
    Places twice;
    for (int t = 0; t < nTrees; ++t) {
      if (reports[t].firstRevisit != level) continue;
      const int n = load(t, scratch[0]);
      walkLevels(n, scratch[0]);
      for (int i = 0; i < n; ++i) {
        if (scratch[0].visits[i] > 1) twice.add(t + 1, i + 1, NA_REAL);
      }
    }
    return fault("cycle", "left", twice);
  }

  // Every place of one kind of fault, for messages that name what is found
  // at each: a second pass over all trees on this thread, writing nothing.
  SEXP everyPlace(Check check, const char *kind, const char *field, R_xlen_t count) {
    SEXP treeNumbers = PROTECT(Rf_allocVector(INTSXP, count));
    SEXP nodeNumbers = PROTECT(Rf_allocVector(INTSXP, count));
    TreeReport report;
    report.places[check].everyTree = INTEGER(treeNumbers);
    report.places[check].everyNode = INTEGER(nodeNumbers);
    const Slots written = slots;
    slots = Slots();
    for (int t = 0; t < nTrees; ++t) checkTree(t, scratch[0], report);
    slots = written;
    SEXP out = fault(kind, field, report.places[check]);
    UNPROTECT(2);
    return out;
  }

  // Checks every tree and returns the first fault, or R_NilValue.
  SEXP sweep() {
    for (int t = 0; t < nTrees; ++t) new (&reports[t]) TreeReport();
    forEachTree(nTrees, threads, [this](int t, int w) { checkTree(t, scratch[w], reports[t]); });
    Places places[kCheckCount];
    for (int t = 0; t < nTrees; ++t) {
      for (int k = 0; k < kCheckCount; ++k) merge(places[k], reports[t].places[k]);
    }
    if (places[kLeftDaughter].count > 0) return fault("daughter", "left", places[kLeftDaughter]);
    if (places[kRightDaughter].count > 0) return fault("daughter", "right", places[kRightDaughter]);
    if (places[kOneDaughter].count > 0) return fault("one_daughter", "left", places[kOneDaughter]);
    SEXP cycle = cycleFault();
    if (cycle != R_NilValue) return cycle;
    if (places[kSplitVariable].count > 0) {
      return everyPlace(kSplitVariable, "split_var", "split_var", places[kSplitVariable].count);
    }
    if (places[kMissingPoint].count > 0) {
      return fault("split_point_missing", "split_point", places[kMissingPoint]);
    }
    if (places[kCategorySet].count > 0) {
      return fault(source.layout == Layout::Ranger ? "right_set" : "category_set", "split_point",
                   places[kCategorySet]);
    }
    if (places[kCategoryBeyond].count > 0) {
      return fault("category_beyond", "split_point", places[kCategoryBeyond]);
    }
    if (places[kLeafOutput].count > 0) {
      return leaf.classification()
                 ? everyPlace(kLeafOutput, "leaf_class", "value", places[kLeafOutput].count)
                 : fault("leaf_value", "value", places[kLeafOutput]);
    }
    return R_NilValue;
  }

  // The reached splits on categorical variables, in slot order: 1-based
  // slot, tree and node numbers.
  SEXP categorySplitList() const {
    R_xlen_t n = 0;
    for (int t = 0; t < nTrees; ++t) n += reports[t].categorySplits;
    const char *names[] = {"slot", "tree", "node", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SEXP slot = Rf_allocVector(INTSXP, n);
    SET_VECTOR_ELT(out, 0, slot);
    SEXP tree = Rf_allocVector(INTSXP, n);
    SET_VECTOR_ELT(out, 1, tree);
    SEXP node = Rf_allocVector(INTSXP, n);
    SET_VECTOR_ELT(out, 2, node);
    R_xlen_t k = 0;
    const R_xlen_t nSlots = static_cast<R_xlen_t>(nTrees) * capacity;
    for (R_xlen_t s = 0; s < nSlots && k < n; ++s) {
      if (slots.status[s] == 1 && nCategories[slots.splitVar[s] - 1] > 1) {
        INTEGER(slot)[k] = static_cast<int>(s + 1);
        INTEGER(tree)[k] = static_cast<int>(s / capacity + 1);
        INTEGER(node)[k] = static_cast<int>(s % capacity + 1);
        ++k;
      }
    }
    UNPROTECT(1);
    return out;
  }
};

bool tooLarge(int nTrees, int capacity, R_xlen_t nCases, int maxCategories) {
  const double limit = INT_MAX;
  return 2.0 * nTrees * capacity > limit || static_cast<double>(nTrees) * nCases > limit ||
         static_cast<double>(capacity) * maxCategories > limit;
}

SEXP build(Builder &builder, SEXP inbag) {
  const Source &source = builder.source;
  const int nTrees = builder.nTrees;
  R_xlen_t nCases = 0;
  SEXP problem = inbagShape(inbag, nTrees, &nCases);
  if (problem != R_NilValue) return problem;

  R_xlen_t largest = 0;
  for (int t = 0; t < nTrees; ++t) largest = std::max(largest, source.size(t));
  int maxCategories = 1;
  for (int v = 0; v < builder.nVars; ++v) {
    maxCategories = std::max(maxCategories, builder.nCategories[v]);
  }
  // Beyond these sizes the slot arrays cannot be indexed with ints; such a
  // forest is still checked, so that a fault in it is reported first.
  const bool oversized =
      largest > INT_MAX / 2 || tooLarge(nTrees, static_cast<int>(largest), nCases, maxCategories);
  auto tooLargeFault = [&]() {
    return fault("too_large", "inbag", 0, Rf_allocVector(INTSXP, 0), R_NilValue,
                 static_cast<double>(nCases), nTrees, static_cast<double>(largest));
  };
  if (largest > INT_MAX / 2) return tooLargeFault();
  builder.capacity = static_cast<int>(largest);

  const char *names[] = {"tree_node_count",
                         "node_capacity",
                         "left_child",
                         "right_child",
                         "node_status",
                         "split_var",
                         "split_point",
                         builder.leaf.classification() ? "node_class" : "node_value",
                         "inbag",
                         "category_splits",
                         ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  int *inbagOut = nullptr;
  if (!oversized) {
    const R_xlen_t nSlots = static_cast<R_xlen_t>(nTrees) * builder.capacity;
    SEXP counts = Rf_allocVector(INTSXP, nTrees);
    SET_VECTOR_ELT(out, 0, counts);
    for (int t = 0; t < nTrees; ++t) INTEGER(counts)[t] = static_cast<int>(source.size(t));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(builder.capacity));
    auto intSlots = [&](int k) {
      SEXP v = Rf_allocVector(INTSXP, nSlots);
      SET_VECTOR_ELT(out, k, v);
      return INTEGER(v);
    };
    auto doubleSlots = [&](int k) {
      SEXP v = Rf_allocVector(REALSXP, nSlots);
      SET_VECTOR_ELT(out, k, v);
      return REAL(v);
    };
    builder.slots.left = intSlots(2);
    builder.slots.right = intSlots(3);
    builder.slots.status = intSlots(4);
    builder.slots.splitVar = intSlots(5);
    builder.slots.splitPoint = doubleSlots(6);
    if (builder.leaf.classification()) {
      builder.slots.nodeClass = intSlots(7);
    } else {
      builder.slots.value = doubleSlots(7);
    }
    SEXP matrix = Rf_allocMatrix(INTSXP, static_cast<int>(nCases), nTrees);
    SET_VECTOR_ELT(out, 8, matrix);
    inbagOut = INTEGER(matrix);
  }

  problem = inbagCounts(inbag, nTrees, nCases, inbagOut, builder.threads);
  if (problem == R_NilValue) {
    builder.prepare();
    problem = builder.sweep();
  }
  if (problem == R_NilValue && oversized) problem = tooLargeFault();
  if (problem != R_NilValue) {
    UNPROTECT(1);
    return problem;
  }
  if (source.layout == Layout::Ranger) {
    SET_VECTOR_ELT(out, 9, builder.categorySplitList());
  }
  UNPROTECT(1);
  return out;
}

bool setVariables(Builder &builder, SEXP nCategories) {
  if (TYPEOF(nCategories) != INTSXP || XLENGTH(nCategories) == 0 ||
      XLENGTH(nCategories) > INT_MAX) {
    return false;
  }
  builder.nVars = static_cast<int>(XLENGTH(nCategories));
  builder.nCategories = INTEGER(nCategories);
  for (int v = 0; v < builder.nVars; ++v) {
    if (builder.nCategories[v] < 1) return false;
  }
  return true;
}

bool setLeaf(Builder &builder, SEXP classValues) {
  if (classValues == R_NilValue) return true;
  if (TYPEOF(classValues) != REALSXP || XLENGTH(classValues) > INT_MAX) return false;
  builder.leaf.isClassification = true;
  builder.leaf.classValues = REAL(classValues);
  builder.leaf.nClasses = static_cast<int>(XLENGTH(classValues));
  for (int k = 1; k < builder.leaf.nClasses; ++k) {
    if (!(builder.leaf.classValues[k - 1] < builder.leaf.classValues[k])) return false;
  }
  return true;
}

// threads: the number of threads to use, 0 for all the machine offers.
void checkArguments(Builder &builder, SEXP nCategories, SEXP classValues, SEXP threads) {
  if (!setVariables(builder, nCategories)) {
    Rf_error("nCategories must be a non-empty integer vector of values of at least 1");
  }
  if (!setLeaf(builder, classValues)) {
    Rf_error("classValues must be NULL or a strictly increasing double vector");
  }
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] < 0) {
    Rf_error("threads must be a number of threads, or 0 for all cores");
  }
  const int wanted = INTEGER(threads)[0];
  builder.threads = wanted > 0 ? wanted : static_cast<int>(std::thread::hardware_concurrency());
}

// A builder for the given lists, checked as far as the arguments go.
void start(Builder &builder, Layout layout, SEXP lists[kFieldCount], SEXP nCategories,
           SEXP classValues, SEXP threads) {
  checkArguments(builder, nCategories, classValues, threads);
  builder.source.layout = layout;
  std::copy(lists, lists + kFieldCount, builder.source.lists);
}

// Known once the shape of the lists is checked.
void setTrees(Builder &builder, R_xlen_t nTrees) {
  builder.nTrees = static_cast<int>(nTrees);
  builder.threads = std::max(1, std::min(builder.threads, builder.nTrees));
}

}  // namespace

extern "C" SEXP quorvane_plain_forest(SEXP left, SEXP right, SEXP splitVar, SEXP splitPoint,
                                      SEXP value, SEXP inbag, SEXP nCategories, SEXP classValues,
                                      SEXP threads) {
  Builder builder;
  SEXP lists[kFieldCount] = {left, right, splitVar, splitPoint, value};
  start(builder, Layout::Plain, lists, nCategories, classValues, threads);
  SEXP problem = plainShape(builder.source);
  if (problem != R_NilValue) return problem;
  setTrees(builder, XLENGTH(left));
  return build(builder, inbag);
}

extern "C" SEXP quorvane_ranger_forest(SEXP childNodeIDs, SEXP splitVarIDs, SEXP splitValues,
                                       SEXP inbagCounts, SEXP nCategories, SEXP classValues,
                                       SEXP threads) {
  Builder builder;
  SEXP lists[kFieldCount] = {childNodeIDs, childNodeIDs, splitVarIDs, splitValues, splitValues};
  start(builder, Layout::Ranger, lists, nCategories, classValues, threads);
  builder.source.children = childNodeIDs;
  SEXP problem = rangerShape(builder.source);
  if (problem != R_NilValue) return problem;
  setTrees(builder, XLENGTH(childNodeIDs));
  problem = rangerMissingSides(builder.source, builder.nTrees);
  if (problem != R_NilValue) return problem;
  return build(builder, inbagCounts);
}

extern "C" SEXP quorvane_out_of_bag_counts(SEXP inbag, SEXP nTrees) {
  if (TYPEOF(inbag) != INTSXP) Rf_error("the in-bag counts must be an integer vector");
  const int trees = Rf_asInteger(nTrees);
  if (trees == NA_INTEGER || trees < 0) Rf_error("the number of trees must be a count");
  const R_xlen_t length = XLENGTH(inbag);
  if (trees == 0 ? length != 0 : length % trees != 0) {
    Rf_error("the in-bag counts do not fill %d tree columns", trees);
  }
  const R_xlen_t cases = trees == 0 ? 0 : length / trees;
  SEXP counts = PROTECT(Rf_allocVector(REALSXP, trees));
  const int *column = INTEGER(inbag);
  for (int t = 0; t < trees; ++t, column += cases) {
    R_xlen_t n = 0;
    for (R_xlen_t i = 0; i < cases; ++i) n += column[i] == 0;
    REAL(counts)[t] = static_cast<double>(n);
  }
  UNPROTECT(1);
  return counts;
}
