// A scripted stand-in for R's random-number interface (GetRNGstate,
// PutRNGstate, unif_rand), linked into the native tests in place of R.
//
// A test queues the exact draws it wants; once the queue is empty the draws
// come from a deterministic 64-bit LCG, so long runs stay reproducible. Every
// call of the three functions is counted, and so are draws taken while no
// GetRNGstate / PutRNGstate bracket is open.
#ifndef QUORVANE_SCRIPTED_RNG_H
#define QUORVANE_SCRIPTED_RNG_H

#include "rng_core.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace scripted_rng {

struct Counts : rng_core::Calls {
  long drawsOutsideBracket = 0;
  long unbalancedPuts = 0;  // PutRNGstate without an open bracket
};

// Where the generator stands: two runs that took the same draws from the
// same start agree on every field.
struct Position {
  long draws;
  std::size_t scriptLeft;
  std::uint64_t lcgState;
  bool operator==(const Position &other) const {
    return draws == other.draws && scriptLeft == other.scriptLeft && lcgState == other.lcgState;
  }
  bool operator!=(const Position &other) const { return !(*this == other); }
};

// Clears the script and the counts and reseeds the fallback generator.
void reset(std::uint64_t seed = 20240601u);

// Appends draws to the script; each must lie in [0, 1).
void script(std::initializer_list<double> draws);
void script(const std::vector<double> &draws);

std::size_t scriptLeft();
Counts counts();
Position position();
int bracketDepth();

// The next `count` values the generator would deliver from its current
// position, without taking them.
std::vector<double> peek(long count);

}  // namespace scripted_rng

#endif
