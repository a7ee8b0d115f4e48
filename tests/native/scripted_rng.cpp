/*
 * Defines R's C functions GetRNGstate, PutRNGstate and unif_rand over one process-wide generator,
 * so code linked against them draws what a test has queued. unif_rand takes the queue from the
 * front and steps the 64-bit state once the queue is empty. The namespace functions load, inspect
 * and reset that same object. Access is unsynchronised, so only one thread may use it at a time.
 */
#include "scripted_rng.h"

#include <R_ext/Random.h>

#include <deque>
#include <stdexcept>

namespace {

struct Generator {
  std::deque<double> queued;
  std::uint64_t lcg = 0;
  scripted_rng::Counts counts;
  int depth = 0;
};

Generator &generator() {
  static Generator instance;
  return instance;
}

}  // namespace

namespace scripted_rng {

void reset(std::uint64_t seed) {
  Generator &g = generator();
  g.queued.clear();
  g.lcg = seed;
  g.counts = Counts();
  g.depth = 0;
}

void script(std::initializer_list<double> draws) { script(std::vector<double>(draws)); }

void script(const std::vector<double> &draws) {
  for (double u : draws) {
    // The negated test also refuses NaN, for which both comparisons are false. Draws ahead of the
    // refused one stay queued.
    if (!(u >= 0.0 && u < 1.0)) throw std::invalid_argument("scripted draw outside [0, 1)");
    generator().queued.push_back(u);
  }
}

std::size_t scriptLeft() { return generator().queued.size(); }

Counts counts() { return generator().counts; }

Position position() {
  const Generator &g = generator();
  return Position{g.counts.draws, g.queued.size(), g.lcg};
}

int bracketDepth() { return generator().depth; }

std::vector<double> peek(long count) {
  const Generator &g = generator();
  std::vector<double> values;
  // Steps a copy of the state, so peeking leaves the later draws as they were.
  std::uint64_t lcg = g.lcg;
  for (long k = 0; k < count; ++k) {
    if (static_cast<std::size_t>(k) < g.queued.size()) {
      values.push_back(g.queued[k]);
    } else {
      lcg = rng_core::advance(lcg);
      values.push_back(rng_core::toUnit(lcg));
    }
  }
  return values;
}

}  // namespace scripted_rng

extern "C" {

void GetRNGstate(void) {
  Generator &g = generator();
  ++g.counts.getState;
  ++g.depth;
}

void PutRNGstate(void) {
  Generator &g = generator();
  ++g.counts.putState;
  // A put without a get is counted instead of taking depth below zero.
  if (g.depth == 0)
    ++g.counts.unbalancedPuts;
  else
    --g.depth;
}

double unif_rand(void) {
  Generator &g = generator();
  ++g.counts.draws;
  if (g.depth == 0) ++g.counts.drawsOutsideBracket;
  if (!g.queued.empty()) {
    double u = g.queued.front();
    g.queued.pop_front();
    return u;
  }
  g.lcg = rng_core::advance(g.lcg);
  return rng_core::toUnit(g.lcg);
}

}  // extern "C"
