// The .Call routines behind group_importance(): a call is prepared once
// (views of R's vectors read in place, the groups, the measure, the matrix
// of per-tree increases), run over chunks of trees, read out and released.
// The prepared call lives in an external pointer whose finalizer frees it
// if the R code never releases it, after an error for instance.
//
// C++ objects with destructors never live across a call that can leave by
// a long jump (Rf_error, an allocation of R's): each routine first checks
// its R arguments, then does its C++ work, then reports.
#include <R.h>
#include <Rinternals.h>

#include "importance_call.h"
#include "measures.h"
#include "missing_directions.h"
#include "prepared.h"
#include "projected.h"
#include "r_host.h"
#include "r_vectors.h"
#include "scratch.h"
#include "tree_loop.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using quorvane::Index;

// A TRUE or FALSE argument; stops with "`what` must be TRUE or FALSE" for
// anything else.
bool flagOf(SEXP x, const char *what) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) {
    Rf_error("%s must be TRUE or FALSE", what);
  }
  return LOGICAL(x)[0] == TRUE;
}

// The outcome of a projected run, or what stopped it; kept in the Held so
// that an error of R's while the result is built leaves it to the finalizer.
struct ProjectedRun {
  quorvane::ProjectedOutcome outcome;
  quorvane::ProjectedStatus status = quorvane::ProjectedStatus::kDone;
  bool failed = false, outOfMemory = false;
  std::string failure;
  double bytes = std::numeric_limits<double>::quiet_NaN();
};

// What the external pointer owns: the flattened groups the problem points
// into, and the prepared call itself (or the outcome of a projected run).
struct Held {
  std::vector<int> groupSizes;
  std::vector<int> groupMembers;
  std::vector<int> conditioningSizes, conditioningMembers;
  std::vector<std::uint8_t> missingLeft;  // empty: missing values go right everywhere
  quorvane::Problem problem;              // until the prepared call takes it over
  std::unique_ptr<quorvane::PreparedCall> call;
  std::unique_ptr<ProjectedRun> projected;
};

SEXP preparedTag() { return Rf_install("quorvane_prepared_importance"); }

Held *heldOf(SEXP prepared) {
  if (TYPEOF(prepared) != EXTPTRSXP || R_ExternalPtrTag(prepared) != preparedTag()) {
    Rf_error("not a prepared importance call");
  }
  auto *held = static_cast<Held *>(R_ExternalPtrAddr(prepared));
  if (held == nullptr) Rf_error("the prepared importance call was already released");
  return held;
}

void releaseHeld(SEXP prepared) {
  auto *held = static_cast<Held *>(R_ExternalPtrAddr(prepared));
  R_ClearExternalPtr(prepared);
  delete held;
}

void finalizePrepared(SEXP prepared) { releaseHeld(prepared); }

SEXP listElement(SEXP list, const char *name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t k = 0; k < XLENGTH(list); ++k) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(list, k);
  }
  return R_NilValue;
}

int countOf(SEXP list, const char *name) {
  SEXP value = listElement(list, name);
  if (XLENGTH(value) != 1 || (TYPEOF(value) != INTSXP && TYPEOF(value) != REALSXP)) {
    Rf_error("forest field '%s' must be a single count", name);
  }
  const double count = Rf_asReal(value);
  if (!(count >= 0 && count <= 2147483647.0)) Rf_error("forest field '%s' is out of range", name);
  return static_cast<int>(count);
}

// A field of the forest of exactly the engine's type, with at least
// `length` elements.
template <int Type>
SEXP typedField(SEXP forest, const char *name, Index length) {
  SEXP value = listElement(forest, name);
  if (TYPEOF(value) != Type) {
    Rf_error("forest field '%s' must be stored as %s", name, Type == INTSXP ? "integer" : "double");
  }
  if (XLENGTH(value) < length) Rf_error("forest field '%s' is shorter than the forest", name);
  return value;
}

const int *intField(SEXP forest, const char *name, Index length) {
  return INTEGER(typedField<INTSXP>(forest, name, length));
}
const double *doubleField(SEXP forest, const char *name, Index length) {
  return REAL(typedField<REALSXP>(forest, name, length));
}

// The measure's inputs: the response and the forest's per-slot fields,
// looked up without allocating. Types and lengths are checked here, on
// the R side of the call.
class ForestSource : public quorvane::MeasureSource {
 public:
  ForestSource(SEXP forest, SEXP response, int nCases, Index nSlots)
      : forest_(forest), response_(response), nCases_(nCases), nSlots_(nSlots) {}
  int nCases() const override { return nCases_; }
  Index nSlots() const override { return nSlots_; }
  const int *ints(const char *field, Index length) const override {
    SEXP value = valueOf(field);
    return TYPEOF(value) == INTSXP && XLENGTH(value) >= length ? INTEGER(value) : nullptr;
  }
  const double *doubles(const char *field, Index length) const override {
    SEXP value = valueOf(field);
    return TYPEOF(value) == REALSXP && XLENGTH(value) >= length ? REAL(value) : nullptr;
  }

 private:
  // A response of several parts (times and events, say) is a named list
  // whose parts are fields too.
  SEXP valueOf(const char *field) const {
    if (std::strcmp(field, "response") == 0) return response_;
    SEXP part = listElement(response_, field);
    return part != R_NilValue ? part : listElement(forest_, field);
  }
  SEXP forest_, response_;
  int nCases_;
  Index nSlots_;
};

// A forest whose splits say where missing values go; the bytes are held,
// since the prepared call outlives this .Call.
void readMissingDirections(SEXP forest, Index nSlots, Held &held) {
  SEXP field = listElement(forest, "missing_left");
  if (!quorvane::missingDirectionsValid(field, nSlots))
    Rf_error("forest field 'missing_left' must hold 0 or 1 in every slot");
  if (field == R_NilValue) return;
  held.missingLeft.resize(static_cast<std::size_t>(nSlots));
  quorvane::copyMissingDirections(field, held.missingLeft.data());
  held.problem.missingLeft = held.missingLeft.data();
}

// The problem's views of R's vectors, after their types and lengths were
// checked; every pointer stays valid while the external pointer protects
// the vectors.
void readProblem(SEXP forest, SEXP columns, Held &held) {
  quorvane::Problem &p = held.problem;
  p.nTrees = countOf(forest, "n_trees");
  p.nodeCapacity = countOf(forest, "node_capacity");
  p.maxCategories = countOf(forest, "max_categories");
  p.nVars = static_cast<int>(XLENGTH(columns));
  if (p.nVars < 1) Rf_error("the case data have no columns");
  const R_xlen_t nCases = XLENGTH(VECTOR_ELT(columns, 0));
  if (nCases > 2147483647) Rf_error("too many cases");
  p.nCases = static_cast<int>(nCases);
  const Index nSlots = static_cast<Index>(p.nTrees) * p.nodeCapacity;
  p.left = intField(forest, "left_child", nSlots);
  p.right = intField(forest, "right_child", nSlots);
  p.childStride = 1;
  p.nodeStatus = intField(forest, "node_status", nSlots);
  p.splitVar = intField(forest, "split_var", nSlots);
  p.splitPoint = doubleField(forest, "split_point", nSlots);
  readMissingDirections(forest, nSlots, held);
  p.treeNodeCount = intField(forest, "tree_node_count", p.nTrees);
  p.nCategories = intField(forest, "n_categories", p.nVars);
  SEXP inBag = typedField<INTSXP>(forest, "inbag", 0);
  if (XLENGTH(inBag) != static_cast<R_xlen_t>(nCases) * p.nTrees) {
    Rf_error("the in-bag record does not have one entry per case and tree");
  }
  p.inBag = INTEGER(inBag);
  p.columns.resize(static_cast<std::size_t>(p.nVars));
  for (int v = 0; v < p.nVars; ++v) {
    if (v + quorvane::kFetchAhead < p.nVars) {
      quorvane::fetchHeader(VECTOR_ELT(columns, v + quorvane::kFetchAhead));
    }
    SEXP column = VECTOR_ELT(columns, v);
    if (TYPEOF(column) != REALSXP || XLENGTH(column) != nCases) {
      Rf_error("case column %d must be a double vector of %d values", v + 1, p.nCases);
    }
    p.columns[v] = REAL(column);
  }
  p.caseStride = 1;
  p.nGroups = static_cast<int>(held.groupSizes.size());
  p.groupSizes = held.groupSizes.data();
  p.groupMembers = held.groupMembers.data();
  p.maxGroupSize = 0;
  for (int size : held.groupSizes) p.maxGroupSize = std::max(p.maxGroupSize, size);
}

// The groups' members: a list of integer vectors, one per group, or with
// `sizes` (not NULL) one integer vector of all members, group after group,
// `sizes` counting each group's, which wide data pass without a vector per
// group.
void flattenGroups(SEXP members, SEXP sizes, Held &held) {
  if (sizes != R_NilValue) {
    if (TYPEOF(members) != INTSXP || TYPEOF(sizes) != INTSXP)
      Rf_error("the members and the sizes of the groups must be integer vectors");
    const int *size = INTEGER(sizes);
    R_xlen_t total = 0;
    for (R_xlen_t g = 0; g < XLENGTH(sizes); ++g) {
      if (size[g] == NA_INTEGER || size[g] < 0) Rf_error("the group sizes must be counts");
      total += size[g];
    }
    if (total != XLENGTH(members)) Rf_error("the group sizes must add up to the number of members");
    held.groupSizes.assign(size, size + XLENGTH(sizes));
    held.groupMembers.assign(INTEGER(members), INTEGER(members) + total);
    return;
  }
  if (TYPEOF(members) != VECSXP) Rf_error("the groups must be a list of integer vectors");
  for (R_xlen_t g = 0; g < XLENGTH(members); ++g) {
    SEXP group = VECTOR_ELT(members, g);
    if (TYPEOF(group) != INTSXP)
      Rf_error("group %d must be an integer vector", static_cast<int>(g + 1));
    held.groupSizes.push_back(static_cast<int>(XLENGTH(group)));
    held.groupMembers.insert(held.groupMembers.end(), INTEGER(group),
                             INTEGER(group) + XLENGTH(group));
  }
}

// The conditioning variables of each group, flattened as the groups are;
// NULL leaves the call a plain permutation.
void flattenConditioning(SEXP conditioning, Held &held) {
  if (conditioning == R_NilValue) return;
  if (TYPEOF(conditioning) != VECSXP ||
      XLENGTH(conditioning) != static_cast<R_xlen_t>(held.groupSizes.size())) {
    Rf_error("the conditioning variables must be a list of integer vectors, one per group");
  }
  for (R_xlen_t g = 0; g < XLENGTH(conditioning); ++g) {
    SEXP variables = VECTOR_ELT(conditioning, g);
    if (TYPEOF(variables) != INTSXP)
      Rf_error("the conditioning variables of group %d must be an integer vector",
               static_cast<int>(g + 1));
    held.conditioningSizes.push_back(static_cast<int>(XLENGTH(variables)));
    held.conditioningMembers.insert(held.conditioningMembers.end(), INTEGER(variables),
                                    INTEGER(variables) + XLENGTH(variables));
  }
  // Kept non-null for a call without groups, which is conditional all the same.
  held.conditioningSizes.reserve(1);
  held.conditioningMembers.reserve(1);
  held.problem.conditioningSizes = held.conditioningSizes.data();
  held.problem.conditioningMembers = held.conditioningMembers.data();
}

// An external pointer that keeps the call's vectors (the forest, the case
// columns, the response, then the per-tree increases and the node outputs
// tallied, once there are) and owns a Held with the problem read from them;
// from its creation on, an error of R's leaves everything to its finalizer.
// Protected once by the caller.
SEXP heldProblem(SEXP forest, SEXP columns, SEXP response, SEXP members, SEXP sizes) {
  if (TYPEOF(columns) != VECSXP) Rf_error("the case data must be a list of columns");
  SEXP keep = PROTECT(Rf_allocVector(VECSXP, 5));
  SET_VECTOR_ELT(keep, 0, forest);
  SET_VECTOR_ELT(keep, 1, columns);
  SET_VECTOR_ELT(keep, 2, response);
  SEXP prepared = PROTECT(R_MakeExternalPtr(nullptr, preparedTag(), keep));
  R_RegisterCFinalizerEx(prepared, finalizePrepared, TRUE);
  auto *held = new (std::nothrow) Held;
  if (held == nullptr) Rf_error("not enough memory to prepare the importance call");
  R_SetExternalPtrAddr(prepared, held);
  flattenGroups(members, sizes, *held);
  readProblem(forest, columns, *held);
  UNPROTECT(2);
  return prepared;
}

// The response a projected tree averages: numbers, or class codes of the
// forest's classes.
quorvane::ProjectedResponse projectedResponse(SEXP forest, SEXP response, int nCases) {
  quorvane::ProjectedResponse answer;
  if (TYPEOF(response) == REALSXP && XLENGTH(response) == nCases) {
    answer.value = REAL(response);
  } else if (TYPEOF(response) == INTSXP && XLENGTH(response) == nCases) {
    answer.classCode = INTEGER(response);
    answer.nClasses = countOf(forest, "n_classes");
  } else {
    Rf_error("the response must hold one number or class code per case");
  }
  if (!answer.valid(nCases))
    Rf_error("the response holds class codes outside the forest's classes");
  return answer;
}

// Names the columns of group g after g when the groups are named (`named`:
// the list of groups, or their sizes), so that the R side, which would copy
// a matrix that can take tens of megabytes to name it, finds them named;
// with several error components per group every column of a group takes
// its name.
void nameGroupColumns(SEXP increase, SEXP named, int components) {
  SEXP names = Rf_getAttrib(named, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP || components < 1) return;
  const R_xlen_t nGroups = XLENGTH(names);
  SEXP columns = PROTECT(components == 1 ? names : Rf_allocVector(STRSXP, nGroups * components));
  if (components > 1) {
    for (R_xlen_t k = 0; k < nGroups * components; ++k) {
      SET_STRING_ELT(columns, k, STRING_ELT(names, k / components));
    }
  }
  SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(dimnames, 1, columns);
  Rf_setAttrib(increase, R_DimNamesSymbol, dimnames);
  UNPROTECT(2);
}

// NA in every one of `n` values, on `threads` threads: the first touch of
// the pages of a large matrix costs more than the writes, and the threads
// take their faults at once.
void fillMissing(double *values, R_xlen_t n, int threads) {
  constexpr int kBlock = 1 << 16;
  const double missing = NA_REAL;
  const R_xlen_t nBlocks = n / kBlock + (n % kBlock != 0);
  const quorvane::LoopResult fill =
      quorvane::forEachBlock(static_cast<int>(nBlocks), 1, threads, [&](int begin, int, int) {
        const R_xlen_t start = static_cast<R_xlen_t>(begin) * kBlock;
        std::fill(values + start, values + std::min<R_xlen_t>(n, start + kBlock), missing);
      });
  if (fill.status != quorvane::LoopResult::kDone) std::fill(values, values + n, missing);
}

SEXP namedList(const char *const *names, int n) {
  SEXP result = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP resultNames = PROTECT(Rf_allocVector(STRSXP, n));
  for (int k = 0; k < n; ++k) SET_STRING_ELT(resultNames, k, Rf_mkChar(names[k]));
  Rf_setAttrib(result, R_NamesSymbol, resultNames);
  UNPROTECT(2);
  return result;
}

SEXP doublesOf(const std::vector<double> &values) {
  SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(values.size()));
  std::copy(values.begin(), values.end(), REAL(out));
  return out;
}

}  // namespace

extern "C" SEXP qv_importance_prepare(SEXP forest, SEXP columns, SEXP response, SEXP members,
                                      SEXP sizes, SEXP measure, SEXP conditioning, SEXP cases,
                                      SEXP threads) {
  if (!Rf_isString(measure) || XLENGTH(measure) != 1) Rf_error("the measure must be a name");
  const bool keepCases = flagOf(cases, "whether to keep the per-case differences");
  const int nThreads = Rf_asInteger(threads);
  if (nThreads == NA_INTEGER || nThreads < 1) Rf_error("threads must be at least 1");
  SEXP prepared = PROTECT(heldProblem(forest, columns, response, members, sizes));
  SEXP keep = R_ExternalPtrProtected(prepared);
  Held *held = heldOf(prepared);
  flattenConditioning(conditioning, *held);
  quorvane::Problem &problem = held->problem;
  const ForestSource source(forest, response, problem.nCases,
                            static_cast<Index>(problem.nTrees) * problem.nodeCapacity);
  int components = 0;
  const char *name = CHAR(STRING_ELT(measure, 0));
  bool perCase = false;
  const bool known = quorvane::visitMeasure(name, source, [&](const auto &m) {
    using Measure = std::decay_t<decltype(m)>;
    components = m.components();
    perCase = quorvane::CaseDifferences<Measure>::kHasCaseLoss;
  });
  if (!known) Rf_error("the measure '%s' is unknown or its inputs are missing", name);
  if (keepCases && !perCase) Rf_error("the measure '%s' is not a sum of per-case losses", name);
  SEXP increase = Rf_allocMatrix(REALSXP, problem.nTrees, problem.nGroups * components);
  SET_VECTOR_ELT(keep, 3, increase);
  nameGroupColumns(increase, sizes == R_NilValue ? members : sizes, components);
  double *treeIncrease = REAL(increase);
  fillMissing(treeIncrease, XLENGTH(increase), nThreads);

  quorvane::Status status = problem.check(0, problem.nTrees, nThreads);
  if (status == quorvane::kOk) {
    try {
      quorvane::visitMeasure(name, source, [&](const auto &m) {
        using Measure = std::decay_t<decltype(m)>;
        held->call.reset(
            new quorvane::PreparedCallOf<Measure>(std::move(problem), m, treeIncrease, keepCases));
      });
    } catch (const std::exception &) {
      status = quorvane::kNoMemory;
    }
  }
  if (status != quorvane::kOk) {
    releaseHeld(prepared);
    if (status == quorvane::kNoMemory) Rf_error("not enough memory to prepare the importance call");
    Rf_error("the forest arrays or the groups are inconsistent");
  }
  UNPROTECT(1);
  return prepared;
}

namespace {

// list(kind = "memory" or "failure", what, bytes) of a native run that
// could not finish; bytes NaN (NA in R) where unknown.
SEXP failureList(bool memory, const char *what, double bytes) {
  SEXP failure = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP fields = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(fields, 0, Rf_mkChar("kind"));
  SET_STRING_ELT(fields, 1, Rf_mkChar("what"));
  SET_STRING_ELT(fields, 2, Rf_mkChar("bytes"));
  Rf_setAttrib(failure, R_NamesSymbol, fields);
  SET_VECTOR_ELT(failure, 0, Rf_mkString(memory ? "memory" : "failure"));
  SET_VECTOR_ELT(failure, 1, Rf_mkString(what));
  SET_VECTOR_ELT(failure, 2, Rf_ScalarReal(bytes == bytes ? bytes : NA_REAL));
  UNPROTECT(2);
  return failure;
}

// list(done, failure): the trees the run finished, and NULL or, for a run
// that ended early, list(kind = "memory" or "failure", what, bytes).
SEXP runOutcome(const quorvane::PreparedCall &call, quorvane::RunStatus status) {
  SEXP outcome = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("done"));
  SET_STRING_ELT(names, 1, Rf_mkChar("failure"));
  Rf_setAttrib(outcome, R_NamesSymbol, names);
  SET_VECTOR_ELT(outcome, 0, Rf_ScalarInteger(call.treesDone()));
  if (status == quorvane::kOutOfMemory || status == quorvane::kFailed) {
    SET_VECTOR_ELT(outcome, 1,
                   failureList(status == quorvane::kOutOfMemory, call.failure().c_str(),
                               call.bytesAskedFor()));
  }
  UNPROTECT(2);
  return outcome;
}

}  // namespace

extern "C" SEXP qv_importance_run(SEXP prepared, SEXP firstTree, SEXP treeCount, SEXP keyed,
                                  SEXP key, SEXP treeOffset, SEXP threads, SEXP seconds) {
  Held *held = heldOf(prepared);
  if (!held->call) Rf_error("the prepared importance call is incomplete");
  if (TYPEOF(key) != REALSXP || XLENGTH(key) != 2) Rf_error("the key must be two numbers");
  quorvane::RunRequest request;
  request.firstTree = Rf_asInteger(firstTree);
  request.treeCount = Rf_asInteger(treeCount);
  request.draws = Rf_asLogical(keyed) == TRUE ? quorvane::Draws::keyed : quorvane::Draws::host;
  const double high = REAL(key)[0], low = REAL(key)[1];
  if (!(high >= 0 && high < 4294967296.0 && low >= 0 && low < 4294967296.0)) {
    Rf_error("the key must be two whole numbers below 2^32");
  }
  request.key = (static_cast<std::uint64_t>(high) << 32) | static_cast<std::uint64_t>(low);
  const int offset = Rf_asInteger(treeOffset);
  if (offset == NA_INTEGER || offset < 0) Rf_error("the tree offset must be a count");
  request.treeOffset = static_cast<std::uint64_t>(offset);
  request.threads = Rf_asInteger(threads);
  const int nTrees = Rf_nrows(VECTOR_ELT(R_ExternalPtrProtected(prepared), 3));
  if (request.firstTree == NA_INTEGER || request.treeCount == NA_INTEGER || request.firstTree < 0 ||
      request.treeCount < 0 || static_cast<Index>(request.firstTree) + request.treeCount > nTrees) {
    Rf_error("the trees to run are outside the forest");
  }
  if (request.threads == NA_INTEGER || request.threads < 1) Rf_error("threads must be at least 1");
  if (TYPEOF(seconds) != REALSXP || XLENGTH(seconds) != 1 || !(REAL(seconds)[0] > 0)) {
    Rf_error("seconds must be a positive number");
  }
  request.seconds = REAL(seconds)[0];

  SEXP token = PROTECT(R_MakeUnwindCont());
  quorvane::RunStatus status;
  bool jumped;
  {
    quorvane::RHost host(token);
    // run() throws nothing: whatever a thread throws comes back as a status.
    status = held->call->run(request, host);
    jumped = host.jumped();
  }
  if (jumped) R_ContinueUnwind(token);
  SEXP outcome = runOutcome(*held->call, status);
  UNPROTECT(1);
  return outcome;
}

extern "C" SEXP qv_projected_importance(SEXP forest, SEXP columns, SEXP response, SEXP members,
                                        SEXP threads) {
  SEXP prepared = PROTECT(heldProblem(forest, columns, response, members, R_NilValue));
  Held *held = heldOf(prepared);
  quorvane::Problem &problem = held->problem;
  const quorvane::ProjectedResponse answer = projectedResponse(forest, response, problem.nCases);
  const int nThreads = Rf_asInteger(threads);
  if (nThreads == NA_INTEGER || nThreads < 1) Rf_error("threads must be at least 1");
  if (problem.check(0, problem.nTrees, nThreads) != quorvane::kOk) {
    Rf_error("the forest arrays or the groups are inconsistent");
  }
  held->projected.reset(new (std::nothrow) ProjectedRun);
  if (!held->projected) Rf_error("not enough memory for the projected trees");
  ProjectedRun &run = *held->projected;
  SEXP token = PROTECT(R_MakeUnwindCont());
  bool jumped;
  {
    quorvane::RHost host(token);
    try {
      run.status = quorvane::projectedImportance(problem, answer, nThreads, host, run.outcome);
    } catch (const quorvane::ScratchShortage &shortage) {
      run.failed = run.outOfMemory = true;
      run.failure = shortage.purpose();
      run.bytes = shortage.bytes();
    } catch (const std::bad_alloc &) {
      run.failed = run.outOfMemory = true;
      run.failure = "the projected trees";
    } catch (const std::exception &e) {
      run.failed = true;
      run.failure = e.what();
    }
    jumped = host.jumped();
  }
  if (jumped) {
    releaseHeld(prepared);
    R_ContinueUnwind(token);
  }
  if (!run.failed && run.status == quorvane::ProjectedStatus::kNotATree) {
    Rf_error("projected importance needs trees in which no node is reached on two paths");
  }
  const char *names[] = {"importance", "case_sd",        "tree_increase",
                         "cases_used", "trees_with_oob", "failure"};
  SEXP result = PROTECT(namedList(names, 6));
  if (run.failed) {
    SET_VECTOR_ELT(result, 5, failureList(run.outOfMemory, run.failure.c_str(), run.bytes));
  } else {
    const quorvane::ProjectedOutcome &outcome = run.outcome;
    SET_VECTOR_ELT(result, 0, doublesOf(outcome.importance));
    SET_VECTOR_ELT(result, 1, doublesOf(outcome.caseSd));
    SEXP increase = Rf_allocMatrix(REALSXP, problem.nTrees, problem.nGroups);
    SET_VECTOR_ELT(result, 2, increase);
    nameGroupColumns(increase, members, 1);
    std::copy(outcome.treeIncrease.begin(), outcome.treeIncrease.end(), REAL(increase));
    SET_VECTOR_ELT(result, 3, Rf_ScalarInteger(outcome.casesUsed));
    SET_VECTOR_ELT(result, 4, Rf_ScalarInteger(outcome.treesWithOOB));
  }
  releaseHeld(prepared);
  UNPROTECT(3);
  return result;
}

extern "C" SEXP qv_importance_result(SEXP prepared) {
  Held *held = heldOf(prepared);
  if (!held->call) Rf_error("the prepared importance call is incomplete");
  const std::vector<double> &sums = held->call->sums();
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  SEXP sumsOut = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(sums.size()));
  SET_VECTOR_ELT(result, 0, sumsOut);
  std::copy(sums.begin(), sums.end(), REAL(sumsOut));
  SET_VECTOR_ELT(result, 1, Rf_ScalarInteger(held->call->treesWithOOB()));
  SET_VECTOR_ELT(result, 2, VECTOR_ELT(R_ExternalPtrProtected(prepared), 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("sums"));
  SET_STRING_ELT(names, 1, Rf_mkChar("trees_with_oob"));
  SET_STRING_ELT(names, 2, Rf_mkChar("tree_increase"));
  const int nTrees = Rf_nrows(VECTOR_ELT(R_ExternalPtrProtected(prepared), 3));
  SEXP draws = Rf_allocVector(REALSXP, nTrees);
  SET_VECTOR_ELT(result, 3, draws);
  for (int t = 0; t < nTrees; ++t) REAL(draws)[t] = static_cast<double>(held->call->drawsOf(t));
  SET_STRING_ELT(names, 3, Rf_mkChar("tree_draws"));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(2);
  return result;
}

// list(sums, trees): the per-case loss differences summed over the trees
// run so far (a matrix of cases by groups) and each case's number of those
// trees in which it was out of bag; with `clear` TRUE the sums start again
// from zero.
extern "C" SEXP qv_importance_case_differences(SEXP prepared, SEXP clear) {
  Held *held = heldOf(prepared);
  if (!held->call) Rf_error("the prepared importance call is incomplete");
  const quorvane::CaseDifferenceSums &kept = held->call->caseSums();
  if (!kept.kept()) Rf_error("the prepared importance call keeps no per-case differences");
  const bool restart = flagOf(clear, "clear");
  const char *names[] = {"sums", "trees"};
  SEXP result = PROTECT(namedList(names, 2));
  const int nCases = static_cast<int>(kept.trees().size());
  const int nGroups = nCases > 0 ? static_cast<int>(kept.total().size() / nCases) : 0;
  SEXP sums = Rf_allocMatrix(REALSXP, nCases, nGroups);
  SET_VECTOR_ELT(result, 0, sums);
  std::copy(kept.total().begin(), kept.total().end(), REAL(sums));
  SEXP trees = Rf_allocVector(INTSXP, nCases);
  SET_VECTOR_ELT(result, 1, trees);
  std::copy(kept.trees().begin(), kept.trees().end(), INTEGER(trees));
  if (restart) held->call->clearCaseSums();
  UNPROTECT(1);
  return result;
}

namespace {

// The node outputs a prepared call tallies: class codes (nClasses of
// them), or one or more numbers per node slot of the forest, a vector or
// the columns of a matrix.
quorvane::LeafOutputs leafOutputs(SEXP leaves, SEXP nClasses, Index nSlots) {
  quorvane::LeafOutputs outputs;
  outputs.nSlots = nSlots;
  const int classes = Rf_asInteger(nClasses);
  if (classes == NA_INTEGER || classes < 0) Rf_error("the number of classes must be a count");
  const R_xlen_t length = XLENGTH(leaves);
  if (classes > 0) {
    if (TYPEOF(leaves) != INTSXP || length != nSlots)
      Rf_error("the class codes must be one integer per node slot");
    outputs.classCode = INTEGER(leaves);
    outputs.nClasses = classes;
    return outputs;
  }
  if (TYPEOF(leaves) != REALSXP || nSlots == 0 || length % nSlots != 0 || length == 0)
    Rf_error("the node outputs must be doubles, the same number per node slot");
  outputs.value = REAL(leaves);
  outputs.nOutputs = static_cast<int>(length / nSlots);
  return outputs;
}

}  // namespace

extern "C" SEXP qv_importance_tally(SEXP prepared, SEXP leaves, SEXP nClasses) {
  Held *held = heldOf(prepared);
  if (!held->call) Rf_error("the prepared importance call is incomplete");
  SEXP forest = VECTOR_ELT(R_ExternalPtrProtected(prepared), 0);
  const Index nSlots =
      static_cast<Index>(countOf(forest, "n_trees")) * countOf(forest, "node_capacity");
  const quorvane::LeafOutputs outputs = leafOutputs(leaves, nClasses, nSlots);
  SET_VECTOR_ELT(R_ExternalPtrProtected(prepared), 4, leaves);
  bool enough = true;
  try {
    held->call->tallyPredictions(outputs);
  } catch (const std::bad_alloc &) {
    enough = false;
  }
  if (!enough) Rf_error("not enough memory to tally the out-of-bag predictions");
  return R_NilValue;
}

// Each case's out-of-bag prediction as quorvane_oob_predictions() gives it
// (votes per class, or the mean of each output, NaN for a case no tree left
// out), or NULL when the runs did not tally every tree or a terminal node
// holds a class code outside the classes.
extern "C" SEXP qv_importance_oob_predictions(SEXP prepared) {
  Held *held = heldOf(prepared);
  if (!held->call) Rf_error("the prepared importance call is incomplete");
  const quorvane::OutOfBagTally &tally = held->call->tally();
  if (!tally.complete() || tally.unknownClass()) return R_NilValue;
  const quorvane::LeafOutputs &leaves = tally.leaves();
  const std::vector<int> &trees = tally.trees();
  const int nCases = static_cast<int>(trees.size());
  if (leaves.votes()) {
    SEXP votes = PROTECT(Rf_allocMatrix(INTSXP, nCases, leaves.nClasses));
    std::copy(tally.votes().begin(), tally.votes().end(), INTEGER(votes));
    UNPROTECT(1);
    return votes;
  }
  SEXP leafValues = VECTOR_ELT(R_ExternalPtrProtected(prepared), 4);
  SEXP means = PROTECT(Rf_isMatrix(leafValues) ? Rf_allocMatrix(REALSXP, nCases, leaves.nOutputs)
                                               : Rf_allocVector(REALSXP, nCases));
  const std::vector<double> &sums = tally.sums();
  double *mean = REAL(means);
  for (int c = 0; c < leaves.nOutputs; ++c) {
    for (int i = 0; i < nCases; ++i) {
      const Index at = i + static_cast<Index>(c) * nCases;
      mean[at] = trees[i] > 0 ? sums[at] / trees[i] : R_NaN;
    }
  }
  UNPROTECT(1);
  return means;
}

extern "C" SEXP qv_importance_release(SEXP prepared) {
  if (TYPEOF(prepared) == EXTPTRSXP && R_ExternalPtrTag(prepared) == preparedTag())
    releaseHeld(prepared);
  return R_NilValue;
}
