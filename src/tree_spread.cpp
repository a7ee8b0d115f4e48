// Standard deviations of the per-tree rises, one per group, in one pass
// over the matrix: sd() column by column costs far more in R's call
// overhead than in arithmetic once there are thousands of groups.
//
// The arithmetic is R's own for var(), so the bits are those of sd(): the
// mean summed in long double and refined by the mean deviation from it,
// rounded to double; the products of deviations from that mean summed in
// long double and divided by n - 1 there; NA for a column holding NA or NaN
// and for fewer than two values. Each column is its own sum, so the columns
// are shared out among threads without changing a bit.
#include "tree_spread.h"

#include "tree_loop.h"

#include <R.h>
#include <Rinternals.h>

#include <cmath>

namespace {

// The variance of column[at[0]], ..., column[at[n - 1]].
double selectedVariance(const double *column, const int *at, int n) {
  if (n <= 1) return NA_REAL;
  for (int j = 0; j < n; ++j) {
    if (ISNAN(column[at[j]])) return NA_REAL;
  }
  long double sum = 0.0L;
  for (int j = 0; j < n; ++j) sum += column[at[j]];
  long double mean = sum / n;
  if (R_FINITE(static_cast<double>(mean))) {
    sum = 0.0L;
    for (int j = 0; j < n; ++j) sum += column[at[j]] - mean;
    mean = mean + sum / n;
  }
  const long double centre = static_cast<double>(mean);
  sum = 0.0L;
  for (int j = 0; j < n; ++j) sum += (column[at[j]] - centre) * (column[at[j]] - centre);
  return static_cast<double>(sum / (n - 1));
}

// The standard deviation of column[at[0]], ..., column[at[n - 1]], with
// `drop` of those that are not NA or NaN, which `present` (room for n)
// then lists.
double selectedSd(const double *column, const int *at, int n, bool drop, int *present) {
  if (!drop) return std::sqrt(selectedVariance(column, at, n));
  int kept = 0;
  for (int j = 0; j < n; ++j) {
    if (!ISNAN(column[at[j]])) present[kept++] = at[j];
  }
  return std::sqrt(selectedVariance(column, present, kept));
}

// Columns of at least this many selected values in all are given to a
// thread at a time, so that a small matrix stays on the calling thread.
constexpr int kValuesPerBlock = 1 << 15;

}  // namespace

SEXP qv_column_sd(SEXP values, SEXP rows, SEXP dropMissing, SEXP threads) {
  if (TYPEOF(values) != REALSXP || !Rf_isMatrix(values) || TYPEOF(rows) != LGLSXP ||
      XLENGTH(rows) != Rf_nrows(values) || TYPEOF(dropMissing) != LGLSXP ||
      XLENGTH(dropMissing) != 1 || LOGICAL(dropMissing)[0] == NA_LOGICAL) {
    Rf_error("qv_column_sd: a double matrix, one logical per row and a flag are required");
  }
  const int nThreads = Rf_asInteger(threads);
  if (nThreads == NA_INTEGER || nThreads < 1) Rf_error("qv_column_sd: threads must be at least 1");
  const bool drop = LOGICAL(dropMissing)[0] != 0;
  const int nRows = Rf_nrows(values);
  const int nColumns = Rf_ncols(values);
  int *at = reinterpret_cast<int *>(R_alloc(nRows > 0 ? nRows : 1, sizeof(int)));
  int n = 0;
  for (int k = 0; k < nRows; ++k) {
    if (LOGICAL(rows)[k] == NA_LOGICAL) Rf_error("qv_column_sd: a missing row selection");
    if (LOGICAL(rows)[k]) at[n++] = k;
  }
  const int block = std::max(1, kValuesPerBlock / std::max(1, n));
  const int nShares = std::max(1, std::min(nThreads, nColumns / block + 1));
  // One list of the present values per thread.
  int *present = reinterpret_cast<int *>(
      R_alloc(static_cast<std::size_t>(nShares) * (n > 0 ? n : 1), sizeof(int)));
  SEXP result = PROTECT(Rf_allocVector(REALSXP, nColumns));
  const double *x = REAL(values);
  double *sd = REAL(result);
  bool done;
  {
    const quorvane::LoopResult loop =
        quorvane::forEachBlock(nColumns, block, nShares, [&](int begin, int end, int w) {
          int *mine = present + static_cast<std::size_t>(w) * (n > 0 ? n : 1);
          for (int c = begin; c < end; ++c) {
            sd[c] = selectedSd(x + static_cast<R_xlen_t>(c) * nRows, at, n, drop, mine);
          }
        });
    done = loop.status == quorvane::LoopResult::kDone;
  }
  if (!done) Rf_error("qv_column_sd: a thread failed");
  UNPROTECT(1);
  return result;
}
