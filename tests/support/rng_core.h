// What the test stand-ins for R's random-number interface have in common:
// the calls they count and the generator their draws come from, a 64-bit
// LCG whose top 53 bits give a fraction in [0, 1).
#ifndef QUORVANE_RNG_CORE_H
#define QUORVANE_RNG_CORE_H

#include <cstdint>

namespace rng_core {

struct Calls {
  long getState = 0;
  long putState = 0;
  long draws = 0;
};

inline std::uint64_t advance(std::uint64_t state) {
  return state * 6364136223846793005ULL + 1442695040888963407ULL;
}

inline double toUnit(std::uint64_t state) { return static_cast<double>(state >> 11) * 0x1p-53; }

}  // namespace rng_core

#endif
