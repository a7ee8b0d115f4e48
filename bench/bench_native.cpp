// Native helpers of the benchmark, compiled into the literal engine's
// shared library.
#include <R_ext/Random.h>

// The generator's share of an importance call: as many unif_rand draws as
// the call takes, inside one GetRNGstate / PutRNGstate bracket, with nothing
// else done.
extern "C" void benchHostDraws(double *count, double *sink) {
  const long long n = static_cast<long long>(*count);
  double sum = 0.0;
  GetRNGstate();
  for (long long k = 0; k < n; ++k) sum += unif_rand();
  PutRNGstate();
  *sink = sum;
}

// Takes the 21 arguments of an importance entry point and does nothing:
// what .C itself costs in time and memory for those arguments.
extern "C" void benchIgnoreArguments(void *, void *, void *, void *, void *, void *, void *,
                                     void *, void *, void *, void *, void *, void *, void *,
                                     void *, void *, void *, void *, void *, void *, void *) {}
