// The generator's share of an importance call: as many unif_rand draws as
// the call takes, inside one GetRNGstate / PutRNGstate bracket, with nothing
// else done.
#include <R_ext/Random.h>

extern "C" void benchHostDraws(double *count, double *sink) {
  const long long n = static_cast<long long>(*count);
  double sum = 0.0;
  GetRNGstate();
  for (long long k = 0; k < n; ++k) sum += unif_rand();
  PutRNGstate();
  *sink = sum;
}
