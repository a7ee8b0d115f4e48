// The .Call routines that read a forest described tree by tree from R's
// objects and return either the slot arrays of a quorvane_forest or the
// first fault, as
//   list(fault = kind, field = name, count = n, tree = ., node = ., value = .,
//        details = .)
// from which the R side writes its message. Everything but reading R's
// objects and allocating R's results happens in the checker
// (forest_check.h), which knows nothing of R; its threads never touch R's
// API. One more fault comes from here: "out_of_memory" (value: the bytes
// asked) when working memory or the results could not be allocated; an
// interrupt during the checks reaches the caller as R's own. The checker
// lives in an external pointer while R allocates, so an R error leaks
// nothing. Nothing the caller passed in is modified.

#include "forest_build.h"
#include "r_host.h"

#include "forest_check.h"
#include "inbag_record.h"

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

using quorvane::forest::Checker;
using quorvane::forest::Fault;
using quorvane::forest::Index;
using quorvane::forest::Input;
using quorvane::forest::Layout;
using quorvane::forest::Outcome;
using quorvane::forest::Sizes;
using quorvane::forest::Slots;
using quorvane::forest::Type;
using quorvane::forest::Value;

Type typeOf(SEXP x) {
  switch (TYPEOF(x)) {
    case NILSXP: return Type::Null;
    case LGLSXP: return Type::Logical;
    case INTSXP: return Type::Integer;
    case REALSXP: return Type::Double;
    case CPLXSXP:
    case STRSXP:
    case RAWSXP: return Type::OtherVector;
    case VECSXP: return Type::List;
    default: return Type::Other;
  }
}

// Describes x and, to `depth` levels of lists, its elements. Uses only
// R calls that cannot raise an R error; *asked holds the bytes of the last
// allocation attempted.
void describe(SEXP x, int depth, Value &out, double *asked) {
  out.type = typeOf(x);
  out.length = Rf_xlength(x);
  out.factor = Rf_isVectorAtomic(x) && Rf_inherits(x, "factor");
  out.dataFrame = out.type == Type::List && Rf_inherits(x, "data.frame");
  if (out.type == Type::Logical) out.ints = LOGICAL(x);
  if (out.type == Type::Integer) out.ints = INTEGER(x);
  if (out.type == Type::Double) out.reals = REAL(x);
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) == INTSXP && XLENGTH(dim) == 2) {
    out.matrix = true;
    out.rows = INTEGER(dim)[0];
    out.columns = INTEGER(dim)[1];
  }
  if (out.type == Type::List && depth > 0) {
    *asked = static_cast<double>(out.length) * sizeof(Value);
    out.items.resize(static_cast<std::size_t>(out.length));
    for (Index k = 0; k < out.length; ++k) {
      describe(VECTOR_ELT(x, k), depth - 1, out.items[k], asked);
    }
  }
}

// The descriptions and the checker of one call, owned by an external
// pointer from the moment they exist.
struct Held {
  Value lists[quorvane::forest::kFieldCount];
  Value children, inbag;
  Input input;
  std::unique_ptr<Checker> checker;
  std::vector<Index> categorySplits;
};

void finalizeHeld(SEXP pointer) {
  delete static_cast<Held *>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

SEXP intVector(const std::vector<int> &values) {
  SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(values.size()));
  std::copy(values.begin(), values.end(), INTEGER(out));
  return out;
}

SEXP faultList(const Fault &fault) {
  const char *names[] = {"fault", "field", "count", "tree", "node", "value", "details", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_mkString(fault.kind));
  SET_VECTOR_ELT(out, 1, fault.field != nullptr ? Rf_mkString(fault.field) : R_NilValue);
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(fault.count));
  SET_VECTOR_ELT(out, 3, intVector(fault.trees));
  SET_VECTOR_ELT(out, 4, intVector(fault.nodes));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(fault.value));
  SEXP details = Rf_allocVector(REALSXP, 2);
  SET_VECTOR_ELT(out, 6, details);
  REAL(details)[0] = fault.details[0];
  REAL(details)[1] = fault.details[1];
  UNPROTECT(1);
  return out;
}

SEXP simpleFault(const char *kind, double value = quorvane::forest::naReal()) {
  Fault fault;
  fault.kind = kind;
  fault.value = value;
  return faultList(fault);
}

SEXP outOfMemory(double bytes) { return simpleFault("out_of_memory", bytes); }

// The arguments beside the forest; threads 0 stands for all cores.
void readArguments(Input &input, SEXP nCategories, SEXP classValues, SEXP threads) {
  if (TYPEOF(nCategories) != INTSXP || XLENGTH(nCategories) > INT_MAX) {
    Rf_error("nCategories must be a non-empty integer vector of values of at least 1");
  }
  input.nVars = static_cast<int>(XLENGTH(nCategories));
  input.nCategories = INTEGER(nCategories);
  if (classValues != R_NilValue) {
    if (TYPEOF(classValues) != REALSXP || XLENGTH(classValues) > INT_MAX) {
      Rf_error("classValues must be NULL or a strictly increasing double vector");
    }
    input.classification = true;
    input.classValues = REAL(classValues);
    input.nClasses = static_cast<int>(XLENGTH(classValues));
  }
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] < 0) {
    Rf_error("threads must be a number of threads, or 0 for all cores");
  }
  const int wanted = INTEGER(threads)[0];
  input.threads = wanted > 0 ? wanted : static_cast<int>(std::thread::hardware_concurrency());
  input.threads = std::max(1, input.threads);
  const char *fault = quorvane::forest::argumentFault(input);
  if (fault != nullptr) Rf_error("%s", fault);
}

// The result's slot arrays, allocated by R once the sizes are known.
struct Results {
  const Sizes *sizes = nullptr;
  const Checker *checker = nullptr;
  bool classification = false;
  SEXP out = R_NilValue;
  Slots slots;
};

double resultBytes(const Sizes &sizes) {
  const double slots = static_cast<double>(sizes.nTrees) * sizes.capacity;
  return slots * (7 * sizeof(int) + 2 * sizeof(double)) +
         static_cast<double>(sizes.nCases) * sizes.nTrees * sizeof(int);
}

SEXP allocateResults(void *data) {
  Results &r = *static_cast<Results *>(data);
  const Sizes &sizes = *r.sizes;
  const char *names[] = {"tree_node_count", "node_capacity",
                         "left_child",      "right_child",
                         "node_status",     "split_var",
                         "split_point",     r.classification ? "node_class" : "node_value",
                         "inbag",           "category_splits",
                         "missing_left",    ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  if (!sizes.oversized) {
    const R_xlen_t nSlots = static_cast<R_xlen_t>(sizes.nTrees) * sizes.capacity;
    SEXP counts = Rf_allocVector(INTSXP, sizes.nTrees);
    SET_VECTOR_ELT(out, 0, counts);
    for (int t = 0; t < sizes.nTrees; ++t) INTEGER(counts)[t] = r.checker->nodeCount(t);
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(sizes.capacity));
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
    r.slots.left = intSlots(2);
    r.slots.right = intSlots(3);
    r.slots.status = intSlots(4);
    r.slots.splitVar = intSlots(5);
    r.slots.splitPoint = doubleSlots(6);
    if (r.checker->readsMissingSides()) r.slots.missingLeft = intSlots(10);
    if (r.classification) {
      r.slots.nodeClass = intSlots(7);
    } else {
      r.slots.value = doubleSlots(7);
    }
    SEXP matrix = Rf_allocMatrix(INTSXP, static_cast<int>(sizes.nCases), sizes.nTrees);
    SET_VECTOR_ELT(out, 8, matrix);
    r.slots.inbag = INTEGER(matrix);
  }
  UNPROTECT(1);
  return out;
}

SEXP noResults(SEXP, void *) { return R_NilValue; }

// The reached splits on categorical variables, in slot order: 1-based
// slot, tree and node numbers.
SEXP categorySplitList(const std::vector<Index> &slots, int capacity) {
  const R_xlen_t n = static_cast<R_xlen_t>(slots.size());
  const char *names[] = {"slot", "tree", "node", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP slot = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 0, slot);
  SEXP tree = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 1, tree);
  SEXP node = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 2, node);
  for (R_xlen_t k = 0; k < n; ++k) {
    INTEGER(slot)[k] = static_cast<int>(slots[k] + 1);
    INTEGER(tree)[k] = static_cast<int>(slots[k] / capacity + 1);
    INTEGER(node)[k] = static_cast<int>(slots[k] % capacity + 1);
  }
  UNPROTECT(1);
  return out;
}

// Checks and flattens the forest that `held` describes.
SEXP flatten(Held &held) {
  const Input &input = held.input;
  try {
    held.checker.reset(new Checker(input));
  } catch (const std::bad_alloc &) {
    return outOfMemory(sizeof(Checker));
  }
  Checker &checker = *held.checker;
  const Outcome shape = checker.checkShape();
  if (shape == Outcome::kOutOfMemory) return outOfMemory(checker.bytesAsked());
  if (shape != Outcome::kFlat) return faultList(checker.fault());

  Results results;
  results.sizes = &checker.sizes();
  results.checker = &checker;
  results.classification = input.classification;
  SEXP out = R_tryCatchError(allocateResults, &results, noResults, nullptr);
  if (out == R_NilValue) return outOfMemory(resultBytes(checker.sizes()));
  PROTECT(out);
  // Whatever R raises while it is asked about interrupts (Ctrl-C, an expired
  // time limit) goes on to the caller as itself once the check has stopped;
  // the checker stays with the external pointer, which frees it.
  SEXP token = PROTECT(R_MakeUnwindCont());
  Outcome outcome;
  {
    quorvane::RHost host(token);
    outcome = checker.checkNodes(results.slots, [&host] { return host.interrupted(); });
  }
  if (outcome == Outcome::kInterrupted) R_ContinueUnwind(token);
  UNPROTECT(1);
  SEXP reply = out;
  if (outcome == Outcome::kFault) {
    reply = faultList(checker.fault());
  } else if (outcome == Outcome::kOutOfMemory) {
    reply = outOfMemory(checker.bytesAsked());
  } else if (input.layout == Layout::Ranger) {
    try {
      held.categorySplits = checker.categorySplitSlots();
    } catch (const std::bad_alloc &) {
      UNPROTECT(1);
      return outOfMemory(static_cast<double>(checker.sizes().nTrees) * checker.sizes().capacity *
                         sizeof(Index));
    }
    SET_VECTOR_ELT(out, 9, categorySplitList(held.categorySplits, checker.sizes().capacity));
  }
  UNPROTECT(1);
  return reply;
}

// Reads the arguments and the R objects, then flattens; `depth` tells how
// deep each field's lists are read.
SEXP read(Layout layout, SEXP lists[quorvane::forest::kFieldCount], SEXP children, SEXP inbag,
          SEXP nCategories, SEXP classValues, SEXP threads) {
  Input arguments;
  readArguments(arguments, nCategories, classValues, threads);
  SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(pointer, finalizeHeld, TRUE);
  Held *held = new (std::nothrow) Held;
  if (held == nullptr) {
    UNPROTECT(1);
    return outOfMemory(sizeof(Held));
  }
  R_SetExternalPtrAddr(pointer, held);
  held->input = arguments;
  held->input.layout = layout;
  double asked = 0;
  try {
    for (int f = 0; f < quorvane::forest::kFieldCount; ++f) {
      describe(lists[f], 1, held->lists[f], &asked);
      held->input.lists[f] = &held->lists[f];
    }
    if (layout == Layout::Ranger) {
      describe(children, 2, held->children, &asked);
      held->input.children = &held->children;
    }
    describe(inbag, 1, held->inbag, &asked);
    held->input.inbag = &held->inbag;
  } catch (const std::bad_alloc &) {
    finalizeHeld(pointer);
    UNPROTECT(1);
    return outOfMemory(asked);
  }
  SEXP reply = PROTECT(flatten(*held));
  finalizeHeld(pointer);
  UNPROTECT(2);
  return reply;
}

}  // namespace

extern "C" SEXP quorvane_plain_forest(SEXP left, SEXP right, SEXP splitVar, SEXP splitPoint,
                                      SEXP value, SEXP missingLeft, SEXP inbag, SEXP nCategories,
                                      SEXP classValues, SEXP threads) {
  SEXP lists[quorvane::forest::kFieldCount] = {left,       right, splitVar,
                                               splitPoint, value, missingLeft};
  return read(Layout::Plain, lists, R_NilValue, inbag, nCategories, classValues, threads);
}

extern "C" SEXP quorvane_ranger_forest(SEXP childNodeIDs, SEXP splitVarIDs, SEXP splitValues,
                                       SEXP inbagCounts, SEXP nCategories, SEXP classValues,
                                       SEXP threads) {
  SEXP lists[quorvane::forest::kFieldCount] = {R_NilValue,  R_NilValue, splitVarIDs,
                                               splitValues, R_NilValue, R_NilValue};
  return read(Layout::Ranger, lists, childNodeIDs, inbagCounts, nCategories, classValues, threads);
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
  quorvane::forest::outOfBagCounts(INTEGER(inbag), cases, trees, REAL(counts));
  UNPROTECT(1);
  return counts;
}

// Whether any tree leaves a case out of its bag; stops at the first one,
// which on a forest grown with sampling is within the first tree's column.
extern "C" SEXP quorvane_has_out_of_bag_case(SEXP inbag) {
  if (TYPEOF(inbag) != INTSXP) Rf_error("the in-bag counts must be an integer vector");
  const int *count = INTEGER(inbag);
  const R_xlen_t length = XLENGTH(inbag);
  for (R_xlen_t k = 0; k < length; ++k) {
    if (count[k] == 0) return Rf_ScalarLogical(TRUE);
  }
  return Rf_ScalarLogical(FALSE);
}
