// Native helper of the benchmark: the generator floor.
#include <R_ext/Random.h>

// As many unif_rand draws as an rng = "r" call takes, inside one
// GetRNGstate / PutRNGstate bracket, with nothing else done.
extern "C" void benchHostDraws(double *count, double *sink) {
  const long long n = static_cast<long long>(*count);
  double sum = 0.0;
  GetRNGstate();
  for (long long k = 0; k < n; ++k) sum += unif_rand();
  PutRNGstate();
  *sink = sum;
}
