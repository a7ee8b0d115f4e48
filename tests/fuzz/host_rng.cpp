/*
 * Implements R's random-number entry points over one process-wide generator, so the seed given to
 * reset determines the draws. GetRNGstate opens a bracket, unif_rand draws inside it and
 * PutRNGstate closes it; a call out of that order aborts. Counts and log accumulate until the next
 * reset.
 */
#include "host_rng.h"

#include <R_ext/Random.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Enough for every draw of an input within the target's size limits.
constexpr std::size_t kLoggedDraws = std::size_t(1) << 19;

struct Generator {
  std::uint64_t state = 1;
  bool extremes = false;
  bool open = false;
  host_rng::Usage usage;
  std::vector<double> log;
};

Generator &generator() {
  static Generator instance;
  return instance;
}

[[noreturn]] void violation(const char *what) {
  std::fprintf(stderr, "host RNG contract broken: %s\n", what);
  std::abort();
}

double nextUniform(Generator &g) {
  g.state = rng_core::advance(g.state);
  if (g.extremes) {
    // The top two bits choose: 0 gives 0.0, 1 gives 1 - 2^-53, and 2 or 3 leave the switch for an
    // ordinary draw.
    switch (g.state >> 62) {
      case 0: return 0.0;
      case 1: return 0x1.fffffffffffffp-1;
      default: break;
    }
  }
  return rng_core::toUnit(g.state);
}

}  // namespace

namespace host_rng {

void reset(std::uint64_t seed, bool extremes) {
  Generator &g = generator();
  g.state = seed;
  g.extremes = extremes;
  g.open = false;
  g.usage = Usage();
  g.log.clear();
}

// Sets the flag directly, with neither the nesting check nor a change to the usage counts.
void openCallerBracket() { generator().open = true; }
void closeCallerBracket() { generator().open = false; }

Usage usage() { return generator().usage; }
bool bracketOpen() { return generator().open; }
const std::vector<double> &drawLog() { return generator().log; }

}  // namespace host_rng

extern "C" void GetRNGstate(void) {
  Generator &g = generator();
  if (g.open) violation("GetRNGstate while a bracket is open");
  g.open = true;
  ++g.usage.getState;
}

extern "C" void PutRNGstate(void) {
  Generator &g = generator();
  if (!g.open) violation("PutRNGstate without GetRNGstate");
  g.open = false;
  ++g.usage.putState;
}

extern "C" double unif_rand(void) {
  Generator &g = generator();
  if (!g.open) violation("unif_rand outside a GetRNGstate / PutRNGstate bracket");
  ++g.usage.draws;
  const double u = nextUniform(g);
  // Past the cap a draw is still counted and returned, so usage().draws can exceed the log's size.
  if (g.log.size() < kLoggedDraws) g.log.push_back(u);
  return u;
}
