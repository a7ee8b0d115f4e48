// Advances R's generator by a given number of uniform draws, so that a
// process computing a later range of trees starts from the state the
// serial computation reaches there. The draws are taken one by one: no
// generator R offers can jump ahead in general, and the loop costs no more
// than drawing them for the permutations.
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstdint>

extern "C" SEXP qv_skip_uniforms(SEXP count) {
  if (TYPEOF(count) != REALSXP || XLENGTH(count) != 1) Rf_error("`count` must be one double.");
  const double n = REAL(count)[0];
  if (!(n >= 0) || n > 9007199254740992.0 || n != std::floor(n)) {
    Rf_error("`count` must be a whole number of draws, at least 0.");
  }
  const auto draws = static_cast<std::int64_t>(n);
  GetRNGstate();
  for (std::int64_t k = 0; k < draws; ++k) unif_rand();
  PutRNGstate();
  return R_NilValue;
}
