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

// The variances of the K columns column[0], ..., column[K - 1] over the
// rows at[0], ..., at[n - 1], `missing` for a column holding NA or NaN and
// for fewer than two rows. The K columns' sums run side by side, each in
// its own order, so that the processor overlaps their long double
// additions, which one chain at a time leaves waiting on each other.
template <int K>
void selectedVariances(const double *const *column, const int *at, int n, double missing,
                       double *variance) {
  if (n <= 1) {
    for (int k = 0; k < K; ++k) variance[k] = missing;
    return;
  }
  bool holdsNaN[K] = {};
  for (int k = 0; k < K; ++k) {
    for (int j = 0; j < n && !holdsNaN[k]; ++j) holdsNaN[k] = std::isnan(column[k][at[j]]);
  }
  long double sum[K] = {};
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k < K; ++k) sum[k] += column[k][at[j]];
  }
  long double mean[K];
  bool finite[K];
  for (int k = 0; k < K; ++k) {
    mean[k] = sum[k] / n;
    finite[k] = std::isfinite(static_cast<double>(mean[k]));
    sum[k] = 0.0L;
  }
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k < K; ++k) sum[k] += column[k][at[j]] - mean[k];
  }
  long double centre[K];
  for (int k = 0; k < K; ++k) {
    if (finite[k]) mean[k] = mean[k] + sum[k] / n;
    centre[k] = static_cast<double>(mean[k]);
    sum[k] = 0.0L;
  }
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k < K; ++k) {
      const long double deviation = column[k][at[j]] - centre[k];
      sum[k] += deviation * deviation;
    }
  }
  for (int k = 0; k < K; ++k) {
    variance[k] = holdsNaN[k] ? missing : static_cast<double>(sum[k] / (n - 1));
  }
}

// The columns side by side in selectedVariances(): two sums the compiler
// keeps in registers halved the time of one column at a time, where four
// went to memory and took three times as long.
constexpr int kLanes = 2;

// The standard deviations of the columns begin ... end - 1 of `x` (nRows
// rows), over the rows `at` (n of them), with `drop` of each column's
// values that are not NA or NaN, which `present` (room for n) then lists.
void columnSds(const double *x, R_xlen_t nRows, int begin, int end, const int *at, int n, bool drop,
               double missing, int *present, double *sd) {
  const auto columnAt = [&](int c) { return x + static_cast<R_xlen_t>(c) * nRows; };
  int c = begin;
  for (; !drop && c + kLanes <= end; c += kLanes) {
    const double *columns[kLanes];
    for (int k = 0; k < kLanes; ++k) columns[k] = columnAt(c + k);
    selectedVariances<kLanes>(columns, at, n, missing, sd + c);
  }
  for (; c < end; ++c) {
    const double *column = columnAt(c);
    int kept = n;
    const int *rows = at;
    if (drop) {
      kept = 0;
      for (int j = 0; j < n; ++j) {
        if (!std::isnan(column[at[j]])) present[kept++] = at[j];
      }
      rows = present;
    }
    selectedVariances<1>(&column, rows, kept, missing, sd + c);
  }
  for (c = begin; c < end; ++c) sd[c] = std::sqrt(sd[c]);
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
  const double missing = NA_REAL;
  bool done;
  {
    const quorvane::LoopResult loop =
        quorvane::forEachBlock(nColumns, block, nShares, [&](int begin, int end, int w) {
          int *mine = present + static_cast<std::size_t>(w) * (n > 0 ? n : 1);
          columnSds(x, nRows, begin, end, at, n, drop, missing, mine, sd);
        });
    done = loop.status == quorvane::LoopResult::kDone;
  }
  if (!done) Rf_error("qv_column_sd: a thread failed");
  UNPROTECT(1);
  return result;
}
