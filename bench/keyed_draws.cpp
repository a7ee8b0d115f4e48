// Native micro-benchmark of the keyed generator (keyed_draws.sh builds and
// runs it with R's compiler and flags): 32-bit outputs per second of the
// package's Threefry stream and of sitmo's engine, the baseline, measured
// alternately in the same run, and the steps per second of the keyed
// shuffle of one group of a tree (KeyedPartners::arrange, one output a
// step) and of the same shuffle drawn output by output from sitmo's engine,
// the baseline of the shuffle. Each figure is the best of its rounds; the
// ratios are to sitmo's outputs.
#include "shuffle.h"

#include <sitmo.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <vector>

namespace {

// As many out-of-bag cases as a tree of the 2000-case workloads has.
constexpr int kOutOfBag = 736;
constexpr int kGroups = 20000;
constexpr int kRounds = 15;
constexpr double kSteps = static_cast<double>(kGroups) * (kOutOfBag - 1);

volatile std::uint32_t sink;

template <class Run>
double secondsOf(Run run) {
  const auto started = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Every group's stream read for as many outputs as its shuffle takes.
void sitmoOutputs() {
  std::uint32_t sum = 0;
  for (int g = 0; g < kGroups; ++g) {
    sitmo::prng_engine engine;
    engine.set_key(42, 0, 0, 0);
    engine.set_counter(0, 7, static_cast<std::uint64_t>(g), 0);
    for (int k = 1; k < kOutOfBag; ++k) sum += engine();
  }
  sink = sum;
}

void streamOutputs() {
  std::uint32_t sum = 0;
  for (int g = 0; g < kGroups; ++g) {
    quorvane::ThreefryStream stream = quorvane::KeyedPartners::streamOf(42, 7, g);
    for (int k = 1; k < kOutOfBag; ++k) sum += stream();
  }
  sink = sum;
}

void sitmoShuffles() {
  std::vector<int> arrangement(kOutOfBag);
  std::iota(arrangement.begin(), arrangement.end(), 0);
  for (int g = 0; g < kGroups; ++g) {
    sitmo::prng_engine engine;
    engine.set_key(42, 0, 0, 0);
    engine.set_counter(0, 7, static_cast<std::uint64_t>(g), 0);
    for (int r = kOutOfBag; r >= 2; --r) {
      const auto partner = quorvane::KeyedPartners::below(engine, static_cast<std::uint32_t>(r));
      if (partner != static_cast<std::uint32_t>(r - 1))
        std::swap(arrangement[r - 1], arrangement[partner]);
    }
  }
  sink = static_cast<std::uint32_t>(arrangement[0]);
}

void keyedShuffles() {
  std::vector<int> arrangement(kOutOfBag);
  std::iota(arrangement.begin(), arrangement.end(), 0);
  quorvane::KeyedPartners partners(42);
  for (int g = 0; g < kGroups; ++g) partners.arrange(7, g, kOutOfBag, arrangement.data());
  sink = static_cast<std::uint32_t>(arrangement[0]);
}

}  // namespace

int main() {
  void (*const runs[4])() = {sitmoOutputs, streamOutputs, sitmoShuffles, keyedShuffles};
  const char *names[4] = {"sitmo engine, outputs", "Threefry stream, outputs",
                          "shuffle on sitmo, steps", "keyed shuffle, steps"};
  double best[4] = {1e300, 1e300, 1e300, 1e300};
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 4; ++k) best[k] = std::min(best[k], secondsOf(runs[k]));
  }
  std::printf("%-26s %12s %10s\n", "", "per second", "x sitmo");
  for (int k = 0; k < 4; ++k) {
    std::printf("%-26s %12.3g %10.2f\n", names[k], kSteps / best[k], best[0] / best[k]);
  }
  return 0;
}
