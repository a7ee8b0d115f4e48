/*
 * Checks three R vectors, ranks the risks, lists the cases from latest to earliest time and passes
 * both to ConcordanceCounter, whose error becomes the R result.
 */
#include <R.h>
#include <Rinternals.h>

#include "concordance.h"
#include "concordance_call.h"

#include <algorithm>
#include <exception>
#include <numeric>
#include <vector>

extern "C" SEXP qv_concordance_error(SEXP time, SEXP event, SEXP risk) {
  const R_xlen_t n = XLENGTH(time);
  if (TYPEOF(time) != REALSXP || TYPEOF(event) != INTSXP || TYPEOF(risk) != REALSXP ||
      XLENGTH(event) != n || XLENGTH(risk) != n || n > 2147483647) {
    Rf_error(
        "qv_concordance_error: times, events and risks must be double, integer and double vectors "
        "of one length");
  }
  const double *t = REAL(time);
  const int *e = INTEGER(event);
  const double *r = REAL(risk);
  // A NaN time would break the strict ordering the sort below needs; an NA event fails the 0/1
  // test as well.
  for (R_xlen_t i = 0; i < n; ++i) {
    if (ISNAN(t[i]) || ISNAN(r[i]) || (e[i] != 0 && e[i] != 1)) {
      Rf_error("qv_concordance_error: missing times or risks, or events other than 0 and 1");
    }
  }
  double error = 0.0;
  // Rf_error jumps away without running C++ destructors, so the handler only sets this flag and
  // the error is raised after the vectors and the exception are gone.
  bool outOfMemory = false;
  try {
    const int count = static_cast<int>(n);
    std::vector<int> rank(n), scratch, byTime(n);
    const int nRanks = quorvane::denseRanks(r, count, rank.data(), scratch);
    std::iota(byTime.begin(), byTime.end(), 0);
    // count() takes equal times as one adjacent run, latest first: times 2, 5, 3 give byTime 1, 2,
    // 0.
    std::stable_sort(byTime.begin(), byTime.end(), [t](int a, int b) { return t[a] > t[b]; });
    quorvane::ConcordanceCounter counter;
    error = counter.count(count, byTime.data(), t, e, rank.data(), nRanks).error();
  } catch (const std::exception &) {
    outOfMemory = true;
  }
  if (outOfMemory) Rf_error("not enough memory for the concordance index");
  return Rf_ScalarReal(error);
}
