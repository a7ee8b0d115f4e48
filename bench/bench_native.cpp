// Native helpers of the benchmark, compiled into the literal engine's
// shared library.
#include <R_ext/Random.h>
#include <R_ext/Rdynload.h>

#include <fstream>
#include <sstream>
#include <string>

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

namespace {

// A field of /proc/self/status in kB, or -1 when it cannot be read.
double statusKb(const std::string &field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") != 0) continue;
    std::istringstream value(line.substr(field.size() + 1));
    double kb = -1.0;
    value >> kb;
    return kb;
  }
  return -1.0;
}

using ImportanceRoutine = void (*)(void *, void *, void *, void *, void *, void *, void *,
                                   void *, void *, void *, void *, void *, void *, void *,
                                   void *, void *, void *, void *, void *, void *, void *);

}  // namespace

// Calls the importance routine `symbol` of the loaded library `package`
// with the 21 arguments that follow and stores in peakKb how far the peak
// resident set rose above the resident set during the call (Linux: the peak
// is reset by writing 5 to /proc/self/clear_refs); -1 when the routine is
// not found or the peak cannot be reset.
extern "C" void benchPeakOfCall(char **symbol, char **package, double *peakKb, void *a1,
                                void *a2, void *a3, void *a4, void *a5, void *a6, void *a7,
                                void *a8, void *a9, void *a10, void *a11, void *a12, void *a13,
                                void *a14, void *a15, void *a16, void *a17, void *a18, void *a19,
                                void *a20, void *a21) {
  *peakKb = -1.0;
  const auto routine = reinterpret_cast<ImportanceRoutine>(R_FindSymbol(symbol[0], package[0], nullptr));
  if (routine == nullptr) return;
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    if (!clear.flush()) return;
  }
  const double resident = statusKb("VmRSS");
  routine(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19,
          a20, a21);
  *peakKb = statusKb("VmHWM") - resident;
}
