// The fuzz target's stand-in for R's random-number interface. It counts the
// bracket calls, logs every draw and aborts at once on a draw outside an
// open bracket, a nested GetRNGstate or a PutRNGstate without one.
#ifndef QUORVANE_FUZZ_HOST_RNG_H
#define QUORVANE_FUZZ_HOST_RNG_H

#include "rng_core.h"

#include <cstdint>
#include <vector>

namespace host_rng {

using Usage = rng_core::Calls;

// Every draw is logged, up to 2^19 of them.

// Starts a fresh generator. With extremes, the draws mix in 0.0 and the
// largest double below 1.0, the ends a partner computation must survive.
void reset(std::uint64_t seed, bool extremes);

// A direct call of an exported permutation runs inside its caller's
// bracket: these open and close one without counting as the routine's own.
void openCallerBracket();
void closeCallerBracket();

Usage usage();
bool bracketOpen();
const std::vector<double> &drawLog();

}  // namespace host_rng

#endif
